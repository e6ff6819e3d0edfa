#include "fleet/fleet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <iostream>
#include <sstream>

#include <fmt/format.h>

#include "assistants/config_file.h"
#include "fleet/admin_client.h"
#include "fleet/backend_api.h"
#include "main/environment.h"
#include "main/output.h"
#include "paths.h"
#include "util/overloaded.h"

namespace velko::cli {

namespace {

using core::util::Json;

constexpr int64_t kDay = 86400;
// From this age on a device that does not report counts as gone for good.
constexpr int64_t kDormantSeconds = 30 * kDay;
// An answer to a yes/no question is one short line.
constexpr size_t kMaxAnswerBytes = 4096;

int64_t now_unix() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

// The member's text, or the empty text.
std::string text_of(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? json_string(*v).value_or("") : "";
}

// The member's text as it may be printed (`terminal_text`), or the empty
// text.
std::string shown(const Json& obj, std::string_view key) { return terminal_text(text_of(obj, key)); }

std::optional<std::string> opt_text(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? json_string(*v) : std::nullopt;
}

bool is_true(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

// The member as a signed 64-bit integer, when it is a JSON integer that fits.
std::optional<int64_t> int_of(const Json& obj, std::string_view key) {
  const Json* v = json_member(obj, key);
  return v ? json_int(*v) : std::nullopt;
}

// Seconds from `then` to `now`, taken wide: both ends may be anywhere in 64
// bits.
__int128 age(int64_t now, int64_t then) { return __int128(now) - __int128(then); }

// The entries of the reply's array `key`; empty when there is none.
const Json::array_t* array_of(const Json& reply, std::string_view key) {
  const Json* v = json_member(reply, key);
  if (!v || !v->is_array()) return nullptr;
  return &v->get_ref<const Json::array_t&>();
}

std::optional<CliError> flush_stdout() {
  std::cout.flush();
  if (!std::cout) return CliError("failed to write to standard output");
  return std::nullopt;
}

// One line from standard input; end of input gives the empty text.
CliResult<std::string> read_answer() {
  std::string line;
  int ch;
  while ((ch = std::cin.get()) != std::char_traits<char>::eof() && ch != '\n') {
    if (line.size() < kMaxAnswerBytes) line += char(ch);
  }
  if (std::cin.bad()) return CliError("failed to read the answer from standard input");
  return line;
}

// The device's state in the removal question.
std::string removal_state(const Json& device, int64_t now) {
  auto last_seen = int_of(device, "last_seen");
  if (!last_seen) return "never reported";
  __int128 secs = age(now, *last_seen);
  if (secs < kDay) return "offline";
  return fmt::format("not seen for {} days", int64_t(secs / kDay));
}

// Replaces the contents of `path` with `token`. A file that is created gets
// mode 0600 and, when `owner` is given, that owner; an existing file keeps
// its owner and mode. The last component is never followed as a symbolic
// link, so the tool running as root cannot be turned onto another file.
bool write_token_file(const std::string& path, const std::string& token, std::optional<struct stat> owner) {
  bool created = false;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return false;
  bool ok = true;
  if (created) {
    ok = ::fchmod(fd, 0600) == 0;
    if (ok && owner) ok = ::fchown(fd, owner->st_uid, owner->st_gid) == 0;
  }
  size_t done = 0;
  while (ok && done < token.size()) {
    ssize_t n = ::write(fd, token.data() + done, token.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else done += size_t(n);
  }
  if (::close(fd) != 0) ok = false;
  return ok;
}

// The person's copy of the join token, when they keep the tool's settings.
void write_person_copy(const std::string& token) {
  auto home = home_dir();
  if (!std::holds_alternative<std::string>(home)) return;
  std::string dir = std::get<std::string>(home);
  const std::string home_path = dir;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  dir += ".config/velko";
  const std::string file = dir + "/join_token";
  // As root in another person's home, a link they planted on the way could
  // point the write at any folder of the machine.
  if (assistants::untrusted_link_on_way(file)) return;
  if (!assistants::path_exists(file) && !assistants::path_exists(dir)) return;
  // Under sudo a file the tool creates belongs to the person, who must be
  // able to read it.
  std::optional<struct stat> owner;
  if (::geteuid() == 0) {
    struct stat st{};
    if (::stat(home_path.c_str(), &st) == 0) owner = st;
  }
  (void)write_token_file(file, token, owner);
}

}  // namespace

std::string device_state(const Json& device, int64_t now) {
  if (is_true(device, "online")) return "online";
  auto last_seen = int_of(device, "last_seen");
  if (!last_seen) return "never reported";
  __int128 secs = age(now, *last_seen);
  if (secs < kDay) return "offline";
  const auto days = int64_t(secs / kDay);
  if (secs < kDormantSeconds) return fmt::format("offline {}d", days);
  return fmt::format("DORMANT {}d — erased/sold? remove it", days);
}

namespace {

void print_devices_raw(std::ostream& out, const Json& reply, int64_t now) {
  const auto* devices = array_of(reply, "devices");
  if (!devices || devices->empty()) {
    out << "no devices enrolled\n";
    return;
  }
  out << pad("id", 22) << ' ' << pad("host / owner", 28) << ' ' << pad("platform", 9) << ' ' << pad("agent", 10)
      << ' ' << "state\n";
  for (const Json& d : *devices) {
    std::string host = shown(d, "hostname");
    if (auto owner = opt_text(d, "owner"); owner && !owner->empty())
      host = fmt::format("{} ({})", host, terminal_text(*owner));
    out << pad(shown(d, "id"), 22) << ' ' << pad(host, 28) << ' ' << pad(shown(d, "platform"), 9) << ' '
        << pad(shown(d, "agent_version"), 10) << ' ' << device_state(d, now) << '\n';
  }
}

void print_admins_raw(std::ostream& out, const Json& reply) {
  const std::string you = text_of(reply, "you");
  const auto* admins = array_of(reply, "admins");
  if (!admins || admins->empty()) {
    out << "no admin tokens\n";
    return;
  }
  out << pad("ADMIN", 28) << ' ' << pad("CREATED", 12) << " LAST USED\n";
  for (const Json& a : *admins) {
    const std::string label = opt_text(a, "label").value_or("(unlabeled)");
    const int64_t created = int_of(a, "created_at").value_or(0);
    auto last_used = int_of(a, "last_used");
    out << pad(terminal_text(label), 28) << ' ' << pad(format_date(created), 12) << ' '
        << (last_used ? format_date(*last_used) : std::string("never"));
    if (label == you) out << "  ← you";
    out << '\n';
  }
}

}  // namespace

// The backend's texts (host names, owners, labels) go to a terminal: each
// passes `terminal_text` on the way, and the table once more as lines.
void print_devices(std::ostream& terminal, const Json& reply, int64_t now) {
  std::ostringstream out;
  print_devices_raw(out, reply, now);
  terminal << terminal_lines(out.str());
}

void print_admins(std::ostream& terminal, const Json& reply) {
  std::ostringstream out;
  print_admins_raw(out, reply);
  terminal << terminal_lines(out.str());
}

std::optional<CliError> list_devices() {
  auto reply = admin_call("GET", api::kDevices, std::nullopt);
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  print_devices(std::cout, std::get<Json>(reply), now_unix());
  return flush_stdout();
}

std::optional<CliError> remove_fleet_device(const std::string& id, bool yes) {
  auto reply = admin_call("GET", api::kDevices, std::nullopt);
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  const Json* device = nullptr;
  if (const auto* devices = array_of(std::get<Json>(reply), "devices")) {
    for (const Json& d : *devices) {
      if (opt_text(d, "id") == id) {
        device = &d;
        break;
      }
    }
  }
  if (!device) return CliError(fmt::format("no device {} in your org (see `velko devices`)", id));
  const std::string name = terminal_text(opt_text(*device, "hostname").value_or(id));

  if (!yes) {
    if (is_true(*device, "online")) {
      std::cout << name << " is ONLINE. Removing it stops its reporting, but Velko stays installed there —\n"
                << "to fully remove a Mac still in use, run `velko uninstall` on it.\n"
                << "Remove anyway? [y/N] ";
    } else {
      std::cout << name << " — " << removal_state(*device, now_unix())
                << ". It will disappear from the fleet and from evidence reports; alert history is kept.\n"
                << "Remove from the organization? [y/N] ";
    }
    if (auto e = flush_stdout()) return e;
    auto answer = read_answer();
    if (auto* e = std::get_if<CliError>(&answer)) return std::move(*e);
    if (!is_yes_answer(std::get<std::string>(answer))) {
      std::cout << "cancelled\n";
      return flush_stdout();
    }
  }

  auto removed = admin_call("DELETE", api::device(id), std::nullopt);
  if (auto* e = std::get_if<CliError>(&removed)) return std::move(*e);
  std::cout << "removed " << name << " (" << id << ")\n";
  if (is_true(std::get<Json>(removed), "was_online"))
    std::cout << "note: that Mac still has Velko installed — run `velko uninstall` on it to remove it fully.\n";
  return flush_stdout();
}

std::optional<CliError> list_admins() {
  auto reply = admin_call("GET", api::kAdmins, std::nullopt);
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  print_admins(std::cout, std::get<Json>(reply));
  return flush_stdout();
}

std::optional<CliError> revoke_admin(const std::string& label) {
  auto reply = admin_call("DELETE", api::kAdmins, api::label_body(label));
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  const Json& r = std::get<Json>(reply);
  if (is_true(r, "ok")) {
    std::cout << "revoked admin access for \"" << label << "\" — effective immediately\n";
  } else {
    std::cout << terminal_text(opt_text(r, "error").value_or("failed")) << '\n';
  }
  return flush_stdout();
}

std::optional<CliError> invite_admin(const std::string& label) {
  auto reply = admin_call("POST", api::kAdmins, api::label_body(label));
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  const Json& r = std::get<Json>(reply);
  std::cout << "\n"
            << "  Admin invite for " << label << " — shown once.\n"
            << "\n"
            << "  Send them this (installs Velko and makes their Mac an admin console):\n"
            << "\n"
            << "    " << terminal_text(text_of(r, "send_to_invitee")) << "\n"
            << "\n"
            << "  If they already run Velko, this adds admin access instead:\n"
            << "\n"
            << "    " << terminal_text(text_of(r, "if_they_already_run_velko")) << "\n"
            << "\n"
            << "  Share it privately (password manager or Signal) — it is full control of the fleet.\n"
            << "  Revoke any time:  velko admins revoke \"" << label << "\"\n"
            << "\n";
  return flush_stdout();
}

std::optional<CliError> rotate_join() {
  auto reply = admin_call("POST", api::kJoinTokenRotate, std::nullopt);
  if (auto* e = std::get_if<CliError>(&reply)) return std::move(*e);
  const Json& r = std::get<Json>(reply);
  auto token = opt_text(r, "join_token");
  if (!token) return CliError("backend returned no join_token");
  std::string install = opt_text(r, "install_command")
                            .value_or(fmt::format("curl -sSf {} | sh -s -- --join {}", kInstallerUrl, *token));
  write_person_copy(*token);
  // Without root rights this fails; the daemon reads the file at its next
  // start.
  (void)write_token_file(std::string(core::paths::kJoinTokenFile), *token, std::nullopt);
  std::cout << "Join token rotated — every previous join token is revoked as of now.\n"
            << "Already-protected Macs are unaffected; only NEW installs need the new token.\n\n"
            << "Install command for the next Mac (shown once, share privately):\n\n"
            << "  " << terminal_text(install) << "\n\n";
  return flush_stdout();
}

std::optional<CliError> run_devices(const cmd::Devices& c) {
  if (!c.sub) return list_devices();
  return std::visit(core::util::Overloaded{
                        [](const cmd::DevicesList&) { return list_devices(); },
                        [](const cmd::DevicesRemove& r) { return remove_fleet_device(r.id, r.yes); },
                    },
                    *c.sub);
}

std::optional<CliError> run_admins(const cmd::Admins& c) {
  if (!c.sub) return list_admins();
  return std::visit(core::util::Overloaded{
                        [](const cmd::AdminsRevoke& r) { return revoke_admin(r.label); },
                    },
                    *c.sub);
}

}  // namespace velko::cli
