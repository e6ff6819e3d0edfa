/*
 * Answers the core's request to assess an executable by running a configured command and reducing
 * its exit status and standard error to a short verdict. host_callbacks starts from the table of
 * linux_callbacks and adds the entries defined here, with the HostContext as the shared ctx that
 * later supplies command and runner. Failures to launch or finish become "error:" texts with -1,
 * and exceptions are caught before they can cross the C boundary.
 */
#include "assess.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>

#include "callbacks.h"
#include "host_context.h"
#include "system_log.h"
#include "util/text.h"

namespace velko::host {
namespace {

// The kernel's I/O priority encoding: class in the top bits.
constexpr int kIoprioWhoProcess = 1;
constexpr int kIoprioClassIdle = 3;
// The idle class becomes 3 << 13 = 24576, with the level bits below it left at zero.
constexpr int kIoprioClassShift = 13;
constexpr int kLowestNice = 19;

// Cuts the text to fit and terminates it. cap must be at least 1, since cap - 1 would wrap around
// at zero; the callback's capacity check ensures that.
void write_out(char* out, size_t cap, std::string_view text) {
  size_t n = std::min(text.size(), cap - 1);
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
}

}  // namespace

std::string assessment_verdict(int exit_status, std::string_view err_output) {
  if (exit_status != 0) {
    bool revoked = err_output.find("REVOKED") != std::string_view::npos;  // also CERT_REVOKED
    return revoked ? "rejected:revoked" : "rejected";
  }
  return err_output.find("Notarized") != std::string_view::npos ? "accepted:notarized" : "accepted";
}

extern "C" {

int cb_assess_signature(void* ctx, const char* path, char* out, size_t cap) {
  if (!path || !out || cap < kAssessMinCapacity) return -1;
  try {
    auto* host = static_cast<HostContext*>(ctx);
    if (!host || !host->assess_command || !host->runner) {
      write_out(out, cap, "error:launch");
      return -1;
    }
    auto req = core::ProcessRequest::make(*host->assess_command, {"--assess", "-vv", "--type", "exec", path});
    req.timeout = kAssessTimeout;
    req.max_output = kAssessOutputBytes;
    auto res = host->runner->run(req);
    if (!res.ok()) {
      write_out(out, cap, "error:launch");
      return -1;
    }
    // Tested before the exit status, so a command that ran out of time is never turned into a
    // verdict.
    if (res->timed_out) {
      write_out(out, cap, "error:timeout");
      return -1;
    }
    // Output that is not valid UTF-8 counts as empty, so the exit status alone decides between
    // "accepted" and "rejected". The view points into res, which outlives its use.
    std::string_view err = core::util::is_valid_utf8(res->err) ? std::string_view(res->err) : std::string_view();
    write_out(out, cap, assessment_verdict(res->exit_code, err));
    return 0;
  } catch (...) {
    write_out(out, cap, "error:launch");
    return -1;
  }
}

void cb_prepare_scan_thread(void*) {
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // On Linux the nice value and the I/O priority of PRIO_PROCESS/tid apply
  // to that thread alone.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kLowestNice);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, tid, kIoprioClassIdle << kIoprioClassShift);
}

int cb_isolate(void*, int isolate) {
  try {
    system_log(std::string("isolation requested: ") + (isolate ? "ON" : "OFF"));
  } catch (...) {
  }
  return 0;
}

}  // extern "C"

velko_platform_callbacks host_callbacks(HostContext* ctx) {
  velko_platform_callbacks cb = linux_callbacks();
  cb.ctx = ctx;
  cb.cb_isolate = &cb_isolate;
  cb.cb_prepare_scan_thread = &cb_prepare_scan_thread;
  // The assessment entry is set only when both command and runner exist. The table keeps the bare
  // ctx pointer, so the context must outlive every use of the callbacks.
  if (ctx && ctx->assess_command && ctx->runner) cb.cb_assess_signature = &cb_assess_signature;
  return cb;
}

}  // namespace velko::host
