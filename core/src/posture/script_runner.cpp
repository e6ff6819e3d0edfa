/*
 * Runs a rule script through bash, turns the result into a code and a text, and provides the
 * helpers that read and log that text. `run` forwards to `run_env`, which checks the script's path
 * when the process is root, fills in a `ProcessRequest`, holds the watch guard for the length of
 * the run and maps what comes back to an outcome. Captured output passes a UTF-8 check and a trim
 * before it reaches the outcome.
 */
#include "posture/script_runner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "detect/self_identity.h"
#include "posture/cis_log.h"
#include "util/text.h"

namespace velko::core::posture {

namespace detail {

void log_event(spdlog::level::level_enum level, std::string_view message, std::initializer_list<LogField> fields) {
  std::string line(message);
  for (const auto& f : fields) {
    if (const auto* s = std::get_if<std::string_view>(&f.value)) {
      // Debug formatting quotes the string and escapes line breaks, so script output of several
      // lines stays on one log line.
      fmt::format_to(std::back_inserter(line), " {}={:?}", f.name, *s);
    } else {
      fmt::format_to(std::back_inserter(line), " {}={}", f.name, std::get<int64_t>(f.value));
    }
  }
  // The line is passed as an argument, not as the format string, so braces in script output are
  // not read as placeholders.
  spdlog::log(level, "{}", line);
}

}  // namespace detail

namespace {

constexpr std::string_view kBaselinePrefix = "BASELINE:";
constexpr size_t kLogChars = 300;

// Invalid UTF-8 gives an empty text, which a caller cannot tell from a script that printed
// nothing.
std::string trimmed_text(std::string_view bytes) {
  if (!util::is_valid_utf8(bytes)) return {};
  return std::string(util::trim_white_space(bytes));
}

// Output cut at the bound may end inside a character; that partial character
// is the runner's doing, not the script's, so it goes rather than making the
// whole output invalid.
std::string_view without_cut_character(std::string_view bytes) {
  // Looks back for the last lead byte and compares the length it announces with the bytes present.
  // For E2 82, cut from a three-byte character, the lead is found at back = 2 and needs 3, so both
  // bytes go; with the third byte present, back = 3 and nothing is removed.
  for (size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (back < need) bytes.remove_suffix(back);
    break;
  }
  return bytes;
}

}  // namespace

SubprocessRunner::SubprocessRunner(std::shared_ptr<ProcessRunner> processes, ChildWatch watch, std::string bash)
    : processes_(std::move(processes)), watch_(std::move(watch)), bash_(std::move(bash)) {}

SubprocessRunner::ChildWatch SubprocessRunner::own_child_watch() {
  // `shared_ptr<void>` still remembers how to destroy the `SpawnGuard`, so callers can release it
  // without knowing its type.
  return [](int pid) -> std::shared_ptr<void> {
    return std::make_shared<detect::selfid::SpawnGuard>(static_cast<uint32_t>(pid));
  };
}

ScriptOutcome SubprocessRunner::run(const std::string& script, std::string_view mode,
                                    const std::optional<std::string>& arg, std::chrono::nanoseconds limit) {
  return run_env(script, mode, arg, limit, {});
}

ScriptOutcome SubprocessRunner::run_env(const std::string& script, std::string_view mode,
                                        const std::optional<std::string>& arg, std::chrono::nanoseconds limit,
                                        const EnvPairs& env) {
  // The path check applies only to root, and comes before anything is started.
  if (::geteuid() == 0) {
    if (auto why = trusted_script(script)) {
      detail::log_event(spdlog::level::err, "refusing to run CIS script", {{"script", script}, {"why", *why}});
      return {kRefused, ""};
    }
  }

  ProcessRequest req;
  req.program = bash_;
  req.args = {script, std::string(mode)};
  if (arg) req.args.push_back(*arg);
  req.env = env;
  req.env_remove = secret_env_names();
  // Round up so that a limit below a millisecond still allows a start.
  req.timeout = std::chrono::ceil<std::chrono::milliseconds>(limit);
  req.max_output = kMaxScriptOutput;
  req.output_grace = kOutputGrace;

  std::shared_ptr<void> guard;  // released once the run is over
  // The callback fills the local `guard` during the call to `run` below, so capturing by reference
  // is enough.
  if (watch_) req.on_start = [&](int pid) { guard = watch_(pid); };

  auto out = processes_->run(req);
  guard.reset();
  if (!out.ok()) {
    const Error& e = out.error();
    return {kFailedOrSignalled, "spawn failed: " + e.message()};
  }
  // Tested before the signal, because a run killed at its limit also reports the signal that ended
  // it.
  if (out->timed_out) return {kTimedOut, "timeout"};
  // Standard output that filled the bound was cut there.
  std::string_view text = out->out.size() >= kMaxScriptOutput ? without_cut_character(out->out)
                                                                 : std::string_view(out->out);
  if (out->term_signal) return {kFailedOrSignalled, trimmed_text(text)};
  return {out->exit_code, trimmed_text(text)};
}

std::optional<std::string> trusted_script(const std::string& path) {
  std::filesystem::path p(path);
  if (!p.is_absolute()) return std::string("path is not absolute");
  for (;;) {
    const std::string text = p.string();
    struct stat st {};
    // `lstat` does not follow a final link, so a symbolic link is seen as itself rather than as
    // its target.
    if (::lstat(text.c_str(), &st) != 0) {
      const int err = errno;
      return fmt::format("{}: {} (os error {})", text, std::strerror(err), err);
    }
    if (S_ISLNK(st.st_mode)) return text + " is a symbolic link";
    if (st.st_uid != 0) return text + " is not owned by root";
    // Mode 0755 passes and 0775 fails. A sticky folder with mode 1777 fails too, since only the
    // write bits count.
    if (st.st_mode & 022) return text + " is writable by group or others";
    std::filesystem::path parent = p.parent_path();
    // The root folder is its own parent, which ends the walk: "/a/b.sh", then "/a", then "/".
    if (parent == p || parent.empty()) return std::nullopt;
    p = std::move(parent);
  }
}

std::string truncate(std::string_view text) {
  std::string_view t = util::is_valid_utf8(text) ? util::trim_white_space(text) : std::string_view();
  // Counts characters, not bytes, so the cut cannot split one. A text of exactly 300 characters is
  // returned whole.
  if (util::char_count(t) <= kLogChars) return std::string(t);
  std::string out(util::take_chars(t, kLogChars));
  out += "\u2026";
  return out;
}

std::optional<std::string> baseline_value(std::string_view output) {
  for (;;) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The prefix must start the line, and the first such line decides: "BASELINE: 022 " gives
    // "022", while an empty "BASELINE:" gives nothing even if a later line has a value.
    if (line.substr(0, kBaselinePrefix.size()) == kBaselinePrefix) {
      std::string_view rest = util::trim_white_space(line.substr(kBaselinePrefix.size()));
      if (rest.empty()) return std::nullopt;
      return std::string(rest);
    }
    if (nl == std::string_view::npos) break;
    output.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

void log_action(std::string_view rule, std::string_view action, const ScriptOutcome& outcome) {
  std::string out = truncate(outcome.output);
  // The markers below raise the level even for code 0, so a run that exits with 0 but prints
  // "REVERT_SKIPPED" is logged as a warning.
  bool problem = outcome.code != 0;
  for (std::string_view marker : {"MANUAL_REQUIRED", "REVERT_SKIPPED", "REVERT_FAILED", "error", "Error"})
    if (out.find(marker) != std::string::npos) problem = true;
  if (problem) {
    detail::log_event(spdlog::level::warn, "cis action",
                      {{"rule", rule}, {"action", action}, {"code", int64_t{outcome.code}}, {"out", out}});
  } else if (!out.empty()) {
    detail::log_event(spdlog::level::info, "cis action", {{"rule", rule}, {"action", action}, {"out", out}});
  }
}

}  // namespace velko::core::posture
