#include "agent/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <thread>
#include <variant>

#include <spdlog/spdlog.h>

#include "detect/pipeline.h"
#include "respond/responder.h"
#include "util/text.h"

namespace velko::core::agent {

namespace {

using detect::ScanOutcome;
using detect::scanner::ScanControl;
using detect::scanner::ScanHandle;

std::string child_path(const std::string& dir, const char* name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p += '/';
  p += name;
  return p;
}

// Lists `dir` onto `stack` in listing order; false when it cannot be opened.
bool list_into(const std::string& dir, std::vector<std::string>& stack) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    stack.push_back(child_path(dir, e->d_name));
  }
  ::closedir(d);
  return true;
}

// Waits while the handle says pause; true when it says cancel.
bool stop_requested(const ScanHandle& handle) {
  ScanControl c = handle.control();
  while (c == ScanControl::Pause) {
    std::this_thread::sleep_for(kPauseWait);
    c = handle.control();
  }
  return c == ScanControl::Cancel;
}

// Writes the walk's gathered cache rows; a failure costs only the hint (the
// files are scanned again next time), so it is logged and the walk goes on.
void flush_cache(detect::Pipeline& pipeline, detect::CacheBatch& batch) {
  if (auto st = pipeline.flush(batch); !st.ok()) {
    spdlog::warn("hash cache write failed error={}", st.error().text());
  }
}

void scan_file(detect::Pipeline& pipeline, detect::CacheBatch& batch, const std::string& path,
               const util::DateTime& now, ScanHandle& handle, std::vector<events::Verdict>& verdicts) {
  auto outcome = pipeline.scan(path, now);
  if (batch.full()) flush_cache(pipeline, batch);
  if (!outcome.ok()) {
    spdlog::debug("content scan skipped error={} path={}", outcome.error().text(), util::utf8_lossy(path));
    handle.add_skipped();
    return;
  }
  std::visit(
      [&](auto& o) {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, ScanOutcome::Allowed> || std::is_same_v<T, ScanOutcome::Clean>) {
          handle.add_scanned();
        } else if constexpr (std::is_same_v<T, ScanOutcome::Detected>) {
          handle.add_detected();
          handle.add_scanned();
          verdicts.push_back(std::move(o.verdict));
        } else {
          handle.add_skipped();
        }
      },
      outcome.value().value);
}

}  // namespace

ScanReport walk_paths(const WalkContext& ctx, const std::vector<std::string>& roots, ScanHandle& handle,
                      const util::DateTime& now) {
  detect::Pipeline pipeline(ctx.policy, ctx.bundle.sigs.get(), ctx.bundle.yara.get(), ctx.state);
  pipeline.skip_own(ctx.own);
  // Cache rows are written a batch at a time rather than one transaction per
  // file; the last partial batch is written when the walk ends.
  detect::CacheBatch batch;
  pipeline.set_batch(&batch);
  ScanReport report;
  // The quarantine store holds what was already answered: walking into it
  // would detect every stored file again at each scan. It is known by its
  // device and inode, since a walk may reach it under another name (through
  // /private/var where the store's path goes through the /var link).
  struct stat store{};
  const bool have_store = ::stat(ctx.quarantine_root.c_str(), &store) == 0 && S_ISDIR(store.st_mode);
  std::vector<std::string> stack(roots.begin(), roots.end());
  while (!stack.empty()) {
    if (stop_requested(handle)) {
      report.cancelled = true;
      break;
    }
    const std::string path = std::move(stack.back());
    stack.pop_back();
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const std::string text = util::utf8_lossy(path);
      if (text == kDataVolume || pipeline.is_excluded(text)) continue;
      if (have_store && st.st_dev == store.st_dev && st.st_ino == store.st_ino) continue;
      if (!list_into(path, stack)) handle.add_unreadable();
    } else if (S_ISREG(st.st_mode)) {
      scan_file(pipeline, batch, path, now, handle, report.verdicts);
    }
    // Links, devices, sockets and pipes are not scanned.
  }
  flush_cache(pipeline, batch);

  // Detections are answered after the walk, so the walk never waits for a
  // quarantine move or a notification.
  respond::Responder responder(ctx.policy, ctx.platform, ctx.state, ctx.quarantine_root);
  for (const auto& v : report.verdicts) {
    ctx.bus.publish_verdict(v);
    auto alert = responder.handle(v, now);
    if (alert.ok()) {
      ctx.bus.publish_alert(std::move(alert).value());
    } else {
      spdlog::warn("alert not recorded error={}", alert.error().text());
      if (ctx.store_failed) ctx.store_failed(alert.error());
    }
  }
  report.scanned = handle.scanned();
  report.skipped = handle.skipped();
  report.unreadable = handle.unreadable();
  return report;
}

}  // namespace velko::core::agent
