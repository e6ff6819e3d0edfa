// The detection content under one content root, and the loaded whole.
//
// `Layout` names where each kind of content lies: root/"sigma"/"macos" (Sigma
// rules), root/"signatures.csig" (the signature database), root/"yara" (YARA
// rules), root/"manifest.json" (the installed signed manifest). `load`
// reads all of it into a `Bundle`, degrading instead of failing: a part that
// is missing or broken is left out (only failed Sigma files are logged, as
// one warning with their number).
//
// A `Bundle` is immutable; its parts are shared, so a reader that holds an
// older bundle (or one of its parts) keeps using it safely after a reload.
// `load` touches no shared state and may run on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "detect/signature_db.h"
#include "detect/sigma/rule_set.h"
#include "detect/yara_rules.h"

namespace velko::core::content {

// Cooldown of a Sigma rule for one subject, in seconds.
inline constexpr uint64_t kSigmaCooldownSecs = 600;
// Scan time limit of the YARA rules, in seconds.
inline constexpr uint64_t kYaraScanTimeoutSecs = 10;

struct Bundle {
  std::shared_ptr<const detect::sigma::RuleSet> rules;  // never null, possibly empty
  std::shared_ptr<const detect::SignatureDb> sigs;      // null: none named, or it failed to open
  std::shared_ptr<const detect::YaraRules> yara;        // null: none named, or the folder failed to load
  uint64_t version = 0;                                 // installed content version, 0 when unknown
};

class Layout {
 public:
  // The default layout under `root`.
  static Layout from_root(std::string root);
  // The given paths; `signatures` and `yara` may be absent.
  static Layout with_paths(std::string root, std::string sigma, std::optional<std::string> signatures,
                           std::optional<std::string> yara);
  // The root that a Sigma directory such as "<root>/sigma/macos" implies: its
  // grandparent, or the default content root when it has none.
  static std::string root_for_sigma_dir(const std::string& sigma);

  const std::string& root() const { return root_; }
  std::string sigma() const { return sigma_; }
  std::optional<std::string> signatures() const { return signatures_; }
  std::optional<std::string> yara() const { return yara_; }

  // Loads everything; never fails.
  Bundle load() const;

 private:
  Layout() = default;
  std::string root_;
  std::string sigma_;
  std::optional<std::string> signatures_;
  std::optional<std::string> yara_;
};

}  // namespace velko::core::content
