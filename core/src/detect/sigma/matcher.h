// Selections and field matching: how one selection group of a rule is read
// (field names, modifiers, values, null), how its values are prepared once at
// load (lower-cased, wildcards and "re" values compiled), and how a rule is
// matched against an event through a `FieldSource`.
//
// A selection matches when any of its groups matches; a group matches when
// all of its field matches hold; a field match holds when any of its values
// matches (every value with "all"). Letter case is ignored except under
// "re", which searches the original text, unanchored.
//
// Rules, selections and compiled expressions are immutable after load and
// may be read by any number of threads at once (the expression engine keeps
// per-search state of its own). A field source belongs to the one evaluation
// that built it.
#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/sigma/expected.h"
#include "detect/sigma/rule_error.h"
#include "detect/sigma/yaml_value.h"
#include "events/event.h"

namespace re2 {
class RE2;
}

namespace velko::core::detect::sigma {

class Wildcard;

// The six field names the engine knows, exact and case-sensitive.
enum class FieldId { Image = 0, CommandLine = 1, ParentImage = 2, ParentCommandLine = 3, TargetFilename = 4, User = 5 };
inline constexpr size_t kFieldCount = 6;
// "Image", "CommandLine", ...
std::string_view field_name(FieldId id);
std::optional<FieldId> field_id(std::string_view name);

// The values of one event under the Sigma field names.
class FieldSource {
 public:
  virtual ~FieldSource() = default;
  // The value as recorded; nothing for a field the source does not offer.
  std::optional<std::string_view> field(FieldId id) const { return get(id, false); }
  // The same value, Unicode lower-cased.
  std::optional<std::string_view> field_lower(FieldId id) const { return get(id, true); }
  // By name; nothing for a name other than the six.
  std::optional<std::string_view> field(std::string_view name) const;
  std::optional<std::string_view> field_lower(std::string_view name) const;

 private:
  virtual std::optional<std::string_view> get(FieldId id, bool lower) const = 0;
};

// A source that computes each offered value and its lower-cased copy once,
// when it is built, and owns them. Views returned stay valid as long as the
// source lives. All texts share one buffer, so that building a source costs
// one allocation rather than two per field.
class PreparedSource : public FieldSource {
 protected:
  // Reserves room for `bytes` more bytes of values (their lower-cased
  // copies included) before the `set` calls; only saves reallocations.
  void reserve(size_t bytes) { text_.reserve(text_.size() + bytes); }
  void set(FieldId id, std::string_view value);
  // The value made of `parts` joined by single spaces.
  void set_joined(FieldId id, const std::vector<std::string>& parts);

 private:
  struct Slot {
    bool present = false;
    size_t value_at = 0, value_len = 0;
    size_t lower_at = 0, lower_len = 0;
  };
  std::optional<std::string_view> get(FieldId id, bool lower) const override;
  // Appends the lower-cased copy of text_[value_at, +value_len) to text_.
  void lower_last(Slot& s);
  std::string text_;
  std::array<Slot, kFieldCount> slots_;
};

// A process execution: Image and CommandLine of the target, ParentImage and
// ParentCommandLine of the instigator (absent without one).
class ProcessView final : public PreparedSource {
 public:
  explicit ProcessView(const events::ProcessExec& exec);
};

// A file operation: TargetFilename (the event's path; for a rename the
// source), Image and CommandLine of the actor.
class FileView final : public PreparedSource {
 public:
  explicit FileView(const events::FileEvent& event);
};

// Per-slot flag bits of one event's literal-index scan (literal_index.h).
using LiteralHits = std::vector<uint8_t>;

// How a text value is compared; the last comparison modifier of a key counts.
enum class Modifier { Equals = 0, Contains = 1, StartsWith = 2, EndsWith = 3, Re = 4 };

// One prepared value.
class ValueMatcher {
 public:
  enum class Kind {
    Text,      // the value lower-cased, compared as bytes by the modifier
    Wildcard,  // a case-insensitive expression built from "*" and "?", matched by `Wildcard`
    Pattern,   // an "re" value, compiled as written
  };

  // Prepares one value text under `modifier`; a failed compilation is
  // `RuleError::Pattern` with the engine's message.
  static Expected<ValueMatcher, RuleError> prepare(std::string_view text, Modifier modifier);

  Kind kind() const { return kind_; }
  // Text: the lower-cased value; Wildcard and Pattern: the expression.
  const std::string& text() const { return text_; }

  // `value` is the field as recorded, `lower` its lower-cased copy.
  bool matches(Modifier modifier, std::string_view value, std::string_view lower) const;
  // The same answer, for a Text value with a slot, read from the literal
  // index's scan of the event (`hits`, see literal_index.h).
  bool matches(Modifier modifier, std::string_view value, std::string_view lower, const LiteralHits* hits) const;

  static constexpr uint32_t kNoSlot = UINT32_MAX;
  uint32_t slot() const { return slot_; }

 private:
  friend class RuleSet;  // assigns literal-index slots when it takes the rules

  Kind kind_ = Kind::Text;
  std::string text_;
  std::shared_ptr<const re2::RE2> re_;        // Pattern
  std::shared_ptr<const Wildcard> wildcard_;  // Wildcard
  uint32_t slot_ = kNoSlot;
};

// Upper bound on the compiled size of every expression.
inline constexpr int64_t kMaxCompiledRegexBytes = 1 << 20;

// One entry of a group's mapping.
struct FieldMatch {
  std::string name;  // the key's part before its first "|"
  std::optional<FieldId> id;
  Modifier modifier = Modifier::Equals;
  std::vector<ValueMatcher> values;
  bool all = false;
  bool expect_null = false;  // the field must be absent or empty
  bool unsupported = false;  // not one of the six names: never holds
};

class Selection {
 public:
  using Group = std::vector<FieldMatch>;

  explicit Selection(std::vector<Group> groups) : groups_(std::move(groups)) {}

  // Builds one group from one YAML value (a mapping). Errors are
  // `RuleError::Field` ("selection item must be a mapping", "empty
  // selection", "non-string field key", "empty field name", "unsupported
  // modifier `m`", "`key` has no values") or `RuleError::Pattern`.
  static Expected<Group, RuleError> group(const YamlValue& value);
  // Whether one field match holds for `source`.
  // `hits`, when given, answers the Text values that have a slot.
  static bool field_matches(const FieldMatch& fm, const FieldSource& source, const LiteralHits* hits = nullptr);

  bool matches(const FieldSource& source, const LiteralHits* hits = nullptr) const;
  const std::vector<Group>& groups() const { return groups_; }

 private:
  friend class RuleSet;

  std::vector<Group> groups_;
};

// The text of a YAML scalar: "true"/"false", a number's text form, a text
// itself; nothing for null, a list or a mapping.
std::optional<std::string> scalar(const YamlValue& value);

}  // namespace velko::core::detect::sigma
