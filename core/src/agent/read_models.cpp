/*
 * Turns inventories, findings, control states and stored text into the small values and texts the
 * agent shows or records. The functions work only on their arguments and share no state, so they
 * can be called in any order. Some pairs depend on each other's format: the training list is
 * written as a JSON array and read back from one, and the control texts are compared by callers,
 * which treat "none" as a value of its own.
 */
#include "agent/read_models.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace velko::core::agent {

namespace {

// Indexed by the rank `app_issues` computes, 0 being the worst; the order here and the ranks there
// must change together.
constexpr std::string_view kLevelTexts[] = {"exploited", "critical", "outdated"};

bool has_visible(std::string_view text) { return !util::trim_white_space(util::utf8_lossy(text)).empty(); }

// Characters that never belong in a displayed organisation name: controls,
// the soft hyphen, bidirectional and zero-width marks, invisible operators
// and the tag block.
bool removed_from_name(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E || c == 0xFEFF ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) ||
         (c >= 0xE0000 && c <= 0xE007F);
}

// Linear search, so the list keeps the order in which values were first seen.
template <typename T>
void append_unique(std::vector<T>& list, const T& value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

}  // namespace

// Folds the findings into one issue per bundle, keeping the worst rank and, separately, the
// best-ranked fix version. Example: a critical finding without a fix (rank 1) and an ordinary one
// fixed in "2.1" (rank 2) give level "critical" with fix "2.1".
std::vector<AppIssue> app_issues(const std::vector<inventory::SoftwareItem>& software,
                                 const std::vector<inventory::VulnFinding>& findings) {
  struct Entry {
    int rank = 2;
    // Starts below every real rank, so the first finding that names a fix is always taken.
    int fix_rank = 3;  // rank of the finding the fix version came from
    std::optional<std::string> fixed_in;
  };
  std::map<std::string, Entry> by_bundle;  // byte order of the identifier
  for (const auto& f : findings) {
    std::optional<std::string> fix;
    // A blank fix text counts as no fix; otherwise it would list a finding that offers nothing to
    // install.
    if (f.fixed_in && has_visible(*f.fixed_in)) fix = f.fixed_in;
    int rank;
    if (f.kev) {
      rank = 0;
    } else if (f.severity && util::ascii_lower(*f.severity) == "critical") {
      rank = 1;
    } else if (fix) {
      rank = 2;
    } else {
      continue;
    }
    auto [it, inserted] = by_bundle.try_emplace(f.bundle_id);
    Entry& e = it->second;
    if (inserted) {
      e.rank = rank;
    } else {
      e.rank = std::min(e.rank, rank);
    }
    // The fix version of the most severe finding that names one; the first
    // such finding among equals. Independent of where the findings stand
    // relative to each other otherwise.
    if (fix && rank < e.fix_rank) {
      e.fixed_in = std::move(fix);
      e.fix_rank = rank;
    }
  }

  struct Sorted {
    AppIssue issue;
    int rank;
    std::string lower_name;
  };
  std::vector<Sorted> out;
  out.reserve(by_bundle.size());
  for (auto& [bundle, e] : by_bundle) {
    AppIssue issue;
    issue.bundle_id = bundle;
    issue.name = bundle;
    // The first software item with this identifier gives the name; without one the identifier
    // itself is shown.
    for (const auto& s : software) {
      if (s.bundle_id && *s.bundle_id == bundle) {
        issue.name = s.name;
        break;
      }
    }
    issue.level = std::string(kLevelTexts[e.rank]);
    issue.fixed_in = e.fixed_in;
    // Computed before the issue, and the name in it, is moved away.
    std::string lower = util::to_lower(util::utf8_lossy(issue.name));
    out.push_back(Sorted{std::move(issue), e.rank, std::move(lower)});
  }
  // Equal rank and name keep the map's identifier order, so the list does not shuffle between
  // calls.
  std::stable_sort(out.begin(), out.end(), [](const Sorted& a, const Sorted& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.lower_name < b.lower_name;
  });
  std::vector<AppIssue> issues;
  issues.reserve(out.size());
  for (auto& s : out) issues.push_back(std::move(s.issue));
  return issues;
}

// Removed characters do not count towards the limit, and trimming comes last, so the result can be
// shorter than the limit. Tabs and line breaks are dropped, not replaced: "A", tab, "B" becomes
// "AB".
std::string clean_org_name(std::string_view name) {
  const std::string text = util::utf8_lossy(name);
  std::string kept;
  size_t count = 0;
  size_t pos = 0;
  while (pos < text.size() && count < kMaxOrgNameChars) {
    char32_t c = util::next_code_point(text, pos);
    if (removed_from_name(c)) continue;
    util::append_utf8(kept, c);
    ++count;
  }
  return std::string(util::trim_white_space(kept));
}

// All or nothing: one bad element rejects the whole list. An empty array is valid and gives an
// empty list, distinct from no result.
std::optional<std::vector<TrainingItem>> trainings_from_text(std::string_view text) {
  auto parsed = util::parse_strict(text);
  if (!parsed.ok() || !parsed.value().is_array()) return std::nullopt;
  std::vector<TrainingItem> items;
  for (const auto& element : parsed.value()) {
    if (!element.is_object()) return std::nullopt;
    auto item = training_item_from_value(element);
    if (!item.ok()) return std::nullopt;
    items.push_back(std::move(item).value());
  }
  return items;
}

std::string trainings_to_text(const std::vector<TrainingItem>& items) {
  util::JsonWriter w;
  w.begin_array();
  for (const auto& t : items) {
    w.begin_object().key("id").str(t.id).key("title").str(t.title).key("url").str(t.url).key("due_at").i64(t.due_at);
    w.end_object();
  }
  w.end_array();
  return std::move(w).text();
}

// Takes one optional sign and then digits only, so "+-5" and " 5" are refused. The plus is
// stripped because `std::from_chars` does not accept it.
std::optional<int64_t> parse_decimal_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign so that the most negative value fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Catches overflow: 9223372036854775808 is refused, while the same digits with a minus fit.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

AssistantSummary summarise_assistants(const inventory::AiInventory& inv) {
  AssistantSummary s;
  for (const auto& a : inv.agents) append_unique(s.assistants, a.name);
  for (const auto& srv : inv.servers) {
    if (srv.is_velko) {
      append_unique(s.connected, srv.agent);
    } else {
      // Counted per server, without removing duplicates, unlike the two name lists.
      ++s.external_tools;
    }
  }
  return s;
}

// Empty means the control is not listed; any text other than exactly "on", such as "failed", reads
// as false.
std::optional<bool> control_on(const std::vector<ProtectionState>& protections, std::string_view control) {
  for (const auto& p : protections) {
    if (p.control == control) return p.value == "on";
  }
  return std::nullopt;
}

std::string rules_control_value(size_t sigma_rules, bool self_test_ok) {
  return fmt::format("{} sigma rules, self-test {}", sigma_rules, self_test_ok ? "ok" : "FAILED");
}

std::string ai_agents_control_value(const inventory::AiInventory& inv) {
  if (inv.agents.empty()) return "none";
  std::string out;
  for (const auto& a : inv.agents) {
    if (!out.empty()) out += ", ";
    out += a.name;
  }
  return out;
}

// Two servers give, for example, "2: files (A), web (B)". The exact text "none" matters:
// `record_ai_inventory` compares against it to decide compliance.
std::string mcp_external_control_value(const inventory::AiInventory& inv) {
  std::string entries;
  size_t n = 0;
  for (const auto& srv : inv.servers) {
    if (srv.is_velko) continue;
    if (n++ > 0) entries += ", ";
    entries += fmt::format("{} ({})", srv.name, srv.agent);
  }
  if (n == 0) return "none";
  return fmt::format("{}: {}", n, entries);
}

}  // namespace velko::core::agent
