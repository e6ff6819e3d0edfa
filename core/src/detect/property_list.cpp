#include "detect/property_list.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/unique_fd.h"

namespace velko::core::detect {

namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kTrailerSize = 32;
constexpr size_t kReadChunk = 8 * 1024;

Error malformed(std::string_view why) { return Error::content("property list: " + std::string(why)); }

uint64_t read_be(std::string_view b, size_t pos, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(b[pos + i]);
  return v;
}

// The references held by one container object of a binary list.
struct Refs {
  size_t pos = 0;    // first reference byte
  uint64_t count = 0;
};

// The element count of the object at `off` (its marker's low nibble, or
// the integer after the marker when that nibble is 0xF) and where the
// object's contents start.
struct Counted {
  uint64_t count = 0;
  uint64_t pos = 0;
};

Result<Counted> object_count(std::string_view b, uint64_t off, uint64_t table_off) {
  uint64_t count = static_cast<uint8_t>(b[off]) & 0x0F;
  uint64_t pos = off + 1;
  if (count == 0x0F) {
    if (pos >= table_off) return malformed("truncated object");
    uint8_t int_marker = static_cast<uint8_t>(b[pos]);
    if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return malformed("bad object length");
    size_t n = size_t{1} << (int_marker & 0x0F);
    if (pos + 1 + n > table_off) return malformed("truncated object");
    count = read_be(b, pos + 1, n);
    pos += 1 + n;
  }
  return Counted{count, pos};
}

// Reads the container header at `off`; nothing for a non-container object.
Result<std::optional<Refs>> container_refs(std::string_view b, uint64_t off, uint64_t table_off, size_t ref_size) {
  uint8_t type = static_cast<uint8_t>(b[off]) >> 4;
  if (type != 0xA && type != 0xC && type != 0xD) return std::optional<Refs>();
  VELKO_ASSIGN_OR_RETURN(const Counted c, object_count(b, off, table_off));
  uint64_t refs = type == 0xD ? c.count * 2 : c.count;
  if (c.count > table_off || refs > (table_off - c.pos) / ref_size) return malformed("object runs past its data");
  return std::optional<Refs>(Refs{static_cast<size_t>(c.pos), refs});
}

// Payload bytes of the leaf object at `off`: the length of a data or string
// object (UTF-16 strings count two bytes a unit), 0 for every other type.
Result<uint64_t> leaf_bytes(std::string_view b, uint64_t off, uint64_t table_off) {
  uint8_t type = static_cast<uint8_t>(b[off]) >> 4;
  if (type != 0x4 && type != 0x5 && type != 0x6) return uint64_t{0};
  VELKO_ASSIGN_OR_RETURN(const Counted c, object_count(b, off, table_off));
  uint64_t bytes = type == 0x6 ? c.count * 2 : c.count;
  if (c.count > table_off || bytes > table_off - c.pos) return malformed("object runs past its data");
  return bytes;
}

}  // namespace

Result<std::string> read_regular_file_bounded(const std::string& path, size_t max_bytes) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (raw < 0) return Error::io_errno("open " + path, errno);
  util::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return Error::io(path + ": not a regular file");
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Error::io(path + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[kReadChunk];
  for (;;) {
    // One byte past the bound tells a file that grew after fstat.
    size_t want = std::min(sizeof buf, max_bytes + 1 - out.size());
    ssize_t n = ::read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max_bytes) return Error::io(path + ": larger than " + std::to_string(max_bytes) + " bytes");
  }
  return out;
}

Status check_binary_plist(std::string_view b, size_t max_depth) {
  if (b.size() < kBinaryMagic.size() + kTrailerSize) return malformed("truncated binary list");
  size_t t = b.size() - kTrailerSize;
  size_t offset_size = static_cast<uint8_t>(b[t + 6]);
  size_t ref_size = static_cast<uint8_t>(b[t + 7]);
  uint64_t num_objects = read_be(b, t + 8, 8);
  uint64_t root = read_be(b, t + 16, 8);
  uint64_t table_off = read_be(b, t + 24, 8);
  if (offset_size < 1 || offset_size > 8 || ref_size < 1 || ref_size > 8) return malformed("bad trailer sizes");
  if (num_objects == 0 || root >= num_objects) return malformed("bad root object");
  if (table_off < kBinaryMagic.size() || table_off > t) return malformed("offset table outside the data");
  if (num_objects > (t - table_off) / offset_size) return malformed("offset table outside the data");

  auto offset_of = [&](uint64_t obj) { return read_be(b, static_cast<size_t>(table_off + obj * offset_size), offset_size); };
  for (uint64_t i = 0; i < num_objects; ++i) {
    uint64_t off = offset_of(i);
    if (off < kBinaryMagic.size() || off >= table_off) return malformed("object offset outside the data");
  }

  // Iterative depth-first walk over the container graph: gray objects are on
  // the current path (a cycle when met again), black ones have a known height
  // and a known tree size. The library builds a fresh node for every
  // reference, so an object shared by many containers costs its whole tree
  // each time: the tree sizes are summed over references and bounded.
  enum : uint8_t { kWhite = 0, kGray = 1, kBlack = 2 };
  std::vector<uint8_t> color(static_cast<size_t>(num_objects), kWhite);
  std::vector<uint32_t> height(static_cast<size_t>(num_objects), 0);
  std::vector<uint64_t> nodes(static_cast<size_t>(num_objects), 0);
  std::vector<uint64_t> payload(static_cast<size_t>(num_objects), 0);
  struct Frame {
    uint64_t obj;
    Refs refs;
    uint64_t next;
    uint64_t nodes;    // the container and its children's trees so far
    uint64_t payload;  // string and data bytes of those trees
  };
  std::vector<Frame> stack;
  // Adds a finished child (height, tree size, payload) to the container on top.
  auto add_to_parent = [&](uint32_t child_height, uint64_t child_nodes, uint64_t child_payload) -> Status {
    if (stack.empty()) return ok_status();
    Frame& parent = stack.back();
    uint32_t& h = height[parent.obj];
    h = std::max(h, child_height + 1);
    parent.nodes += child_nodes;  // both at most the bound: no overflow
    if (parent.nodes > kMaxPropertyListNodes) return malformed("too many objects");
    parent.payload += child_payload;  // likewise
    if (parent.payload > kMaxPropertyListPayloadBytes) return malformed("expands to too much data");
    return ok_status();
  };
  auto enter = [&](uint64_t obj) -> Status {
    if (color[obj] == kGray) return malformed("object graph has a cycle");
    if (color[obj] == kBlack) {
      if (stack.size() + height[obj] > max_depth) return malformed("nested too deeply");
      return add_to_parent(height[obj], nodes[obj], payload[obj]);
    }
    auto refs = container_refs(b, offset_of(obj), table_off, ref_size);
    if (!refs.ok()) return refs.error();
    if (!refs->has_value()) {
      auto bytes = leaf_bytes(b, offset_of(obj), table_off);
      if (!bytes.ok()) return bytes.error();
      color[obj] = kBlack;
      height[obj] = 0;
      nodes[obj] = 1;
      payload[obj] = *bytes;
      return add_to_parent(0, 1, *bytes);
    }
    if (stack.size() + 1 > max_depth) return malformed("nested too deeply");
    color[obj] = kGray;
    height[obj] = 1;  // the container itself
    stack.push_back(Frame{obj, **refs, 0, 1, 0});
    return ok_status();
  };
  VELKO_TRY(enter(root));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.refs.count) {
      uint64_t done = f.obj;
      color[done] = kBlack;
      nodes[done] = f.nodes;
      payload[done] = f.payload;
      stack.pop_back();
      VELKO_TRY(add_to_parent(height[done], nodes[done], payload[done]));
      continue;
    }
    uint64_t ref = read_be(b, f.refs.pos + static_cast<size_t>(f.next) * ref_size, ref_size);
    f.next += 1;
    if (ref >= num_objects) return malformed("reference to a missing object");
    VELKO_TRY(enter(ref));
  }
  return ok_status();
}

Status check_xml_plist_depth(std::string_view b, size_t max_depth) {
  // Every element counts, whatever its name: the library recurses per
  // element. Comments, CDATA sections, processing instructions and
  // declarations are skipped, and a tag ends at the first ">" outside quoted
  // attribute values, so no markup hides a level. Unterminated markup is
  // refused here rather than handed on.
  size_t depth = 0;
  size_t i = 0;
  auto skip_past = [&](std::string_view end) {
    size_t p = b.find(end, i);
    if (p == std::string_view::npos) return false;
    i = p + end.size();
    return true;
  };
  while ((i = b.find('<', i)) != std::string_view::npos) {
    std::string_view rest = b.substr(i);
    if (rest.starts_with("<!--")) {
      if (!skip_past("-->")) return malformed("unterminated comment");
    } else if (rest.starts_with("<![CDATA[")) {
      if (!skip_past("]]>")) return malformed("unterminated CDATA section");
    } else if (rest.starts_with("<?")) {
      if (!skip_past("?>")) return malformed("unterminated processing instruction");
    } else if (rest.starts_with("<!")) {
      if (!skip_past(">")) return malformed("unterminated declaration");
    } else {
      const bool closing = rest.size() > 1 && rest[1] == '/';
      char quote = 0;
      size_t j = i + 1;
      for (; j < b.size(); ++j) {
        char c = b[j];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      if (j >= b.size()) return malformed("unterminated tag");
      const bool self_closing = b[j - 1] == '/';
      if (closing) {
        if (depth > 0) --depth;
      } else if (!self_closing) {
        // The bound counts containers; <plist> and a leaf element come on top.
        if (++depth > max_depth + 2) return malformed("nested too deeply");
      }
      i = j + 1;
    }
  }
  return ok_status();
}

void PropertyList::Free::operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }

Result<PropertyList> PropertyList::parse(std::string_view bytes) {
  if (bytes.empty()) return malformed("empty");
  if (bytes.size() > UINT32_MAX) return malformed("too large");
  bool binary = bytes.starts_with(kBinaryMagic);
  if (binary) {
    VELKO_TRY(check_binary_plist(bytes, kMaxPropertyListDepth));
  } else {
    VELKO_TRY(check_xml_plist_depth(bytes, kMaxPropertyListDepth));
  }
  plist_t root = nullptr;
  if (binary) {
    plist_from_bin(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  } else {
    plist_from_xml(bytes.data(), static_cast<uint32_t>(bytes.size()), &root);
  }
  if (root == nullptr) return malformed(binary ? "not a valid binary property list" : "not a valid XML property list");
  return PropertyList(root);
}

void* PropertyList::root_handle() const { return root_.get(); }

Result<PropertyList> PropertyList::read_file(const std::string& path) {
  VELKO_ASSIGN_OR_RETURN(std::string bytes, read_regular_file_bounded(path, kMaxPropertyListBytes));
  return parse(bytes);
}

bool PlistNode::is_dict() const { return plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_DICT; }
bool PlistNode::is_array() const { return plist_get_node_type(static_cast<plist_t>(node_)) == PLIST_ARRAY; }

std::optional<PlistNode> PlistNode::get(const std::string& key) const {
  if (!is_dict()) return std::nullopt;
  plist_t item = plist_dict_get_item(static_cast<plist_t>(node_), key.c_str());
  if (item == nullptr) return std::nullopt;
  return PlistNode(item);
}

std::optional<std::string> PlistNode::string() const {
  if (plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_STRING) return std::nullopt;
  char* val = nullptr;
  plist_get_string_val(static_cast<plist_t>(node_), &val);
  if (val == nullptr) return std::string();
  std::string out(val);
  free(val);  // allocated by the library with malloc
  return out;
}

std::optional<bool> PlistNode::boolean() const {
  if (plist_get_node_type(static_cast<plist_t>(node_)) != PLIST_BOOLEAN) return std::nullopt;
  uint8_t v = 0;
  plist_get_bool_val(static_cast<plist_t>(node_), &v);
  return v != 0;
}

size_t PlistNode::size() const { return is_array() ? plist_array_get_size(static_cast<plist_t>(node_)) : 0; }

std::optional<PlistNode> PlistNode::at(size_t i) const {
  if (i >= size()) return std::nullopt;
  plist_t item = plist_array_get_item(static_cast<plist_t>(node_), static_cast<uint32_t>(i));
  if (item == nullptr) return std::nullopt;
  return PlistNode(item);
}

}  // namespace velko::core::detect
