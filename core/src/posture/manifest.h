// The CIS content manifest ("cis/manifest.json" under the content root): the
// benchmark's rules, one script per rule, and the security profiles that
// name the rules they apply.
//
// Format: one JSON object {"benchmark", "version", "profiles", "rules"}; a
// rule is {"id", "title", "script", "level"}, a profile {"desc", "apply"}.
// Every key is required, unknown keys are ignored, a known key given twice is
// an error, and each record may instead be written as an array of its values
// in that order. A profile name given twice keeps the later profile.
//
// Values are plain data, safe to copy and share between threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "policy.h"

namespace velko::core::posture {

struct Rule {
  std::string id;      // control "cis." + id, and the key of the rule's baseline
  std::string title;   // reported in audit results
  std::string script;  // file name inside the scripts directory
  std::string level;   // carried, never interpreted
  bool operator==(const Rule&) const = default;
};

struct Profile {
  std::string desc;                // never interpreted
  std::vector<std::string> apply;  // rule ids, in file order
  bool operator==(const Profile&) const = default;
};

struct Manifest {
  std::string benchmark;                    // carried, never interpreted
  std::string version;                      // carried, never interpreted
  std::map<std::string, Profile> profiles;  // by name
  std::vector<Rule> rules;                  // file order; never empty once loaded

  // Reads and parses the manifest file. Errors: Io (unreadable, too large or
  // not UTF-8), Json (the reader's message), Content "CIS manifest has no
  // rules".
  static Result<Manifest> load(const std::string& path);
  // Parses manifest text; the same errors as `load` except Io.
  static Result<Manifest> parse(std::string_view text);

  // The rule ids of the profile named after `profile` ("essential",
  // "balanced", "fortress"); empty when the manifest has no such profile.
  std::vector<std::string> profile_apply(SecurityProfile profile) const;

  bool operator==(const Manifest&) const = default;
};

// Largest manifest file read; real benchmarks are a few hundred kilobytes.
inline constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;

}  // namespace velko::core::posture
