// Display values the console derives from what it loaded: the text of a
// field of a backend object, and the per-application vulnerability summary
// with its version ordering. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "inventory/records.h"
#include "util/json.h"

namespace velko::cli::tui {

using core::util::Json;

// The text shown for `key` of a backend object: a string as it is, an
// integer within the signed 64-bit range in decimal; empty for anything
// else (null, booleans, fractions, larger integers, arrays, objects), for a
// missing key and for a value that is not an object.
std::string json_text(const Json& value, std::string_view key);

// The findings of one application (bundle id compared exactly), in list
// order. The pointers point into `findings`.
std::vector<const core::inventory::VulnFinding*> vulns_for_app(
    const std::vector<core::inventory::VulnFinding>& findings, std::string_view bundle_id);

// What the Software view shows for one application.
struct VulnSummary {
  uint64_t findings = 0;
  uint64_t kev = 0;                     // known to be exploited
  uint64_t critical = 0;                // severity exactly "Critical"
  std::optional<std::string> fixed_in;  // highest fixed-in version given

  bool operator==(const VulnSummary&) const = default;
};

VulnSummary vuln_summary(const std::vector<core::inventory::VulnFinding>& findings, std::string_view bundle_id);

// A version text as numbers: parts split at "." and "-", each an optional
// "+" and decimal digits; any other part (empty, other characters, too
// large) counts as 0. Keys compare element-wise, a prefix being smaller.
using VersionKey = std::vector<uint64_t>;
VersionKey version_key(std::string_view version);

// The first piece of a comma-separated fixed-in text that is usable (not
// blank after trimming, beginning with an ASCII digit), trimmed.
std::optional<std::string> first_version(std::string_view fixed_in);
// The best of `best` and the usable pieces of `fixed_in`: a later piece wins
// when its key is greater than or equal to the best so far.
std::string highest_version(std::string best, std::string_view fixed_in);

}  // namespace velko::cli::tui
