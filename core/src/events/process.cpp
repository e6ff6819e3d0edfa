#include "events/process.h"

#include <array>

#include "util/text.h"

namespace velko::core::events {

namespace {

constexpr std::string_view kMask = "*****";

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Splits at the last White_Space character; false when there is none.
bool split_last_space(std::string_view s, std::string_view& head, std::string_view& token) {
  size_t end = s.size();
  while (end > 0) {
    size_t start = end;
    char32_t cp = util::prev_code_point(s, start);
    if (util::is_white_space(cp)) {
      head = s.substr(0, start);
      token = s.substr(end);
      return true;
    }
    end = start;
  }
  return false;
}

std::string mask_sudo_passwords(std::string_view text) {
  constexpr std::string_view kSpaced = "| sudo -S";
  constexpr std::string_view kTight = "|sudo -S";
  std::string out;
  std::string_view rest = text;
  // A spaced marker anywhere in the rest goes before a tight one. Each
  // search result is kept while it lies ahead of the rest, so that a text
  // of many tight markers and no spaced one is not searched to its end
  // again for every marker (a 1 MiB command line took 85 s).
  size_t spaced = 0;  // offset in `rest` of the next spaced marker, or npos
  size_t tight = 0;
  bool spaced_known = false;
  bool tight_known = false;
  for (;;) {
    if (!spaced_known) spaced = rest.find(kSpaced);
    spaced_known = true;
    size_t at = spaced;
    std::string_view marker = kSpaced;
    if (at == std::string_view::npos) {
      if (!tight_known) tight = rest.find(kTight);
      tight_known = true;
      at = tight;
      marker = kTight;
    }
    if (at == std::string_view::npos) {
      out += rest;
      return out;
    }
    std::string_view prefix = rest.substr(0, at);
    std::string_view trimmed = util::trim_end_white_space(prefix);
    std::string_view head, token;
    bool masked = false;
    if (split_last_space(trimmed, head, token) && !token.empty()) {
      std::string_view head_trim = util::trim_end_white_space(head);
      if (ends_with(head_trim, "echo") || ends_with(head_trim, "printf") ||
          head.find("echo ") != std::string_view::npos || head.find("printf ") != std::string_view::npos) {
        std::string_view h = head_trim;
        while (ends_with(h, token)) h.remove_suffix(token.size());
        h = util::trim_end_white_space(h);
        out += h;
        out += " ***** ";
        masked = true;
      }
    }
    if (!masked) out += prefix;
    out += marker;
    const size_t consumed = at + marker.size();
    rest = rest.substr(consumed);
    // A found marker that is still ahead stays valid, moved by the cut;
    // one behind (the one just used) is searched for again. None found
    // stays none.
    auto advance = [consumed](size_t& found, bool& known) {
      if (found == std::string_view::npos) return;
      if (found >= consumed) {
        found -= consumed;
      } else {
        known = false;
      }
    };
    advance(spaced, spaced_known);
    advance(tight, tight_known);
  }
}

std::string mask_option(std::string_view text, std::string_view needle) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = text.find(needle, pos);
    if (at == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    size_t value_start = at + needle.size();
    out += text.substr(pos, value_start - pos);
    out += kMask;
    size_t value_end = text.find(' ', value_start);
    if (value_end == std::string_view::npos) return out;
    pos = value_end;
  }
}

}  // namespace

std::string_view signing_grade_name(SigningGrade g) {
  switch (g) {
    case SigningGrade::Invalid: return "Invalid";
    case SigningGrade::Unsigned: return "Unsigned";
    case SigningGrade::AdHoc: return "AdHoc";
    case SigningGrade::SignedNoTeam: return "SignedNoTeam";
    case SigningGrade::Developer: return "Developer";
    case SigningGrade::Platform: return "Platform";
  }
  return "Invalid";
}

SigningGrade Signing::grade() const {
  if (platform_binary) return SigningGrade::Platform;
  if (cs_flags == 0) return team_id ? SigningGrade::Developer : SigningGrade::Unsigned;
  if (!(cs_flags & kCsValid)) return SigningGrade::Invalid;
  if (cs_flags & kCsAdhoc) return SigningGrade::AdHoc;
  if (team_id) return SigningGrade::Developer;
  if (signing_id) return SigningGrade::SignedNoTeam;
  return SigningGrade::Unsigned;
}

bool Signing::trusted_identity() const {
  if (platform_binary) return true;
  return team_id.has_value() && (cs_flags == 0 || ((cs_flags & kCsValid) && !(cs_flags & kCsAdhoc)));
}

std::string_view ProcessInfo::image_name() const {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  return std::string_view(path).substr(slash + 1);
}

std::string ProcessInfo::command_line() const {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) out += ' ';
    out += args[i];
  }
  return out;
}

std::string redact_command_line(std::string_view command_line) {
  std::string text = mask_sudo_passwords(command_line);
  static constexpr std::array<std::string_view, 5> kOptions = {"--password", "--passwd", "--token", "--api-key",
                                                               "--secret"};
  for (auto opt : kOptions) {
    for (std::string_view sep : {"=", " "}) {
      std::string needle(opt);
      needle += sep;
      text = mask_option(text, needle);
    }
  }
  return text;
}

std::string ProcessInfo::command_line_redacted() const { return redact_command_line(command_line()); }

Signing ProcessInfo::signing() const { return Signing{signing_id, team_id, cs_flags, platform_binary}; }

}  // namespace velko::core::events
