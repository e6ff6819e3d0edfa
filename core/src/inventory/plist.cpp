/*
 * Wraps libplist nodes in typed, read-only lookups. Plist::parse bounds and parses the bytes, root
 * hands out the first view, and get and at step down from there. Each accessor checks kind first,
 * so a wrong type gives an empty answer.
 */
#include "inventory/plist.h"

#include <utility>

#include <plist/plist.h>

#include "util/text.h"

namespace velko::core::inventory {

std::optional<Plist> Plist::parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlistBytes) return std::nullopt;
  auto list = detect::PropertyList::parse(bytes);
  if (!list.ok()) return std::nullopt;
  return Plist(std::move(*list));
}

PlistValue::Kind PlistValue::kind() const {
  if (node_ == nullptr) return Kind::None;
  switch (plist_get_node_type(static_cast<plist_t>(node_))) {
    case PLIST_BOOLEAN: return Kind::Bool;
    case PLIST_UINT: return Kind::Integer;
    case PLIST_REAL: return Kind::Real;
    case PLIST_STRING: return Kind::String;
    case PLIST_ARRAY: return Kind::Array;
    case PLIST_DICT: return Kind::Dict;
    case PLIST_DATE: return Kind::Date;
    case PLIST_DATA: return Kind::Data;
    case PLIST_UID: return Kind::Uid;
    case PLIST_NONE: return Kind::None;
    default: return Kind::Other;
  }
}

PlistValue PlistValue::get(const char* key) const {
  if (kind() != Kind::Dict) return PlistValue();
  // A missing key gives a null node, which reads as None, so lookups can be chained and checked
  // once at the end.
  return PlistValue(plist_dict_get_item(static_cast<plist_t>(node_), key));
}

std::optional<std::string> PlistValue::as_string() const {
  if (kind() != Kind::String) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(static_cast<plist_t>(node_), &len);
  // A string node without text counts as an empty string, not as a missing value.
  if (p == nullptr) return std::string();
  return util::utf8_lossy(p, static_cast<size_t>(len));
}

std::optional<bool> PlistValue::as_bool() const {
  if (kind() != Kind::Bool) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(static_cast<plist_t>(node_), &v);
  return v != 0;
}

size_t PlistValue::size() const {
  if (kind() != Kind::Array) return 0;
  return plist_array_get_size(static_cast<plist_t>(node_));
}

PlistValue PlistValue::at(size_t i) const {
  // size is 0 for anything but an array, so this one test covers both a wrong kind and an index
  // past the end.
  if (i >= size()) return PlistValue();
  return PlistValue(plist_array_get_item(static_cast<plist_t>(node_), static_cast<uint32_t>(i)));
}

}  // namespace velko::core::inventory
