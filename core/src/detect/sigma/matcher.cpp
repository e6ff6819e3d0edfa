/*
 * Turns the key and value pairs of a rule selection into prepared matchers at load, then tests
 * them against one event's fields. Loading runs from `Selection::group`, which splits a key with
 * `apply_modifiers`, to `ValueMatcher::prepare`, which makes a value a plain lower-cased text, a
 * wildcard or a regular expression. For an event, a view packs its fields and their lower-cased
 * copies into one buffer, and `Selection::matches` walks groups, field matches and values over it.
 * When literal-index hits are passed along, values with a slot read flag bits instead of comparing
 * bytes, so the hits must come from a scan of that same source.
 */
#include "detect/sigma/matcher.h"

#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "detect/sigma/literal_index.h"
#include "detect/sigma/wildcard.h"
#include "util/text.h"

namespace velko::core::detect::sigma {
namespace {

// Listed in the numeric order of `FieldId`: `field_name` indexes this array with the enum value
// and `field_id` casts an index back, so reordering one without the other would swap fields
// silently.
constexpr std::array<std::string_view, kFieldCount> kFieldNames = {
    "Image", "CommandLine", "ParentImage", "ParentCommandLine", "TargetFilename", "User"};

// Lower-casing needs valid UTF-8; event texts are bytes, so invalid
// sequences are replaced first (matching compares the repaired copy).
std::string lower_of(std::string_view s) {
  if (util::is_valid_utf8(s)) return util::to_lower(s);
  return util::to_lower(util::utf8_lossy(s));
}

// The engine's memory budget covers both the compiled program and the
// lazily built automaton used for searching. The compiled-size limit is
// checked with a budget of exactly kMaxCompiledRegexBytes; the expression
// kept for searching gets more room, so that searches stay on the fast
// automaton instead of falling back to the slower simulation once a small
// budget is used up (a counted repetition such as "(.){200,}" does).
constexpr int64_t kRegexSearchMemBytes = 4 << 20;

// Whether `pattern` builds within kMaxCompiledRegexBytes.
Expected<re2::RE2::Options, RuleError> check_compiles(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_max_mem(kMaxCompiledRegexBytes);
  opts.set_log_errors(false);
  const re2::RE2 check(pattern, opts);
  // Covers a syntax error as well as a program too large for the budget; both come back as a
  // pattern error carrying the engine's message.
  if (!check.ok()) return unexpected(RuleError::pattern(check.error()));
  return opts;
}

Expected<std::shared_ptr<const re2::RE2>, RuleError> compile(const std::string& pattern) {
  auto checked = check_compiles(pattern);
  if (!checked) return unexpected(std::move(checked).error());
  re2::RE2::Options opts = checked.value();
  // Just the budget changes, from 1 MiB to 4 MiB; the other options stay as checked, so error
  // logging remains off for the second compilation too.
  opts.set_max_mem(kRegexSearchMemBytes);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return unexpected(RuleError::pattern(re->error()));
  return std::shared_ptr<const re2::RE2>(std::move(re));
}

Expected<Modifier, RuleError> apply_modifiers(std::string_view key, FieldMatch& fm) {
  size_t bar = key.find('|');
  // Set before any modifier is examined, so that `group` can report an empty name ahead of a bad
  // modifier. Without a bar, `substr` takes the whole key and the loop is skipped, leaving Equals.
  fm.name = std::string(key.substr(0, bar));
  Modifier m = Modifier::Equals;
  while (bar != std::string_view::npos) {
    // For "CommandLine|contains|all", `bar` is 11 and `next` is 20, so the piece is the 8 bytes
    // from 12, "contains"; the next round finds no further bar and takes "all" up to the end. A
    // trailing bar yields an empty piece, which is rejected.
    const size_t next = key.find('|', bar + 1);
    const std::string_view piece =
        key.substr(bar + 1, next == std::string_view::npos ? std::string_view::npos : next - bar - 1);
    if (piece == "contains") m = Modifier::Contains;
    else if (piece == "startswith") m = Modifier::StartsWith;
    else if (piece == "endswith") m = Modifier::EndsWith;
    else if (piece == "re") m = Modifier::Re;
    else if (piece == "all") fm.all = true;
    else return unexpected(RuleError::field(fmt::format("unsupported modifier `{}`", piece)));
    bar = next;
  }
  return m;
}

}  // namespace

std::string RuleError::to_string() const {
  switch (kind) {
    case Kind::Yaml: return fmt::format("yaml: {}", text);
    case Kind::Missing: return fmt::format("missing `{}`", text);
    case Kind::UnsupportedCategory: return fmt::format("unsupported logsource.category `{}`", text);
    case Kind::Condition: return fmt::format("condition: {}", text);
    case Kind::Field: return fmt::format("field: {}", text);
    case Kind::Pattern: return fmt::format("regex: {}", text);
  }
  return text;
}

std::string_view field_name(FieldId id) { return kFieldNames[static_cast<size_t>(id)]; }

std::optional<FieldId> field_id(std::string_view name) {
  for (size_t i = 0; i < kFieldCount; ++i)
    if (kFieldNames[i] == name) return static_cast<FieldId>(i);
  return std::nullopt;
}

std::optional<std::string_view> FieldSource::field(std::string_view name) const {
  auto id = field_id(name);
  if (!id) return std::nullopt;
  return field(*id);
}

std::optional<std::string_view> FieldSource::field_lower(std::string_view name) const {
  auto id = field_id(name);
  if (!id) return std::nullopt;
  return field_lower(*id);
}

// Expects the value to be the last thing appended and its offset and length to be filled in. Slots
// hold offsets rather than views because appending may move the buffer.
void PreparedSource::lower_last(Slot& s) {
  const size_t begin = s.value_at, end = begin + s.value_len;
  unsigned char high = 0;  // the bits of every byte; a branch-free loop vectorises
  for (size_t i = begin; i < end; ++i) high |= static_cast<unsigned char>(text_[i]);
  const bool ascii = high < 0x80;
  s.lower_at = text_.size();
  if (ascii) {
    // Pure ASCII is valid UTF-8 and lower-cases byte by byte: the same
    // result as the full path below, without its copies.
    text_.resize(text_.size() + s.value_len);
    // Both pointers are taken after the resize, which may have reallocated the buffer.
    char* out = text_.data() + s.lower_at;
    const char* in = text_.data() + begin;
    for (size_t i = 0; i < s.value_len; ++i) {
      const char c = in[i];
      out[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    }
  } else {
    const std::string lower = lower_of(std::string_view(text_).substr(begin, s.value_len));
    text_ += lower;
  }
  // Measured rather than copied from `value_len`, since repairing or lower-casing non-ASCII text
  // can change its length in bytes.
  s.lower_len = text_.size() - s.lower_at;
}

// On an empty buffer, setting "Ab" gives value offset 0, length 2, then lower offset 2, length 2,
// with the buffer holding "Abab".
void PreparedSource::set(FieldId id, std::string_view value) {
  Slot& s = slots_[static_cast<size_t>(id)];
  s.present = true;
  s.value_at = text_.size();
  text_.append(value);
  s.value_len = value.size();
  lower_last(s);
}

// An empty list still marks the field present, with an empty value. A null match holds for it just
// as for an absent field, but other matches go on to compare against the empty text.
void PreparedSource::set_joined(FieldId id, const std::vector<std::string>& parts) {
  Slot& s = slots_[static_cast<size_t>(id)];
  s.present = true;
  s.value_at = text_.size();
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) text_ += ' ';
    text_ += parts[i];
  }
  s.value_len = text_.size() - s.value_at;
  lower_last(s);
}

std::optional<std::string_view> PreparedSource::get(FieldId id, bool lower) const {
  const Slot& s = slots_[static_cast<size_t>(id)];
  if (!s.present) return std::nullopt;
  return lower ? std::string_view(text_).substr(s.lower_at, s.lower_len)
               : std::string_view(text_).substr(s.value_at, s.value_len);
}

namespace {

// Bytes of a joined argument list (separators included).
size_t joined_size(const std::vector<std::string>& parts) {
  // The guard keeps the unsigned `size() - 1` from wrapping on an empty list. For {"ls", "-l"} the
  // sum is 1 + 2 + 2 = 5, the length of "ls -l".
  size_t n = parts.empty() ? 0 : parts.size() - 1;
  for (const auto& p : parts) n += p.size();
  return n;
}

}  // namespace

ProcessView::ProcessView(const events::ProcessExec& exec) {
  // Each value and its lower-cased copy; a non-ASCII copy may grow, which
  // only costs a reallocation.
  size_t bytes = exec.target.path.size() + joined_size(exec.target.args);
  if (exec.instigator) bytes += exec.instigator->path.size() + joined_size(exec.instigator->args);
  reserve(2 * bytes);
  set(FieldId::Image, exec.target.path);
  set_joined(FieldId::CommandLine, exec.target.args);
  // Without an instigator both parent slots stay absent, so value matches on them fail while null
  // matches hold.
  if (exec.instigator) {
    set(FieldId::ParentImage, exec.instigator->path);
    set_joined(FieldId::ParentCommandLine, exec.instigator->args);
  }
}

FileView::FileView(const events::FileEvent& event) {
  reserve(2 * (event.path.size() + event.actor.path.size() + joined_size(event.actor.args)));
  set(FieldId::TargetFilename, event.path);
  set(FieldId::Image, event.actor.path);
  set_joined(FieldId::CommandLine, event.actor.args);
}

Expected<ValueMatcher, RuleError> ValueMatcher::prepare(std::string_view text, Modifier modifier) {
  ValueMatcher vm;
  if (modifier == Modifier::Re) {
    vm.kind_ = Kind::Pattern;
    // Kept in its original case, because lower-casing would change classes such as \S into \s.
    vm.text_ = std::string(text);
  } else {
    std::string lower = lower_of(text);
    if (lower.find_first_of("*?") == std::string::npos) {
      vm.kind_ = Kind::Text;
      vm.text_ = std::move(lower);
      return vm;
    }
    // A backslash has no escaping meaning in a value: "*" and "?" are always
    // wildcards, everything else matches itself.
    const bool anchor_start = modifier == Modifier::Equals || modifier == Modifier::StartsWith;
    const bool anchor_end = modifier == Modifier::Equals || modifier == Modifier::EndsWith;
    // The flags ignore case and let "." match a newline as well. As an example, "a*.exe" under
    // Equals becomes "(?is)^a.*\.exe$"; under Contains it has neither anchor.
    std::string pat = "(?is)";
    if (anchor_start) pat += '^';
    size_t run = 0;
    auto flush = [&](size_t end) {
      if (end > run) pat += re2::RE2::QuoteMeta(std::string_view(lower).substr(run, end - run));
    };
    for (size_t i = 0; i < lower.size(); ++i) {
      if (lower[i] == '*' || lower[i] == '?') {
        flush(i);
        pat += lower[i] == '*' ? ".*" : ".";
        run = i + 1;
      }
    }
    // Emits the literal tail after the last wildcard, such as ".exe" in "a*.exe", which the loop
    // itself never flushes.
    flush(lower.size());
    if (anchor_end) pat += '$';
    vm.kind_ = Kind::Wildcard;
    vm.text_ = std::move(pat);
    // The expression is what the value means and bounds its size; matching
    // runs on `Wildcard`, which needs no backtracking and no automaton memory.
    auto checked = check_compiles(vm.text_);
    if (!checked) return unexpected(std::move(checked).error());
    vm.wildcard_ = std::make_shared<const Wildcard>(lower, anchor_start, anchor_end);
    return vm;
  }
  auto re = compile(vm.text_);
  if (!re) return unexpected(std::move(re).error());
  vm.re_ = std::move(re).value();
  return vm;
}

bool ValueMatcher::matches(Modifier modifier, std::string_view value, std::string_view lower) const {
  // Wildcards and patterns run on the recorded value and ignore `modifier`: for a wildcard,
  // `prepare` has already turned it into anchors. A plain text still depends on it, so callers
  // must pass the modifier the value was prepared with.
  if (kind_ == Kind::Wildcard) return wildcard_->matches(value);
  if (kind_ == Kind::Pattern) return re2::RE2::PartialMatch(value, *re_);
  switch (modifier) {
    case Modifier::Equals: return lower == text_;
    // The two-way search of memmem stays linear whatever the texts hold.
    case Modifier::Contains:
      // An empty text is contained in every value, just as the prefix and suffix tests accept it;
      // under Equals it matches an empty value alone.
      return text_.empty() || ::memmem(lower.data(), lower.size(), text_.data(), text_.size()) != nullptr;
    case Modifier::StartsWith: return lower.starts_with(text_);
    case Modifier::EndsWith: return lower.ends_with(text_);
    case Modifier::Re: return false;  // "re" values are always patterns
  }
  return false;
}

bool ValueMatcher::matches(Modifier modifier, std::string_view value, std::string_view lower,
                           const LiteralHits* hits) const {
  // `indexed` is not consulted here, so a value may carry a slot only if the index answers for it;
  // others must keep `kNoSlot` and are compared directly.
  if (!hits || slot_ == kNoSlot) return matches(modifier, value, lower);
  // Flags of 3, found plus prefix, satisfy Contains and StartsWith but neither EndsWith nor
  // Equals.
  const uint8_t flags = (*hits)[slot_];
  switch (modifier) {
    case Modifier::Equals: return (flags & LiteralIndex::kWhole) != 0;
    case Modifier::Contains: return (flags & LiteralIndex::kFound) != 0;
    case Modifier::StartsWith: return (flags & LiteralIndex::kPrefix) != 0;
    case Modifier::EndsWith: return (flags & LiteralIndex::kSuffix) != 0;
    case Modifier::Re: return false;
  }
  return false;
}

std::optional<std::string> scalar(const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Bool: return std::string(value.as_bool() ? "true" : "false");
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float: return value.number_text();
    case YamlValue::Kind::Text: return value.as_text();
    default: return std::nullopt;
  }
}

Expected<Selection::Group, RuleError> Selection::group(const YamlValue& value) {
  if (!value.is_map()) return unexpected(RuleError::field("selection item must be a mapping"));
  if (value.entries().empty()) return unexpected(RuleError::field("empty selection"));
  Group group;
  for (const auto& [key, val] : value.entries()) {
    if (!key.is_text()) return unexpected(RuleError::field("non-string field key"));
    const std::string& k = key.as_text();
    FieldMatch fm;
    auto modifier = apply_modifiers(k, fm);
    if (fm.name.empty()) return unexpected(RuleError::field("empty field name"));
    if (!modifier) return unexpected(std::move(modifier).error());
    fm.modifier = modifier.value();
    fm.id = field_id(fm.name);
    // An unknown field name does not reject the rule. Its values are still prepared below, so a
    // bad expression under such a name still fails the load.
    fm.unsupported = !fm.id.has_value();

    std::vector<std::string> texts;
    if (val.is_null()) {
      fm.expect_null = true;
    } else if (val.is_list()) {
      // Starts false for an empty list, so that "[]" ends in the "has no values" error instead of
      // being read as null.
      bool all_null = !val.items().empty();
      for (const auto& item : val.items()) {
        if (!item.is_null()) all_null = false;
        if (auto t = scalar(item)) texts.push_back(std::move(*t));
      }
      if (all_null) fm.expect_null = true;
    } else if (auto t = scalar(val)) {
      texts.push_back(std::move(*t));
    }
    if (texts.empty() && !fm.expect_null) return unexpected(RuleError::field(fmt::format("`{}` has no values", k)));
    for (const auto& t : texts) {
      auto vm = ValueMatcher::prepare(t, fm.modifier);
      if (!vm) return unexpected(std::move(vm).error());
      fm.values.push_back(std::move(vm).value());
    }
    group.push_back(std::move(fm));
  }
  return group;
}

bool Selection::field_matches(const FieldMatch& fm, const FieldSource& source, const LiteralHits* hits) {
  // Must come first: an unsupported match has no `id`, and the next line dereferences it.
  if (fm.unsupported) return false;
  const auto value = source.field(*fm.id);
  // Decided before the lower-cased copy is needed, and before an absent field is turned into a
  // failure below.
  if (fm.expect_null) return !value || value->empty();
  const auto lower = source.field_lower(*fm.id);
  if (!value || !lower) return false;
  if (fm.all) {
    for (const auto& v : fm.values)
      if (!v.matches(fm.modifier, *value, *lower, hits)) return false;
    // `group` refuses a key with neither values nor null, so "all" over zero values does not arise
    // for groups it built.
    return true;
  }
  for (const auto& v : fm.values)
    if (v.matches(fm.modifier, *value, *lower, hits)) return true;
  return false;
}

// With no groups the answer is false. A group without field matches would hold for every event,
// which is why `group` rejects an empty mapping.
bool Selection::matches(const FieldSource& source, const LiteralHits* hits) const {
  for (const auto& g : groups_) {
    bool all = true;
    for (const auto& fm : g)
      if (!field_matches(fm, source, hits)) {
        all = false;
        break;
      }
    if (all) return true;
  }
  return false;
}

}  // namespace velko::core::detect::sigma
