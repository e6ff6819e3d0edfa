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

namespace velko::cli {

namespace {

namespace ipc = core::ipc;
namespace rq = core::ipc::req;

// The request of a local command, or nothing for the commands carried out
// elsewhere.
std::optional<ipc::Request> local_request(const CliCommand& c) {
  return std::visit(
      [](const auto& x) -> std::optional<ipc::Request> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cmd::Status>) return rq::Status{};
        else if constexpr (std::is_same_v<T, cmd::Ping>) return rq::Ping{};
        else if constexpr (std::is_same_v<T, cmd::Alerts>) return rq::Alerts{x.limit};
        else if constexpr (std::is_same_v<T, cmd::Scan>) return rq::Scan{x.profile};
        else if constexpr (std::is_same_v<T, cmd::Quarantine>) {
          return std::visit(
              [](const auto& q) -> ipc::Request {
                using Q = std::decay_t<decltype(q)>;
                if constexpr (std::is_same_v<Q, cmd::QuarantineList>) return rq::QuarantineList{};
                else if constexpr (std::is_same_v<Q, cmd::QuarantineRestore>) return rq::QuarantineRestore{q.id};
                else return rq::QuarantineDelete{q.id};
              },
              x.sub);
        } else if constexpr (std::is_same_v<T, cmd::Update>) return rq::Update{};
        else if constexpr (std::is_same_v<T, cmd::Unenroll>) return rq::Unenroll{};
        else if constexpr (std::is_same_v<T, cmd::Unisolate>) return rq::Unisolate{};
        else if constexpr (std::is_same_v<T, cmd::Cis>) {
          return std::visit(
              [](const auto& c) -> ipc::Request {
                using C = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<C, cmd::CisStatus>) return rq::CisStatus{};
                else if constexpr (std::is_same_v<C, cmd::CisAudit>) return rq::CisAudit{};
                else return rq::CisApply{c.profile};
              },
              x.sub);
        } else if constexpr (std::is_same_v<T, cmd::Ai>) return rq::AiInventory{};
        else if constexpr (std::is_same_v<T, cmd::Software>) return rq::Software{x.refresh};
        else if constexpr (std::is_same_v<T, cmd::Vulnerabilities>) return rq::Vulnerabilities{};
        else if constexpr (std::is_same_v<T, cmd::Extensions>) return rq::Extensions{x.refresh};
        else if constexpr (std::is_same_v<T, cmd::Startup>) return rq::Startup{x.refresh};
        else if constexpr (std::is_same_v<T, cmd::AiActivity>) return rq::AiActivity{x.limit};
        else return std::nullopt;
      },
      c);
}

int64_t now_unix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string json_reply_text(const ipc::Response& r) {
  auto v = core::util::parse_strict(ipc::write_response(r));
  return v.ok() ? core::util::to_json_pretty(*v) : ipc::write_response(r);
}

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

std::optional<CliError> run_command(const Cli& cli) {
  const CliCommand& c = *cli.command;
  if (auto request = local_request(c)) {
    // The daemon answers when the work is done: a scan, a CIS pass or a
    // hardening apply takes as long as it takes, and a limit here would
    // leave the work running with nobody told how it ended.
    auto reply = send_request(cli.socket, *request, std::nullopt);
    if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
    const auto& r = std::get<ipc::Response>(reply);
    if (cli.json) {
      std::cout << json_reply_text(r) << "\n";
    } else if (r.ok) {
      print_reply(std::cout, r.data, *request, now_unix());
    }
    std::cout << std::flush;
    if (!r.ok) return CliError(unknown_if_none(r.error));
    if (!std::cout) return CliError("failed to write the reply to standard output");
    return std::nullopt;
  }
  if (std::holds_alternative<cmd::GrantFda>(c)) {
    core::PosixProcessRunner runner;
    grant_fda(runner);
    return std::nullopt;
  }
  if (const auto* u = std::get_if<cmd::Uninstall>(&c)) return uninstall(u->yes, u->all);
  if (std::holds_alternative<cmd::Hook>(c)) {
    run_hook();
    return std::nullopt;
  }
  if (const auto* b = std::get_if<cmd::McpBridge>(&c)) return bridge::run_mcp_bridge(*b);
  if (const auto* h = std::get_if<cmd::Hooks>(&c)) return assistants::run_hooks(*h);
  if (std::holds_alternative<cmd::SkillInstall>(c)) return assistants::run_skill_install();
  if (const auto* k = std::get_if<cmd::Connect>(&c)) return assistants::run_connect(*k, cli.json);
  if (const auto* d = std::get_if<cmd::Disconnect>(&c)) return assistants::run_disconnect(*d);
  if (std::holds_alternative<cmd::Assistants>(c)) return assistants::run_assistants();
  if (const auto* d = std::get_if<cmd::Devices>(&c)) return run_devices(*d);
  if (const auto* a = std::get_if<cmd::Admins>(&c)) return run_admins(*a);
  if (const auto* i = std::get_if<cmd::InviteAdmin>(&c)) return invite_admin(i->label);
  if (std::holds_alternative<cmd::RotateJoin>(c)) return rotate_join();
  return CliError("this command is not available in this build");
}

}  // namespace velko::cli
