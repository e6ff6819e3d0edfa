// Bounded reading of property lists (XML and binary forms) from outside.
//
// Files are opened without following a final symbolic link and without
// blocking (a FIFO or device must not stall the caller), must be regular
// files after opening, and are read only up to a byte bound. The parser
// refuses, before the property-list library sees them, binary lists whose
// offsets or references leave the file, whose object graph has a cycle or
// expands to more than `kMaxPropertyListNodes` nodes or
// `kMaxPropertyListPayloadBytes` bytes of strings and data (the library
// copies a shared object for every reference), and lists of either form
// nested deeper than `kMaxPropertyListDepth` (the library recurses per level
// and would exhaust the stack). This is the one reader of property lists
// from outside; the inventories view its trees through their own small value
// type.
//
// Errors are values: Io errors for files, Content errors for malformed lists.
// A `PropertyList` owns its tree; `PlistNode` views into it and lives no
// longer than the list. Parsing has no shared state; distinct objects may be
// used on distinct threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace velko::core::detect {

// Largest property list read from a file (launch items are a few KiB).
inline constexpr size_t kMaxPropertyListBytes = size_t{1} << 20;
// Deepest nesting of arrays and dictionaries accepted. Real property lists
// nest a handful of levels; the bound keeps the library's recursion far from
// the smallest thread stacks.
inline constexpr size_t kMaxPropertyListDepth = 64;
// Nodes a binary list may expand to, shared objects counted once for every
// reference to them (about 100 bytes of memory each once parsed).
inline constexpr uint64_t kMaxPropertyListNodes = uint64_t{1} << 18;
// Bytes of string and data payload a binary list may expand to, counted the
// same way: a large string shared by many references is copied for each.
inline constexpr uint64_t kMaxPropertyListPayloadBytes = uint64_t{16} << 20;

// Reads at most `max_bytes` of the regular file at `path` (no final symlink
// followed, opened non-blocking). A file that holds more fails without its
// content being read past the bound.
Result<std::string> read_regular_file_bounded(const std::string& path, size_t max_bytes);

// A non-owning view of one node of a `PropertyList`.
class PlistNode {
 public:
  bool is_dict() const;
  bool is_array() const;
  // The value of `key` in a dictionary; nothing for a missing key or when
  // this node is no dictionary.
  std::optional<PlistNode> get(const std::string& key) const;
  // The text of a string node (bytes as stored); nothing for other types.
  std::optional<std::string> string() const;
  // The value of a boolean node; nothing for other types.
  std::optional<bool> boolean() const;
  // Number of elements of an array (0 for other types).
  size_t size() const;
  // Element `i` of an array; nothing out of range or for other types.
  std::optional<PlistNode> at(size_t i) const;

 private:
  friend class PropertyList;
  explicit PlistNode(void* node) : node_(node) {}
  void* node_;
};

class PropertyList {
 public:
  // Parses XML or binary bytes (chosen by the "bplist00" header).
  static Result<PropertyList> parse(std::string_view bytes);
  // `read_regular_file_bounded` with `kMaxPropertyListBytes`, then `parse`.
  static Result<PropertyList> read_file(const std::string& path);

  PlistNode root() const { return PlistNode(root_.get()); }
  // The library's root node, for other views over the same tree; owned by
  // this list.
  void* root_handle() const;

 private:
  struct Free {
    void operator()(void* p) const;
  };
  explicit PropertyList(void* root) : root_(root) {}
  std::unique_ptr<void, Free> root_;
};

// The structural check that `parse` applies to binary lists, exposed for
// tests: offsets and references inside the file, no cycles, nesting and
// expanded-size bounds.
Status check_binary_plist(std::string_view bytes, size_t max_depth);
// The nesting check of `parse` for XML lists (every element counts;
// comments, CDATA, processing instructions and quoted attribute values
// skipped; unterminated markup refused).
Status check_xml_plist_depth(std::string_view bytes, size_t max_depth);

}  // namespace velko::core::detect
