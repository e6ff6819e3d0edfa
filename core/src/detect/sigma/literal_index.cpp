/*
 * Finds which of many registered texts occur in the fields of a source, as the whole value, at its
 * start, at its end or anywhere. add() gives each pair of field and text a slot, build() turns the
 * collected texts into compact tables, and scan() reports slots through flags in `hits` and a list
 * in `found`. Whole values use a hash map, prefixes and suffixes use tries, and contained texts
 * use an Aho-Corasick automaton. Tries and automata have size budgets, and texts that do not fit
 * are marked in `left_out_`. The calls must come in that order, because build() discards the texts
 * it works from.
 */
#include "detect/sigma/literal_index.h"

#include <algorithm>

namespace velko::core::detect::sigma {

// A slot stands for a field and a text, not for a comparison: a prefix and a contains test of
// `abc` on one field share it. The field byte in front of the key keeps equal texts of different
// fields apart.
uint32_t LiteralIndex::add(FieldId field, std::string_view text, Modifier modifier) {
  std::string key(1, char(static_cast<int>(field)));
  key += text;
  // The proposed number is the current count and is used only if the key is new; `slot_len_` then
  // grows in the same step, so a slot is always a valid index into it.
  auto [it, fresh_text] = text_slot_.emplace(key, uint32_t(slot_len_.size()));
  const uint32_t slot = it->second;
  if (fresh_text) slot_len_.push_back(uint32_t(text.size()));
  // Each comparison of a text is registered once.
  key.insert(key.begin(), char(static_cast<int>(modifier)));
  if (!slot_of_.emplace(std::move(key), slot).second) return slot;
  Field& f = fields_[static_cast<size_t>(field)];
  switch (modifier) {
    case Modifier::Equals: f.whole.emplace(std::string(text), slot); break;
    case Modifier::StartsWith:
      f.prefixes.texts.emplace_back(text);
      f.prefixes.text_slots.push_back(slot);
      break;
    case Modifier::EndsWith:
      f.suffixes.texts.emplace_back(text);
      f.suffixes.text_slots.push_back(slot);
      break;
    // Every modifier not named above is collected as a contains text.
    default:
      f.contains.patterns.emplace_back(text);
      f.contains.pattern_slots.push_back(slot);
      break;
  }
  return slot;
}

// Tells what insert() would add, without changing the trie. After the first missing edge all
// remaining bytes need nodes too: with `abc` present, `abde` fails at i = 2 and needs 4 - 2 = 2.
size_t LiteralIndex::Trie::new_nodes(std::string_view text) const {
  uint32_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<uint8_t>(reversed ? text[text.size() - 1 - i] : text[i]);
    const auto& edges = nodes[n].edges;
    // Child 0 makes the probe sort no later than a real edge for `c`, so the search lands on that
    // edge if there is one.
    auto e = std::lower_bound(edges.begin(), edges.end(), std::pair<uint8_t, uint32_t>(c, 0));
    if (e == edges.end() || e->first != c) return text.size() - i;
    n = e->second;
  }
  return 0;
}

// Edges stay sorted by byte, which this search and the binary search in walk() depend on. A
// reversed trie stores texts from their last byte, so all endings start at the root.
void LiteralIndex::Trie::insert(std::string_view text, uint32_t slot) {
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
  // add() drops repeated comparisons, so no two texts of one trie end at the same node and no slot
  // is overwritten.
  nodes[n].slot = slot;
}

// Flattens the nodes into arrays in which the edges of node n occupy edge_begin[n] up to
// edge_begin[n + 1]. Nodes with 2, 1, 0 and 0 edges give 0, 2, 3, 3, 3. Node numbers do not
// change, so the child numbers remain valid.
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
  texts.clear();
  texts.shrink_to_fit();
  text_slots.clear();
  text_slots.shrink_to_fit();
}

// The trie of one field's "contains" texts while they are chosen, by byte:
// a node's children form a list through `next_sibling`. About 13 bytes a
// node, so that a text can be measured against the budget before any
// table exists.
struct LiteralIndex::ContainsTrie {
  // The first entry of each vector is the root; UINT32_MAX means no child or no further sibling.
  std::vector<uint32_t> first_child{UINT32_MAX};
  std::vector<uint32_t> next_sibling{UINT32_MAX};
  std::vector<uint8_t> byte{0};
  std::vector<std::pair<uint32_t, uint32_t>> outputs;  // node, slot
  std::array<bool, 256> used{};                        // bytes on some edge
  size_t used_count = 0;

  size_t size() const { return byte.size(); }
  uint32_t child(uint32_t n, uint8_t c) const {
    for (uint32_t k = first_child[n]; k != UINT32_MAX; k = next_sibling[k])
      if (byte[k] == c) return k;
    return UINT32_MAX;
  }
  // The node reached along the longest present prefix of `text`, and its depth.
  std::pair<uint32_t, size_t> walk(std::string_view text) const {
    uint32_t n = 0;
    size_t d = 0;
    for (; d < text.size(); ++d) {
      const uint32_t k = child(n, static_cast<uint8_t>(text[d]));
      if (k == UINT32_MAX) break;
      n = k;
    }
    return {n, d};
  }
  void insert(std::string_view text, uint32_t slot) {
    auto [n, d] = walk(text);
    for (; d < text.size(); ++d) {
      const auto c = static_cast<uint8_t>(text[d]);
      const auto k = uint32_t(byte.size());
      first_child.push_back(UINT32_MAX);
      // The new node becomes the head of its parent's list, so it has to take over the old head
      // before that is replaced below.
      next_sibling.push_back(first_child[n]);
      byte.push_back(c);
      first_child[n] = k;
      if (!used[c]) {
        used[c] = true;
        ++used_count;
      }
      n = k;
    }
    outputs.emplace_back(n, slot);
  }
};

namespace {

// Bytes of the transition table of an automaton of `states` states over the
// bytes in `used` (plus the class of all other bytes).
size_t table_bytes(size_t states, size_t used_bytes) { return states * (used_bytes + 1) * sizeof(uint32_t); }

}  // namespace

// `left_out_` must have its size before the choosers mark slots in it, and the tries may be frozen
// only after choosing, because freeze() drops their texts.
void LiteralIndex::build() {
  left_out_.assign(slot_len_.size(), 0);
  choose_contains();
  choose_tries();
  for (auto& f : fields_) {
    f.prefixes.freeze();
    f.suffixes.freeze();
  }
  slot_of_.clear();
  text_slot_.clear();
}

// All prefix and suffix tries of all fields share one node budget. Shorter texts go first, and the
// stable sort keeps ties in field order, so the same input always leaves out the same texts.
void LiteralIndex::choose_tries() {
  std::vector<std::pair<Trie*, uint32_t>> order;  // trie, text
  for (auto& f : fields_)
    for (Trie* t : {&f.prefixes, &f.suffixes})
      for (uint32_t i = 0; i < t->texts.size(); ++i) order.emplace_back(t, i);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    return a.first->texts[a.second].size() < b.first->texts[b.second].size();
  });
  size_t nodes = 0;
  for (const auto& [t, i] : order) {
    const std::string& text = t->texts[i];
    const size_t more = t->new_nodes(text);
    if (nodes + more > kMaxTrieNodes) {
      left_out_[t->text_slots[i]] = 1;
      // Goes on instead of stopping: a later text is no shorter but may share more nodes and still
      // fit.
      continue;
    }
    t->insert(text, t->text_slots[i]);
    nodes += more;
  }
}

// Chooses under one byte budget for the tables of all fields, shortest text first, and measures
// each text before inserting it. For an empty trie and the text `aba` that is 4 states times 3
// classes times 4 bytes, or 48.
void LiteralIndex::choose_contains() {
  std::array<ContainsTrie, kFieldCount> tries;
  std::vector<std::pair<size_t, uint32_t>> order;  // field, pattern
  for (size_t f = 0; f < kFieldCount; ++f)
    for (uint32_t i = 0; i < fields_[f].contains.patterns.size(); ++i) order.emplace_back(f, i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return fields_[a.first].contains.patterns[a.second].size() < fields_[b.first].contains.patterns[b.second].size();
  });
  size_t total = 0;
  std::array<size_t, kFieldCount> cost{};
  for (const auto& [f, i] : order) {
    const std::string& text = fields_[f].contains.patterns[i];
    const uint32_t slot = fields_[f].contains.pattern_slots[i];
    ContainsTrie& t = tries[f];
    const size_t depth = t.walk(text).second;
    // Works on a copy, since the text may yet be refused. A byte new to the field widens the row
    // of every state, so it can cost far more than the nodes it adds.
    std::array<bool, 256> used = t.used;
    size_t used_count = t.used_count;
    for (size_t d = depth; d < text.size(); ++d) {
      const auto c = static_cast<uint8_t>(text[d]);
      if (!used[c]) {
        used[c] = true;
        ++used_count;
      }
    }
    const size_t after = table_bytes(t.size() + text.size() - depth, used_count);
    // Replaces the field's previous table size with the new one; `cost[f]` is part of `total`, so
    // the subtraction cannot wrap.
    if (total - cost[f] + after > kMaxTableBytes) {
      left_out_[slot] = 1;
      continue;
    }
    t.insert(text, slot);
    total = total - cost[f] + after;
    cost[f] = after;
  }
  for (size_t f = 0; f < kFieldCount; ++f) {
    Automaton& a = fields_[f].contains;
    a.patterns.clear();
    a.patterns.shrink_to_fit();
    a.pattern_slots.clear();
    a.pattern_slots.shrink_to_fit();
    if (!tries[f].outputs.empty()) build_one(a, tries[f]);
  }
}

void LiteralIndex::build_one(Automaton& a, const ContainsTrie& t) {
  // Bytes that occur in some text get a class each, in byte order; all
  // others share 0.
  a.byte_class.fill(0);
  a.classes = 1;
  for (size_t c = 0; c < 256; ++c)
    if (t.used[c]) a.byte_class[c] = uint8_t(a.classes++);
  const size_t states = t.size();
  const size_t classes = a.classes;
  // Number the states breadth-first, so that the shallow states every scan
  // passes through share cache lines.
  std::vector<uint32_t> order{0}, id(states, 0);
  order.reserve(states);
  // `order` is both queue and result: it grows while it is being walked, and a node's place in it
  // becomes its state number.
  for (size_t i = 0; i < order.size(); ++i)
    for (uint32_t k = t.first_child[order[i]]; k != UINT32_MAX; k = t.next_sibling[k]) {
      id[k] = uint32_t(order.size());
      order.push_back(k);
    }
  a.has_out.assign(states, 0);
  a.out_begin.assign(states + 1, 0);
  for (const auto& [node, slot] : t.outputs) {
    a.has_out[id[node]] = 1;
    // Counts one place ahead so that the running sum below yields start offsets: 0, 1 and 2
    // outputs become 0, 0, 1, 3.
    ++a.out_begin[id[node] + 1];
  }
  for (size_t s = 0; s < states; ++s) a.out_begin[s + 1] += a.out_begin[s];
  a.out_slots.assign(t.outputs.size(), 0);
  {
    std::vector<uint32_t> next(a.out_begin.begin(), a.out_begin.end() - 1);
    for (const auto& [node, slot] : t.outputs) a.out_slots[next[id[node]]++] = slot;
  }
  // The one table: first the next state of each (state, class), filled in
  // breadth-first order so that a state's failure target is settled before
  // it, then rewritten in place into the encoded rows.
  a.delta.assign(states * classes, 0);
  a.dict.assign(states, -1);
  std::vector<uint32_t> fail(states, 0);
  for (size_t s = 0; s < states; ++s) {
    const uint32_t node = order[s];
    uint32_t* row = a.delta.data() + s * classes;
    if (s != 0) {
      const uint32_t f = fail[s];
      // Starting from the failure state's row means bytes without an edge already lead where a
      // fallback would, so scanning never follows failure links. The state's own children
      // overwrite their cells afterwards.
      std::copy_n(a.delta.data() + size_t(f) * classes, classes, row);
      // Links to the nearest state on the failure chain that has outputs, or -1, so a scan skips
      // the silent ones between.
      a.dict[s] = a.has_out[f] ? int32_t(f) : a.dict[f];
    }
    for (uint32_t k = t.first_child[node]; k != UINT32_MAX; k = t.next_sibling[k]) {
      const uint32_t cls = a.byte_class[t.byte[k]];
      // The child falls back to wherever its parent's failure state goes on the same byte. With
      // `he` and `she`, the state for `she` falls back to `he`, so both are reported. Children of
      // the root fall back to the root.
      fail[id[k]] = s == 0 ? 0 : a.delta[size_t(fail[s]) * classes + cls];
      row[cls] = id[k];
    }
  }
  for (uint32_t& cell : a.delta) {
    const uint32_t target = cell;
    const bool emits = a.has_out[target] || a.dict[target] >= 0;
    // Stores the row offset instead of the state number, which saves a multiplication per scanned
    // byte, and keeps the emit flag in the lowest bit. With 3 classes, emitting state 2 becomes 2
    // * 3 * 2 + 1 = 13.
    cell = uint32_t(target * classes) << 1 | (emits ? 1u : 0u);
  }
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
    // Visits all texts ending at this byte: the state's own first, then shorter ones along the
    // dictionary links.
    for (int32_t o = a.has_out[size_t(s)] ? s : a.dict[size_t(s)]; o >= 0; o = a.dict[size_t(o)]) {
      for (uint32_t k = a.out_begin[size_t(o)]; k < a.out_begin[size_t(o) + 1]; ++k) {
        const uint32_t slot = a.out_slots[k];
        uint8_t flags = kFound;
        // A match ending at i starts at 0 exactly when its length is i + 1. kWhole needs both
        // conditions in one match: `ab` in `abxab` gets kPrefix and kSuffix from different places
        // but not kWhole.
        const bool prefix = i + 1 == slot_len_[slot];
        const bool suffix = i + 1 == n;
        if (prefix) flags |= kPrefix;
        if (suffix) flags |= kSuffix;
        if (prefix && suffix) flags |= kWhole;
        // Nonzero flags mean the slot is already listed, so it enters `found` once however often
        // it matches.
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
    // No registered text continues with this byte, so nothing longer can match either.
    if (e == last || *e != c) return;
    node = trie.edge_child[size_t(e - trie.edge_byte.data())];
    const uint32_t slot = trie.slot_of[node];
    // This node lies only on the way to longer texts.
    if (slot == UINT32_MAX) continue;
    uint8_t flags = LiteralIndex::kFound | (from_end ? LiteralIndex::kSuffix : LiteralIndex::kPrefix);
    if (d + 1 == n) flags |= LiteralIndex::kPrefix | LiteralIndex::kSuffix | LiteralIndex::kWhole;
    if (hits[slot] == 0) found.push_back(slot);
    hits[slot] |= flags;
  }
}

}  // namespace

void LiteralIndex::scan(const FieldSource& source, std::vector<uint8_t>& hits, std::vector<uint32_t>& found) const {
  // New entries start at zero but existing ones are not cleared. The caller has to reset them
  // between sources, or slots still flagged would be missing from `found`.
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
        // Another comparison on the same text may have flagged this shared slot already, hence the
        // same test as in the scans above.
        if (hits[it->second] == 0) found.push_back(it->second);
        hits[it->second] |= kFound | kPrefix | kSuffix | kWhole;
      }
    }
  }
}

}  // namespace velko::core::detect::sigma
