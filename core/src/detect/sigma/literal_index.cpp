#include "detect/sigma/literal_index.h"

#include <deque>
#include <map>

namespace velko::core::detect::sigma {

uint32_t LiteralIndex::add(FieldId field, std::string_view text) {
  std::string key(1, char(static_cast<int>(field)));
  key += text;
  auto [it, fresh] = slot_of_.emplace(std::move(key), uint32_t(slot_len_.size()));
  if (fresh) {
    slot_len_.push_back(uint32_t(text.size()));
    Automaton& a = fields_[static_cast<size_t>(field)];
    a.patterns.emplace_back(text);
    a.pattern_slots.push_back(it->second);
  }
  return it->second;
}

void LiteralIndex::build() {
  for (auto& a : fields_) build_one(a);
  slot_of_.clear();
}

void LiteralIndex::build_one(Automaton& a) {
  // Bytes that occur in some pattern get a class each; all others share 0.
  a.byte_class.fill(0);
  a.classes = 1;
  for (const auto& p : a.patterns)
    for (unsigned char c : p)
      if (a.byte_class[c] == 0) a.byte_class[c] = uint8_t(a.classes++);
  // The trie, with children by class.
  std::vector<std::map<uint32_t, int32_t>> children(1);
  std::vector<std::vector<uint32_t>> own(1);
  for (size_t i = 0; i < a.patterns.size(); ++i) {
    int32_t s = 0;
    for (unsigned char c : a.patterns[i]) {
      const uint32_t cls = a.byte_class[c];
      auto it = children[size_t(s)].find(cls);
      if (it == children[size_t(s)].end()) {
        children.emplace_back();
        own.emplace_back();
        it = children[size_t(s)].emplace(cls, int32_t(children.size() - 1)).first;
      }
      s = it->second;
    }
    own[size_t(s)].push_back(a.pattern_slots[i]);
  }
  // Number the states breadth-first, so that the shallow states every scan
  // passes through share cache lines.
  {
    std::vector<int32_t> order{0}, renumber(children.size(), 0);
    for (size_t i = 0; i < order.size(); ++i)
      for (const auto& [cls, child] : children[size_t(order[i])]) {
        renumber[size_t(child)] = int32_t(order.size());
        order.push_back(child);
      }
    std::vector<std::map<uint32_t, int32_t>> c2(children.size());
    std::vector<std::vector<uint32_t>> o2(children.size());
    for (size_t i = 0; i < order.size(); ++i) {
      for (const auto& [cls, child] : children[size_t(order[i])]) c2[i].emplace(cls, renumber[size_t(child)]);
      o2[i] = std::move(own[size_t(order[i])]);
    }
    children = std::move(c2);
    own = std::move(o2);
  }
  const size_t states = children.size();
  a.delta.assign(states * a.classes, 0);
  a.dict.assign(states, -1);
  a.has_out.assign(states, 0);
  std::vector<int32_t> fail(states, 0);
  // Breadth-first: a state's failure target is always settled first.
  std::deque<int32_t> queue;
  for (const auto& [cls, child] : children[0]) {
    a.delta[cls] = child;
    queue.push_back(child);
  }
  while (!queue.empty()) {
    const int32_t s = queue.front();
    queue.pop_front();
    const int32_t f = fail[size_t(s)];
    a.dict[size_t(s)] = a.has_out[size_t(f)] ? f : a.dict[size_t(f)];
    a.has_out[size_t(s)] = own[size_t(s)].empty() ? 0 : 1;
    for (uint32_t cls = 0; cls < a.classes; ++cls) {
      auto it = children[size_t(s)].find(cls);
      if (it != children[size_t(s)].end()) {
        fail[size_t(it->second)] = a.delta[size_t(f) * a.classes + cls];
        a.delta[size_t(s) * a.classes + cls] = it->second;
        queue.push_back(it->second);
      } else {
        a.delta[size_t(s) * a.classes + cls] = a.delta[size_t(f) * a.classes + cls];
      }
    }
  }
  a.out_begin.assign(states + 1, 0);
  for (size_t s = 0; s < states; ++s) {
    a.out_begin[s] = uint32_t(a.out_slots.size());
    a.out_slots.insert(a.out_slots.end(), own[s].begin(), own[s].end());
  }
  a.out_begin[states] = uint32_t(a.out_slots.size());
  a.patterns.clear();
  a.pattern_slots.clear();
}

void LiteralIndex::scan_one(const Automaton& a, std::string_view text, std::vector<uint8_t>& hits,
                            std::vector<uint32_t>& found) const {
  if (a.out_slots.empty()) return;
  int32_t s = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    s = a.delta[size_t(s) * a.classes + a.byte_class[static_cast<unsigned char>(text[i])]];
    for (int32_t o = a.has_out[size_t(s)] ? s : a.dict[size_t(s)]; o >= 0; o = a.dict[size_t(o)]) {
      for (uint32_t k = a.out_begin[size_t(o)]; k < a.out_begin[size_t(o) + 1]; ++k) {
        const uint32_t slot = a.out_slots[k];
        uint8_t flags = kFound;
        const bool prefix = i + 1 == slot_len_[slot];
        const bool suffix = i + 1 == n;
        if (prefix) flags |= kPrefix;
        if (suffix) flags |= kSuffix;
        if (prefix && suffix) flags |= kWhole;
        if (hits[slot] == 0) found.push_back(slot);
        hits[slot] |= flags;
      }
    }
  }
}

void LiteralIndex::scan(const FieldSource& source, std::vector<uint8_t>& hits, std::vector<uint32_t>& found) const {
  hits.assign(slot_len_.size(), 0);
  found.clear();
  for (size_t f = 0; f < kFieldCount; ++f) {
    const auto lower = source.field_lower(static_cast<FieldId>(f));
    if (lower) scan_one(fields_[f], *lower, hits, found);
  }
}

}  // namespace velko::core::detect::sigma
