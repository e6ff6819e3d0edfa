#include "hook/hook.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "ipc/request.h"
#include "main/keys.h"
#include "util/text.h"

namespace velko::cli {

namespace {

using core::util::Json;

// The assistant waits for the hook around each tool call.
constexpr int kSocketTimeoutMs = 500;
constexpr size_t kReplyBytes = 64;
constexpr size_t kSummaryChars = 1000;
constexpr size_t kFieldNames = 12;
// The hook's input is one tool call; anything larger is not one.
constexpr size_t kMaxInputBytes = 16 * 1024 * 1024;

constexpr std::array<std::string_view, 12> kSecretNames = {"password", "passwd",      "pwd",         "secret",
                                                           "token",    "api_key",     "apikey",      "api-key",
                                                           "access_key", "private_key", "authorization", "auth"};

constexpr std::array<std::string_view, 20> kTokenPrefixes = {
    "sk-",  "sk_",  "rk_",  "pk_",  kAdminKeyPrefix, kJoinTokenPrefix, kDeviceKeyPrefix, "ghp_", "gho_", "ghu_",
    "ghs_", "github_pat_", "xoxb-", "xoxp-", "xoxa-", "xoxr-", "AKIA", "glpat-", "npm_", "AIza"};

std::optional<std::string_view> token_prefix(std::string_view text) {
  for (auto p : kTokenPrefixes)
    if (has_prefix(text, p)) return p;
  return std::nullopt;
}

bool is_secret_name(std::string_view key) {
  for (auto n : kSecretNames) {
    if (key == n) return true;
    if (key.size() > n.size() + 1 && key.substr(key.size() - n.size()) == n) {
      char sep = key[key.size() - n.size() - 1];
      if (sep == '_' || sep == '-') return true;
    }
  }
  return false;
}

std::string normalise_key(std::string_view k) {
  while (!k.empty() && k.front() == '-') k.remove_prefix(1);
  return core::util::ascii_lower(k);
}

std::string_view strip_quotes(std::string_view w) {
  while (!w.empty() && (w.front() == '\'' || w.front() == '"')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '\'' || w.back() == '"')) w.remove_suffix(1);
  return w;
}

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& obj, std::string_view key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Connects without waiting longer than `timeout_ms`: a daemon whose listen
// queue is full must not stall the assistant.
bool connect_within(int fd, const sockaddr_un& addr, int timeout_ms) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  if (rc != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, timeout_ms) != 1) return false;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

void send_to_daemon(const core::state::AiAction& action) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  timeval tv{0, kSocketTimeoutMs * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, kHookSocket, sizeof(addr.sun_path) - 1);
  if (connect_within(fd, addr, kSocketTimeoutMs)) {
    std::string line = core::ipc::serialize(core::ipc::req::AgentAction{action}) + "\n";
    std::string_view rest = line;
    bool ok = true;
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        ok = false;
        break;
      }
      rest.remove_prefix(size_t(n));
    }
    if (ok) {
      char buf[kReplyBytes];
      (void)::recv(fd, buf, sizeof(buf), 0);
    }
  }
  ::close(fd);
}

}  // namespace

std::string mask_secret(std::string_view text) {
  if (text.size() > 2) {
    if (auto p = token_prefix(text)) return std::string(*p) + "…";
  }
  return "…";
}

// Masks the password of credentials inside a URL ("scheme://user:pass@host").
std::string mask_url_credentials(std::string_view word) {
  size_t scheme = word.find("://");
  if (scheme == std::string_view::npos) return std::string(word);
  size_t auth = scheme + 3;
  size_t end = word.find_first_of("/?#", auth);
  std::string_view authority = word.substr(auth, end == std::string_view::npos ? std::string_view::npos : end - auth);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(word);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(word);
  std::string out(word.substr(0, auth + colon + 1));
  out += "…";
  out += word.substr(auth + at);
  return out;
}

// Whether a URL query parameter's name says it carries a secret: one of its
// words (split at punctuation and at a lower-to-upper case change, as in
// "apiKey") is key, token, secret, password, auth or another secret name, or
// the name holds "token", "secret" or "passw" anywhere ("authtoken").
bool is_secret_parameter(std::string_view name) {
  static constexpr std::string_view kWords[] = {"key",   "apikey", "token",  "secret",        "password",
                                                "passwd", "pwd",    "auth",   "authorization", "credential",
                                                "credentials", "sig", "signature"};
  const std::string lower = core::util::ascii_lower(name);
  for (std::string_view part : {"token", "secret", "passw"})
    if (lower.find(part) != std::string::npos) return true;
  if (is_secret_name(lower)) return true;
  std::string word;
  auto word_is_secret = [&] {
    bool hit = std::find(std::begin(kWords), std::end(kWords), word) != std::end(kWords);
    word.clear();
    return hit;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool alnum = std::isalnum(c) != 0;
    const bool case_change = i > 0 && std::isupper(c) && std::islower(static_cast<unsigned char>(name[i - 1]));
    if ((!alnum || case_change) && !word.empty() && word_is_secret()) return true;
    if (alnum) word += char(std::tolower(c));
  }
  return !word.empty() && word_is_secret();
}

// Masks the values of secret parameters in the query ("?a=1&token=…") and
// the fragment ("#access_token=…") of a URL or of any word holding "?". The
// rest of the word is kept as it is.
std::string mask_query_secrets(std::string_view word) {
  size_t start = word.find_first_of("?#");
  if (start == std::string_view::npos) return std::string(word);
  std::string out(word.substr(0, start + 1));
  size_t pos = start + 1;
  while (pos <= word.size()) {
    size_t end = word.find_first_of("&;#", pos);
    if (end == std::string_view::npos) end = word.size();
    std::string_view param = word.substr(pos, end - pos);
    size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && is_secret_parameter(param.substr(0, eq))) {
      out += param.substr(0, eq + 1);
      out += mask_secret(param.substr(eq + 1));
    } else {
      out += param;
    }
    if (end == word.size()) break;
    out += word[end];
    pos = end + 1;
  }
  return out;
}

// Database clients that take a password glued to "-p" ("mysql -psecret").
bool is_database_client(std::string_view word) {
  static constexpr std::string_view kClients[] = {
      "mysql",       "mysqldump",      "mysqladmin",     "mysqlimport", "mysqlshow",    "mysqlcheck",
      "mysqlpump",   "mysqlslap",      "mysqlbinlog",    "mariadb",     "mariadb-dump", "mariadb-admin",
      "mariadb-import", "mariadb-show", "mariadb-check", "mariadb-slap", "mariadb-binlog"};
  std::string_view base = word.substr(word.rfind('/') == std::string_view::npos ? 0 : word.rfind('/') + 1);
  return std::find(std::begin(kClients), std::end(kClients), base) != std::end(kClients);
}

// A word that ends one command of a command line, so that a following word
// belongs to another program.
bool ends_command(std::string_view word) {
  return word == "|" || word == "||" || word == "&&" || word == "&" || word == ";" ||
         (!word.empty() && (word.back() == ';' || word.back() == '|'));
}

std::string redact_summary(std::string_view text) {
  std::string out;
  bool after_bearer = false, after_name = false, after_user = false;
  // Inside the arguments of a database client, up to the end of its command.
  bool database_client = false;
  size_t pos = 0;
  while (pos < text.size()) {
    // Keep the white space between words as it is.
    size_t word_start = pos;
    while (word_start < text.size()) {
      size_t p = word_start;
      if (!core::util::is_white_space(core::util::next_code_point(text, p))) break;
      word_start = p;
    }
    out += text.substr(pos, word_start - pos);
    if (word_start >= text.size()) break;
    size_t word_end = word_start;
    while (word_end < text.size()) {
      size_t p = word_end;
      if (core::util::is_white_space(core::util::next_code_point(text, p))) break;
      word_end = p;
    }
    pos = word_end;
    std::string_view word = text.substr(word_start, word_end - word_start);
    std::string_view core_word = strip_quotes(word);
    const bool in_database_client = database_client;
    if (is_database_client(core_word)) database_client = true;
    else if (ends_command(core_word)) database_client = false;

    if ((token_prefix(core_word) && core_word.size() >= 12) || after_bearer || after_name) {
      out += mask_secret(core_word);
      after_bearer = after_name = after_user = false;
      continue;
    }
    if (after_user) {
      // `-u user:password`: the part after the first colon is the password.
      after_user = false;
      if (size_t colon = core_word.find(':'); colon != std::string_view::npos && colon + 1 < core_word.size()) {
        out += core_word.substr(0, colon + 1);
        out += "…";
        continue;
      }
    }
    if (core::util::ascii_lower(core_word) == "bearer") {
      out += word;
      after_bearer = true;
      continue;
    }
    if (core_word == "-u" || core_word == "--user") {
      out += word;
      after_user = true;
      continue;
    }
    // `mysql -psecret`: the password glued to the option ("-p" alone asks
    // for it).
    if (in_database_client && core_word.size() > 2 && has_prefix(core_word, "-p")) {
      out += "-p…";
      continue;
    }
    if (core_word.find("://") != std::string_view::npos || core_word.find('?') != std::string_view::npos) {
      std::string masked = mask_query_secrets(mask_url_credentials(core_word));
      if (masked != core_word) {
        out += masked;
        continue;
      }
    }
    if (size_t sep = core_word.find_first_of(":="); sep != std::string_view::npos) {
      std::string_view key = core_word.substr(0, sep), value = core_word.substr(sep + 1);
      if (is_secret_name(normalise_key(key)) && !value.empty()) {
        out += key;
        out += core_word[sep];
        out += mask_secret(value);
      } else {
        out += word;
      }
      continue;
    }
    std::string name = normalise_key(core_word);
    if (std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end()) after_name = true;
    out += word;
  }
  return out;
}

std::string summarize_tool_call(std::string_view tool, const Json* input) {
  static const std::pair<std::string_view, std::string_view> kFields[] = {
      {"Bash", "command"},      {"Read", "file_path"},  {"Edit", "file_path"},         {"Write", "file_path"},
      {"MultiEdit", "file_path"}, {"NotebookEdit", "file_path"}, {"Glob", "pattern"},   {"Grep", "pattern"},
      {"WebFetch", "url"},      {"WebSearch", "query"}};
  for (const auto& [name, field] : kFields) {
    if (tool != name) continue;
    if (!input) return "";
    if (auto v = text_member(*input, field); v && !v->empty()) return *v;
    break;
  }
  if (!input || !input->is_object() || input->empty()) return "";
  std::string out = "fields: ";
  size_t n = 0;
  for (auto it = input->begin(); it != input->end() && n < kFieldNames; ++it, ++n) {
    if (n) out += ", ";
    out += it.key();
  }
  return out;
}

std::optional<core::state::AiAction> hook_action(std::string_view input, int64_t now) {
  std::string text = core::util::utf8_lossy(input);
  auto parsed = core::util::parse_keeping_repeats(text);
  if (!parsed.ok()) return std::nullopt;
  const Json& v = *parsed;
  std::string event = text_member(v, "hook_event_name").value_or("");
  core::state::AiAction a;
  if (auto tool = text_member(v, "tool_name")) {
    a.agent = "Claude Code";
    a.tool = *tool;
    a.summary = std::string(core::util::take_chars(redact_summary(summarize_tool_call(*tool, member(v, "tool_input"))),
                                                   kSummaryChars));
  } else if (auto command = text_member(v, "command")) {
    a.agent = "Cursor";
    a.tool = "Bash";
    a.summary = std::string(core::util::take_chars(redact_summary(*command), kSummaryChars));
  } else if (auto file = text_member(v, "file_path")) {
    a.agent = "Cursor";
    a.tool = "Edit";
    a.summary = redact_summary(*file);
  } else {
    return std::nullopt;
  }
  std::string lower = core::util::to_lower(event);
  a.phase = (lower.rfind("post", 0) == 0 || lower.rfind("after", 0) == 0) ? "completed" : "attempted";
  a.cwd = text_member(v, "cwd");
  if (member(v, "session_id")) a.session = text_member(v, "session_id");
  else a.session = text_member(v, "conversation_id");
  a.ts = now;
  return a;
}

void run_hook() {
  std::string input;
  char buf[65536];
  while (input.size() <= kMaxInputBytes) {
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof(buf));
    if (n <= 0) break;
    input.append(buf, size_t(n));
  }
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto a = hook_action(input, now)) send_to_daemon(*a);
}

}  // namespace velko::cli
