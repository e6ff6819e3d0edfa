#include "inventory/json_file.h"

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/text.h"

namespace velko::core::inventory {

namespace {

using util::Json;
using Members = std::vector<std::pair<const std::string, Json>>;

// Builds the value through the SAX interface, with the members nlohmann's
// own builder gives (a key given twice keeps its first place and its last
// value). That builder finds each key by a scan of the members before it, so
// an object of n keys costs n²/2 comparisons: a 16 MiB assistant file of
// short keys held the inventory scan for hours. Here an object past a few
// keys gets a hash index of them, so reading stays linear in the text.
//
// Containers are held by pointer while they are open: a member's value
// never moves while it is being filled, because members are added to an
// object (or elements to an array) only after its open child has closed.
class LinearDomSax {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    auto& members = static_cast<Members&>(f.container->get_ref<Json::object_t&>());
    if (auto at = find(f, members, k)) {
      f.slot = &members[*at].second;
      return true;
    }
    if (f.index) f.index->emplace(k, members.size());
    members.emplace_back(std::move(k), Json());
    f.slot = &members.back().second;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  Json root;

 private:
  // Objects up to this many keys are searched by a scan, which is cheaper
  // than hashing for the small objects that most files hold.
  static constexpr size_t kScanLimit = 16;

  struct Frame {
    Json* container = nullptr;
    Json* slot = nullptr;  // an object's member whose value comes next
    std::unique_ptr<std::unordered_map<std::string, size_t>> index;
  };

  static std::optional<size_t> find(Frame& f, const Members& members, const std::string& k) {
    if (!f.index && members.size() < kScanLimit) {
      for (size_t i = 0; i < members.size(); ++i)
        if (members[i].first == k) return i;
      return std::nullopt;
    }
    if (!f.index) {
      f.index = std::make_unique<std::unordered_map<std::string, size_t>>();
      for (size_t i = 0; i < members.size(); ++i) f.index->emplace(members[i].first, i);
    }
    auto it = f.index->find(k);
    if (it == f.index->end()) return std::nullopt;
    return it->second;
  }

  Json* place(Json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    if (f.container->is_object()) {
      *f.slot = std::move(v);
      return f.slot;
    }
    f.container->push_back(std::move(v));
    return &f.container->back();
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    Json* placed = place(std::move(container));
    frames_.push_back(Frame{placed, nullptr, nullptr});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  std::vector<Frame> frames_;
};

}  // namespace

std::optional<util::Json> parse_json_text(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  // The SAX parser does not recurse, and neither do the value's destructor
  // and this builder, so deep nesting costs memory bounded by the file size,
  // not stack.
  LinearDomSax sax;
  if (!Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, /*strict=*/true,
                       /*ignore_comments=*/false)) {
    return std::nullopt;
  }
  return std::move(sax.root);
}

std::optional<util::Json> read_json_in(const Tree& tree, std::string_view rel, size_t max_bytes) {
  auto text = tree.read(rel, max_bytes);
  if (!text) return std::nullopt;
  return parse_json_text(*text);
}

}  // namespace velko::core::inventory
