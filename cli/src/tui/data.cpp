/*
 * Turns loaded records into the values the console shows. `vuln_summary` picks one application's
 * findings with `vulns_for_app`, counts them and folds their fixed-in texts into one highest
 * version. That fold splits each text into usable pieces and compares them by `version_key`, while
 * the text returned stays as it was written. No state is kept between calls.
 */
#include "tui/data.h"

#include <charconv>

#include "fleet/admin_client.h"
#include "util/text.h"

namespace velko::cli::tui {

std::string json_text(const Json& value, std::string_view key) {
  const Json* member = json_member(value, key);
  if (!member) return {};
  if (auto text = json_string(*member)) return std::move(*text);
  if (auto number = json_int(*member)) return std::to_string(*number);
  return {};
}

// The pointers dangle once `findings` is changed or destroyed, so use them before the next reload.
std::vector<const core::inventory::VulnFinding*> vulns_for_app(
    const std::vector<core::inventory::VulnFinding>& findings, std::string_view bundle_id) {
  std::vector<const core::inventory::VulnFinding*> out;
  for (const auto& f : findings)
    if (f.bundle_id == bundle_id) out.push_back(&f);
  return out;
}

namespace {

// One part of a version text: optional "+", then decimal digits; else 0.
uint64_t version_part(std::string_view part) {
  // `from_chars` does not accept a leading "+", so it is removed first; only one is, so "++1"
  // counts as 0.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  // The end check rejects partly numeric parts: "12b" counts as 0, not 12.
  if (ec != std::errc() || end != part.data() + part.size()) return 0;
  return v;
}

// The usable pieces of a comma-separated fixed-in text, trimmed, in order.
std::vector<std::string> version_candidates(std::string_view fixed_in) {
  // For example "1.2, beta, ,3.0" gives "1.2" and "3.0"; an empty text gives no pieces.
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t comma = fixed_in.find(',', start);
    std::string_view piece = fixed_in.substr(start, comma == std::string_view::npos ? std::string_view::npos
                                                                                    : comma - start);
    piece = core::util::trim_white_space(piece);
    if (!piece.empty() && piece.front() >= '0' && piece.front() <= '9') out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

VersionKey version_key(std::string_view version) {
  // "1.10-2" becomes {1, 10, 2}. The loop runs at least once, so the key is never empty: an empty
  // text gives {0}, and "1.2." gives {1, 2, 0}, which ranks above "1.2".
  VersionKey key;
  size_t start = 0;
  while (true) {
    size_t sep = version.find_first_of(".-", start);
    key.push_back(version_part(version.substr(start, sep == std::string_view::npos ? std::string_view::npos
                                                                                   : sep - start)));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return key;
}

std::optional<std::string> first_version(std::string_view fixed_in) {
  auto c = version_candidates(fixed_in);
  if (c.empty()) return std::nullopt;
  return c.front();
}

std::string highest_version(std::string best, std::string_view fixed_in) {
  // Starting from "1.9" with "1.10, 1.10.0", {1, 10} beats {1, 9} and then {1, 10, 0} beats its
  // own prefix, so "1.10.0" is returned. Key and text must be replaced together.
  VersionKey best_key = version_key(best);
  for (auto& piece : version_candidates(fixed_in)) {
    VersionKey k = version_key(piece);
    // std::vector's ordering is the element-wise one with a prefix smaller.
    if (k >= best_key) {
      best_key = std::move(k);
      best = std::move(piece);
    }
  }
  return best;
}

VulnSummary vuln_summary(const std::vector<core::inventory::VulnFinding>& findings, std::string_view bundle_id) {
  VulnSummary s;
  for (const auto* f : vulns_for_app(findings, bundle_id)) {
    ++s.findings;
    if (f->kev) ++s.kev;
    if (f->severity && *f->severity == "Critical") ++s.critical;
    // A finding without a fix has already been counted above; it only has no say in the version.
    if (!f->fixed_in) continue;
    if (s.fixed_in) {
      // `fixed_in` stays none until a finding offers a usable piece, so each later finding may
      // still seed it.
      s.fixed_in = highest_version(std::move(*s.fixed_in), *f->fixed_in);
    } else if (auto first = first_version(*f->fixed_in)) {
      // The first usable piece seeds the best; the whole text then competes
      // (the seed against itself keeps it).
      s.fixed_in = highest_version(std::move(*first), *f->fixed_in);
    }
  }
  return s;
}

}  // namespace velko::cli::tui
