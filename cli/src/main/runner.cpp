/*
 * Turns one parsed subcommand into an action and reports failure as an optional error, with
 * nothing meaning success. Subcommands the daemon carries out become an IPC request that goes
 * through one shared send-and-print path; the rest call their own module directly and pass on its
 * result. Quarantine and CIS have subcommands of their own, so a small converter picks their
 * request first. The choice between JSON and readable output is made after the reply arrives, so
 * the request is the same in both modes.
 */
#include "main/runner.h"

#include <chrono>
#include <iostream>

#include "assistants/commands.h"
#include "bridge/bridge.h"
#include "fleet/fleet.h"
#include "hook/hook.h"
#include "main/client.h"
#include "main/output.h"
#include "process_runner.h"
#include "uninstall/uninstall.h"
#include "util/json.h"
#include "util/overloaded.h"

namespace velko::cli {

namespace {

namespace ipc = core::ipc;
namespace rq = core::ipc::req;

// Maps each quarantine subcommand to its request, carrying the id along for restore and delete.
// The lambdas spell out their return type because std::visit needs one common type, and each would
// otherwise return its own request struct.
ipc::Request request_of(const cmd::QuarantineCommand& c) {
  return std::visit(core::util::Overloaded{
                        [](const cmd::QuarantineList&) -> ipc::Request { return rq::QuarantineList{}; },
                        [](const cmd::QuarantineRestore& q) -> ipc::Request { return rq::QuarantineRestore{q.id}; },
                        [](const cmd::QuarantineDelete& q) -> ipc::Request { return rq::QuarantineDelete{q.id}; },
                    },
                    c);
}

// Works like the quarantine overload; only apply carries data, the profile. A new CIS subcommand
// needs a lambda here or the visit does not compile.
ipc::Request request_of(const cmd::CisCommand& c) {
  return std::visit(core::util::Overloaded{
                        [](const cmd::CisStatus&) -> ipc::Request { return rq::CisStatus{}; },
                        [](const cmd::CisAudit&) -> ipc::Request { return rq::CisAudit{}; },
                        [](const cmd::CisApply& a) -> ipc::Request { return rq::CisApply{a.profile}; },
                    },
                    c);
}

// Whole seconds, with the fraction cut off: 12.9 s after the epoch gives 12. The printers get this
// value as their `now`.
int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Serializes the reply, then parses that text again only to indent it. If the strict parser
// rejects the text, the compact form is returned unchanged, so the caller has output either way.
std::string json_reply_text(const ipc::Response& r) {
  auto v = core::util::parse_strict(ipc::write_response(r));
  return v.ok() ? core::util::to_json_pretty(*v) : ipc::write_response(r);
}

// The first text is flushed before the opener runs, so the steps are on screen by the time the
// settings window takes the focus. The opener's result is discarded, so the closing text appears
// even where nothing opened, and the path in step 2 can still be followed by hand.
void grant_fda(core::ProcessRunner& runner) {
  std::cout << "Velko's threat engine (Endpoint Security) is gated by macOS behind Full Disk\n"
               "Access. Until you grant it, real-time protection cannot run. Granting it also\n"
               "lets Velko scan personal folders (Desktop, Documents, Downloads, Mail).\n"
               "\n"
               "Opening System Settings → Privacy & Security → Full Disk Access…\n"
               "  1. Click the + button.\n"
               "  2. Press Cmd+Shift+G and paste:  /Library/Application Support/Velko\n"
               "  3. Choose VelkoES.app (it shows as Velko) and turn its switch on.\n"
               "\n"
            << std::flush;
  // The settings opener exists only on a Mac; whatever it does is ignored.
  (void)runner.run(core::ProcessRequest::make(
      "/usr/bin/open", {"x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles"}));
  std::cout << "Protection starts within ~20s of enabling it — no restart needed.\n"
               "Check:  velko status\n"
            << std::flush;
}

namespace {

// A command the daemon carries out: its request goes out and the reply is
// printed.
std::optional<CliError> run_local(const Cli& cli, const ipc::Request& request) {
  // The daemon answers when the work is done: a scan, a CIS pass or a
  // hardening apply takes as long as it takes, and a limit here would
  // leave the work running with nobody told how it ended.
  auto reply = send_request(cli.socket, request, std::nullopt);
  // A CliError here means there is no reply at all, so nothing is printed and the error goes
  // straight back. A reply that reports a failure is a different case, handled below through
  // `r.ok`.
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  const auto& r = std::get<ipc::Response>(reply);
  if (cli.json) {
    std::cout << json_reply_text(r) << "\n";
  } else if (r.ok) {
    // The sent request goes along because an empty list in the reply does not tell which command
    // it answers. A failed reply prints nothing here in readable mode; in JSON mode it is printed
    // in full and still ends in an error below.
    print_reply(std::cout, r.data, request, now_unix());
  }
  // Flushing comes before the stream test below, since a write error on buffered text, such as a
  // closed pipe or a full disk, may show only once the buffer is written out. The daemon's own
  // error is returned first when both occur.
  std::cout << std::flush;
  if (!r.ok) return CliError(unknown_if_none(r.error));
  if (!std::cout) return CliError("failed to write the reply to standard output");
  return std::nullopt;
}

}  // namespace

// `cli.command` must hold a subcommand, as it is dereferenced without a check.
std::optional<CliError> run_command(const Cli& cli) {
  using Outcome = std::optional<CliError>;
  auto local = [&cli](const ipc::Request& request) { return run_local(cli, request); };
  // Every lambda has to return the same optional error type. Those that end in a bare std::nullopt
  // therefore name `Outcome`, because deduction would give them std::nullopt_t.
  return std::visit(
      core::util::Overloaded{
          [&](const cmd::Status&) { return local(rq::Status{}); },
          [&](const cmd::Ping&) { return local(rq::Ping{}); },
          [&](const cmd::Alerts& a) { return local(rq::Alerts{a.limit}); },
          [&](const cmd::Scan& s) { return local(rq::Scan{s.profile}); },
          [&](const cmd::Quarantine& q) { return local(request_of(q.sub)); },
          [&](const cmd::Update&) { return local(rq::Update{}); },
          [&](const cmd::Unenroll&) { return local(rq::Unenroll{}); },
          [&](const cmd::Unisolate&) { return local(rq::Unisolate{}); },
          [&](const cmd::Cis& c) { return local(request_of(c.sub)); },
          [&](const cmd::Ai&) { return local(rq::AiInventory{}); },
          [&](const cmd::Software& s) { return local(rq::Software{s.refresh}); },
          [&](const cmd::Vulnerabilities&) { return local(rq::Vulnerabilities{}); },
          [&](const cmd::Extensions& e) { return local(rq::Extensions{e.refresh}); },
          [&](const cmd::Startup& s) { return local(rq::Startup{s.refresh}); },
          [&](const cmd::AiActivity& a) { return local(rq::AiActivity{a.limit}); },
          [](const cmd::Hooks& h) { return assistants::run_hooks(h); },
          [](const cmd::Hook&) -> Outcome {
            // `run_hook` hands back no result that is looked at, so this subcommand reports
            // success whenever the call returns.
            run_hook();
            return std::nullopt;
          },
          [](const cmd::SkillInstall&) { return assistants::run_skill_install(); },
          [](const cmd::McpBridge& b) { return bridge::run_mcp_bridge(b); },
          [](const cmd::Uninstall& u) { return uninstall(u.yes, u.all); },
          [](const cmd::GrantFda&) -> Outcome {
            core::PosixProcessRunner runner;
            grant_fda(runner);
            return std::nullopt;
          },
          [&](const cmd::Connect& k) { return assistants::run_connect(k, cli.json); },
          [](const cmd::Disconnect& d) { return assistants::run_disconnect(d); },
          [](const cmd::Assistants&) { return assistants::run_assistants(); },
          [](const cmd::Devices& d) { return run_devices(d); },
          [](const cmd::RotateJoin&) { return rotate_join(); },
          [](const cmd::InviteAdmin& i) { return invite_admin(i.label); },
          [](const cmd::Admins& a) { return run_admins(a); },
      },
      *cli.command);
}

}  // namespace velko::cli
