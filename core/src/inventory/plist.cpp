#include "inventory/plist.h"

#include <utility>
#include <vector>

#include <plist/plist.h>

#include "util/text.h"

namespace velko::core::inventory {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kTrailerBytes = 32;

uint64_t read_be(std::string_view bytes, size_t off, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes[off + i]);
  return v;
}

}  // namespace

bool binary_plist_within_bounds(std::string_view bytes) {
  if (bytes.size() < kBinaryMagic.size() + kTrailerBytes) return false;
  const size_t trailer = bytes.size() - kTrailerBytes;
  const size_t offset_size = static_cast<uint8_t>(bytes[trailer + 6]);
  const size_t ref_size = static_cast<uint8_t>(bytes[trailer + 7]);
  const uint64_t count = read_be(bytes, trailer + 8, 8);
  const uint64_t top = read_be(bytes, trailer + 16, 8);
  const uint64_t table = read_be(bytes, trailer + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return false;
  if (count == 0 || top >= count || table >= trailer) return false;
  if (count > (trailer - table) / offset_size) return false;

  auto object_offset = [&](uint64_t index) { return read_be(bytes, table + index * offset_size, offset_size); };
  // Children of object `index` as (first ref position, number of refs); a
  // leaf has none. False when the object's header runs past the data.
  auto children = [&](uint64_t index, size_t& first, uint64_t& n) -> bool {
    const uint64_t off = object_offset(index);
    if (off < kBinaryMagic.size() || off >= table) return false;
    const uint8_t marker = static_cast<uint8_t>(bytes[off]);
    const uint8_t type = marker >> 4;
    n = 0;
    first = 0;
    if (type != 0xA && type != 0xB && type != 0xC && type != 0xD) return true;
    uint64_t len = marker & 0x0F;
    size_t pos = off + 1;
    if (len == 0x0F) {
      if (pos >= table) return false;
      const uint8_t int_marker = static_cast<uint8_t>(bytes[pos]);
      if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return false;
      const size_t width = size_t{1} << (int_marker & 0x0F);
      if (pos + 1 + width > table) return false;
      len = read_be(bytes, pos + 1, width);
      pos += 1 + width;
    }
    const uint64_t refs = type == 0xD ? len * 2 : len;
    if (len > table || refs > (table - pos) / ref_size) return false;
    first = pos;
    n = refs;
    return true;
  };

  struct Frame {
    size_t first;
    uint64_t n;
    uint64_t next;
  };
  std::vector<Frame> stack;
  size_t visits = 1;
  size_t first = 0;
  uint64_t n = 0;
  if (!children(top, first, n)) return false;
  if (n > 0) stack.push_back({first, n, 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.n) {
      stack.pop_back();
      continue;
    }
    const uint64_t child = read_be(bytes, f.first + f.next * ref_size, ref_size);
    ++f.next;
    if (child >= count || ++visits > kMaxPlistVisits) return false;
    if (!children(child, first, n)) return false;
    if (n > 0) {
      if (stack.size() + 1 > kMaxPlistDepth) return false;  // also ends reference cycles
      stack.push_back({first, n, 0});
    }
  }
  return true;
}

bool xml_plist_within_bounds(std::string_view bytes) {
  size_t depth = 0;
  size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    size_t p = bytes.find(end, i);
    if (p == std::string_view::npos) return false;
    i = p + end.size();
    return true;
  };
  while (i < bytes.size()) {
    if (bytes[i] != '<') {
      ++i;
      continue;
    }
    std::string_view rest = bytes.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      if (!skip_past("-->")) return false;
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      if (!skip_past("]]>")) return false;
    } else if (rest.substr(0, 2) == "<?") {
      if (!skip_past("?>")) return false;
    } else if (rest.substr(0, 2) == "<!") {
      if (!skip_past(">")) return false;
    } else {
      // An element tag: find its end outside quoted attribute values.
      const bool closing = rest.size() > 1 && rest[1] == '/';
      char quote = 0;
      size_t j = i + 1;
      for (; j < bytes.size(); ++j) {
        char c = bytes[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= bytes.size()) return false;
      const bool self_closing = bytes[j - 1] == '/';
      if (closing) {
        if (depth > 0) --depth;
      } else if (!self_closing) {
        if (++depth > kMaxPlistDepth + 2) return false;  // plus <plist> and a leaf element
      }
      i = j + 1;
    }
  }
  return true;
}

std::optional<Plist> Plist::parse(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPlistBytes) return std::nullopt;
  const bool binary = bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic;
  if (binary ? !binary_plist_within_bounds(bytes) : !xml_plist_within_bounds(bytes)) return std::nullopt;
  plist_t node = nullptr;
  plist_from_memory(bytes.data(), static_cast<uint32_t>(bytes.size()), &node);
  if (node == nullptr) return std::nullopt;
  return Plist(node);
}

Plist::Plist(Plist&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}

Plist& Plist::operator=(Plist&& other) noexcept {
  if (this != &other) {
    if (node_) plist_free(static_cast<plist_t>(node_));
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

Plist::~Plist() {
  if (node_) plist_free(static_cast<plist_t>(node_));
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
  return PlistValue(plist_dict_get_item(static_cast<plist_t>(node_), key));
}

std::optional<std::string> PlistValue::as_string() const {
  if (kind() != Kind::String) return std::nullopt;
  uint64_t len = 0;
  const char* p = plist_get_string_ptr(static_cast<plist_t>(node_), &len);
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
  if (i >= size()) return PlistValue();
  return PlistValue(plist_array_get_item(static_cast<plist_t>(node_), static_cast<uint32_t>(i)));
}

}  // namespace velko::core::inventory
