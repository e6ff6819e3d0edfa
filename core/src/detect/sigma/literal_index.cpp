#include "detect/sigma/literal_index.h"

#include <algorithm>
#include <deque>
#include <map>

namespace velko::core::detect::sigma {

uint32_t LiteralIndex::add(FieldId field, std::string_view text, Modifier modifier) {
  std::string key(1, char(static_cast<int>(field)));
  key += text;
  auto [it, fresh_text] = text_slot_.emplace(key, uint32_t(slot_len_.size()));
  const uint32_t slot = it->second;
  if (fresh_text) slot_len_.push_back(uint32_t(text.size()));
  // Each comparison of a text is registered once.
  key.insert(key.begin(), char(static_cast<int>(modifier)));
  if (!slot_of_.emplace(std::move(key), slot).second) return slot;
  Field& f = fields_[static_cast<size_t>(field)];
  switch (modifier) {
    case Modifier::Equals: f.whole.emplace(std::string(text), slot); break;
    case Modifier::StartsWith: f.prefixes.insert(text, false, slot); break;
    case Modifier::EndsWith: f.suffixes.insert(text, true, slot); break;
    default:
      f.contains.patterns.emplace_back(text);
      f.contains.pattern_slots.push_back(slot);
      break;
  }
  return slot;
}

void LiteralIndex::Trie::insert(std::string_view text, bool reversed, uint32_t slot) {
  uint32_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(reversed ? text[text.size() - 1 - i] : text[i]);
    auto& edges = nodes[n].edges;
    auto e = std::lower_bound(edges.begin(), edges.end(), std::pair<uint8_t, uint32_t>(c, 0));
    if (e == edges.end() || e->first != c) {
      const auto child = uint32_t(nodes.size());
      edges.insert(e, {c, child});
      nodes.emplace_back();  // invalidates `edges`; not used again
      n = child;
    } else {
      n = e->second;
    }
  }
  nodes[n].slot = slot;
}

void LiteralIndex::Trie::freeze() {
  edge_begin.assign(nodes.size() + 1, 0);
  slot_of.assign(nodes.size(), UINT32_MAX);
  edge_byte.clear();
  edge_child.clear();
  for (size_t n = 0; n < nodes.size(); ++n) {
    edge_begin[n] = uint32_t(edge_byte.size());
    slot_of[n] = nodes[n].slot;
    for (const auto& [byte, child] : nodes[n].edges) {
      edge_byte.push_back(byte);
      edge_child.push_back(child);
    }
  }
  edge_begin[nodes.size()] = uint32_t(edge_byte.size());
  nodes.clear();
  nodes.shrink_to_fit();
}

void LiteralIndex::build() {
  for (auto& f : fields_) {
    build_one(f.contains);
    f.prefixes.freeze();
    f.suffixes.freeze();
  }
  slot_of_.clear();
  text_slot_.clear();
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
  std::vector<int32_t> delta(states * a.classes, 0);
  a.dict.assign(states, -1);
  a.has_out.assign(states, 0);
  std::vector<int32_t> fail(states, 0);
  // Breadth-first: a state's failure target is always settled first.
  std::deque<int32_t> queue;
  for (const auto& [cls, child] : children[0]) {
    delta[cls] = child;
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
        fail[size_t(it->second)] = delta[size_t(f) * a.classes + cls];
        delta[size_t(s) * a.classes + cls] = it->second;
        queue.push_back(it->second);
      } else {
        delta[size_t(s) * a.classes + cls] = delta[size_t(f) * a.classes + cls];
      }
    }
  }
  a.delta.resize(delta.size());
  for (size_t i = 0; i < delta.size(); ++i) {
    const auto t = size_t(delta[i]);
    const bool emits = a.has_out[t] || a.dict[t] >= 0;
    a.delta[i] = uint32_t(t * a.classes) << 1 | (emits ? 1u : 0u);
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
  uint32_t row = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const uint32_t next = a.delta[row + a.byte_class[static_cast<unsigned char>(text[i])]];
    row = next >> 1;
    if ((next & 1) == 0) continue;
    const auto s = int32_t(row / a.classes);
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

namespace {

// Walks `trie` along `text` from its start (or its end) and flags every text
// met on the way.
template <typename Trie>
void walk(const Trie& trie, std::string_view text, bool from_end, std::vector<uint8_t>& hits,
          std::vector<uint32_t>& found) {
  if (trie.edge_byte.empty()) return;
  const size_t n = text.size();
  uint32_t node = 0;
  for (size_t d = 0; d < n; ++d) {
    const auto c = static_cast<uint8_t>(from_end ? text[n - 1 - d] : text[d]);
    const uint8_t* first = trie.edge_byte.data() + trie.edge_begin[node];
    const uint8_t* last = trie.edge_byte.data() + trie.edge_begin[node + 1];
    const uint8_t* e = std::lower_bound(first, last, c);
    if (e == last || *e != c) return;
    node = trie.edge_child[size_t(e - trie.edge_byte.data())];
    const uint32_t slot = trie.slot_of[node];
    if (slot == UINT32_MAX) continue;
    uint8_t flags = LiteralIndex::kFound | (from_end ? LiteralIndex::kSuffix : LiteralIndex::kPrefix);
    if (d + 1 == n) flags |= LiteralIndex::kPrefix | LiteralIndex::kSuffix | LiteralIndex::kWhole;
    if (hits[slot] == 0) found.push_back(slot);
    hits[slot] |= flags;
  }
}

}  // namespace

void LiteralIndex::scan(const FieldSource& source, std::vector<uint8_t>& hits, std::vector<uint32_t>& found) const {
  if (hits.size() < slot_len_.size()) hits.resize(slot_len_.size(), 0);
  for (size_t i = 0; i < kFieldCount; ++i) {
    const auto lower = source.field_lower(static_cast<FieldId>(i));
    if (!lower) continue;
    const Field& f = fields_[i];
    scan_one(f.contains, *lower, hits, found);
    walk(f.prefixes, *lower, false, hits, found);
    walk(f.suffixes, *lower, true, hits, found);
    if (!f.whole.empty()) {
      auto it = f.whole.find(*lower);
      if (it != f.whole.end()) {
        if (hits[it->second] == 0) found.push_back(it->second);
        hits[it->second] |= kFound | kPrefix | kSuffix | kWhole;
      }
    }
  }
}

}  // namespace velko::core::detect::sigma
