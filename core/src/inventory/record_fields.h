// The field tables of the inventory records: each record's keys, in the order
// they are written, beside the member each key holds. A table is the one
// statement of its record's key order: the record's writer walks it, and the
// record's key list (for a record given positionally, as a JSON array) is
// taken from it. Only for the inventory's own .cpp files.
//
// How a member is written follows its type: text and numbers always; an
// optional text left out when absent; a list of texts left out when empty;
// a list of records always, each record by its own `write_record`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "util/json.h"

namespace velko::core::inventory::fields {

template <typename R, typename M>
struct Field {
  std::string_view key;
  M R::*member;
};

template <typename R, typename M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member};
}

inline void write_value(util::JsonWriter& w, std::string_view key, const std::string& v) { w.key(key).str(v); }
inline void write_value(util::JsonWriter& w, std::string_view key, const std::optional<std::string>& v) {
  if (v) w.key(key).str(*v);
}
inline void write_value(util::JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  if (!v.empty()) w.key(key).str_array(v);
}
inline void write_value(util::JsonWriter& w, std::string_view key, bool v) { w.key(key).boolean(v); }
inline void write_value(util::JsonWriter& w, std::string_view key, uint64_t v) { w.key(key).u64(v); }
template <typename T>
void write_value(util::JsonWriter& w, std::string_view key, const std::vector<T>& v) {
  w.key(key).begin_array();
  for (const auto& item : v) write_record(w, item);
  w.end_array();
}

// `v` as one object, its keys in the table's order.
template <typename R, typename... M>
void write_object(util::JsonWriter& w, const R& v, const std::tuple<Field<R, M>...>& table) {
  w.begin_object();
  std::apply([&](const auto&... f) { (write_value(w, f.key, v.*f.member), ...); }, table);
  w.end_object();
}

// The table's keys, in its order.
template <typename R, typename... M>
std::vector<std::string_view> keys_of(const std::tuple<Field<R, M>...>& table) {
  return std::apply([](const auto&... f) { return std::vector<std::string_view>{f.key...}; }, table);
}

}  // namespace velko::core::inventory::fields
