/*
 * Turns quarantine entries into JSON text and back without losing path bytes that are not UTF-8.
 * Writing is layered: the seven-key object comes first, and the stored body is that same text with
 * extra keys spliced in before its closing brace. Reading parses the text, picks the array or the
 * object form, and passes each value through a small typed reader. The first reader that fails
 * ends the load with its error, so a partly filled entry is never returned. Nothing here keeps
 * state between calls.
 */
#include "respond/entry.h"

#include <array>

#include <fmt/format.h>

#include "util/hex.h"
#include "util/text.h"

namespace velko::core::respond {
namespace {

using util::Json;

// Indexed by the numeric value of EntryStatus in both directions, so the order here must match the
// enumerators: "restored" at index 1 is EntryStatus::Restored. A new status also needs the loop
// bound in parse_entry_status raised.
constexpr std::string_view kStatusNames[] = {"quarantined", "restored", "deleted"};
// Number of values of the array form of an entry.
constexpr size_t kEntryFields = 7;

using util::to_hex;

// Strict inverse of the lower-case hex that entries are written with: an odd length, an upper-case
// digit or any other character gives nothing. Empty input gives an empty string. Each pair makes
// one byte, so "2f" is 2 * 16 + 15 = 47, the character '/'.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

void write_nine(util::JsonWriter& w, const util::DateTime& t) {
  w.begin_array();
  for (int64_t n : util::to_nine_numbers(t)) w.i64(n);
  w.end_array();
}

Result<util::Uuid> uuid_from(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(std::string text, util::as_str(v));
  auto id = util::Uuid::parse(text);
  if (!id) return Error::json(fmt::format("invalid value: string {:?}, expected a UUID", text));
  return *id;
}

Result<util::DateTime> time_from(const Json& v) {
  if (!v.is_array()) return util::invalid_type(v, "a sequence of 9 integers");
  // The count is checked first because the loop below reads exactly nine positions into a fixed
  // array. Whether the nine integers form a real date is decided afterwards by from_nine_numbers.
  if (v.size() != 9) return Error::json(fmt::format("invalid length {}, expected 9 integers", v.size()));
  std::array<int64_t, 9> n{};
  for (size_t i = 0; i < 9; ++i) {
    VELKO_ASSIGN_OR_RETURN(n[i], util::as_i64(v[i]));
  }
  auto t = util::from_nine_numbers(n);
  if (!t) return Error::json("invalid value: sequence, expected a valid date-time");
  return *t;
}

Result<EntryStatus> status_from(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(std::string text, util::as_str(v));
  auto s = parse_entry_status(text);
  if (!s) return util::unknown_variant(text, {std::begin(kStatusNames), std::end(kStatusNames)});
  return *s;
}

// Null means the value is absent, while a value of another type, such as a number, is an error and
// not treated as absent.
Result<std::optional<std::string>> opt_str_from(const Json& v) {
  if (v.is_null()) return std::optional<std::string>();
  VELKO_ASSIGN_OR_RETURN(std::string s, util::as_str(v));
  return std::optional<std::string>(std::move(s));
}

// The raw bytes behind a lossy path text, when the body carries them.
Result<std::string> raw_path(const util::Fields& f, std::string_view key, std::string text) {
  // The hex form wins when present and is not compared with the text; without it the text is
  // already the exact path.
  const Json* raw = f.find(key);
  if (!raw) return text;
  VELKO_ASSIGN_OR_RETURN(std::string hex, util::as_str(*raw));
  auto bytes = from_hex(hex);
  if (!bytes) return Error::json(fmt::format("invalid value: string {:?}, expected hex bytes", hex));
  return *bytes;
}

// The mode goes out as a plain decimal number, so 0644 is written as 420. Attribute names and
// values are arbitrary bytes, hence hex, and each pair is a two-element array, which keeps their
// order.
void write_attributes(util::JsonWriter& w, const FileAttributes& a) {
  w.begin_object();
  w.key("uid").u64(a.uid);
  w.key("gid").u64(a.gid);
  w.key("mode").u64(a.mode);
  w.key("xattrs").begin_array();
  for (const auto& [name, value] : a.xattrs) {
    w.begin_array();
    w.str(to_hex(name));
    w.str(to_hex(value));
    w.end_array();
  }
  w.end_array();
  w.end_object();
}

Result<std::string> hex_bytes(const Json& v) {
  VELKO_ASSIGN_OR_RETURN(std::string hex, util::as_str(v));
  auto bytes = from_hex(hex);
  if (!bytes) return Error::json(fmt::format("invalid value: string {:?}, expected hex bytes", hex));
  return *bytes;
}

// A missing key and an explicit null both load as no recorded attributes. Once an object is there,
// a bad value inside it fails the whole entry instead of dropping the attributes.
Result<std::optional<FileAttributes>> attributes_from(const util::Fields& f) {
  VELKO_ASSIGN_OR_RETURN(const Json* v, f.lookup("original_attributes"));
  if (!v || v->is_null()) return std::optional<FileAttributes>();
  VELKO_ASSIGN_OR_RETURN(auto a, util::Fields::of(*v, "struct FileAttributes"));
  FileAttributes out;
  VELKO_ASSIGN_OR_RETURN(out.uid, a.u32("uid"));
  VELKO_ASSIGN_OR_RETURN(out.gid, a.u32("gid"));
  VELKO_ASSIGN_OR_RETURN(out.mode, a.u32("mode"));
  // Octal 07777 (4095) covers the nine access bits plus set-user-ID, set-group-ID and sticky. A
  // full st_mode with file type bits, such as 0100644 (33188), is refused.
  if (out.mode > 07777) return Error::json(fmt::format("invalid value: {}, expected permission bits", out.mode));
  VELKO_ASSIGN_OR_RETURN(const Json* list, a.require("xattrs"));
  if (!list->is_array()) return util::invalid_type(*list, "a sequence");
  for (const Json& pair : *list) {
    // The size test guards the two index reads below.
    if (!pair.is_array() || pair.size() != 2) return util::invalid_type(pair, "a name and a value");
    VELKO_ASSIGN_OR_RETURN(std::string name, hex_bytes(pair[0]));
    VELKO_ASSIGN_OR_RETURN(std::string value, hex_bytes(pair[1]));
    out.xattrs.emplace_back(std::move(name), std::move(value));
  }
  return std::optional<FileAttributes>(std::move(out));
}

}  // namespace

std::string_view entry_status_text(EntryStatus s) { return kStatusNames[static_cast<int>(s)]; }

std::optional<EntryStatus> parse_entry_status(std::string_view s) {
  for (int i = 0; i < 3; ++i)
    if (s == kStatusNames[i]) return static_cast<EntryStatus>(i);
  return std::nullopt;
}

void write_entry(util::JsonWriter& w, const Entry& e) {
  w.begin_object();
  w.key("id").str(e.id.to_string());
  w.key("original_path").str(util::utf8_lossy(e.original_path));
  w.key("stored_path").str(util::utf8_lossy(e.stored_path));
  w.key("sha256").opt_str(e.sha256);
  w.key("reason").str(e.reason);
  w.key("quarantined_at");
  write_nine(w, e.quarantined_at);
  w.key("status").str(entry_status_text(e.status));
  w.end_object();
}

std::string entry_to_json(const Entry& e) {
  util::JsonWriter w;
  write_entry(w, e);
  return std::move(w).text();
}

// Each path is tested on its own, so a body can carry raw bytes for one and not the other. For the
// bytes 2f 61 ff the text holds "/a" and U+FFFD, and the extra key holds "2f61ff".
std::string entry_body_json(const Entry& e) {
  std::string text = entry_to_json(e);
  const bool raw_original = !util::is_valid_utf8(e.original_path);
  const bool raw_stored = !util::is_valid_utf8(e.stored_path);
  if (!raw_original && !raw_stored && !e.original_attributes) return text;
  // The object always has its seven keys, so every addition can start with a comma. Hex digits
  // need no JSON escaping, which is why they can be appended directly.
  text.pop_back();  // the closing brace
  if (raw_original) text += ",\"original_path_bytes\":\"" + to_hex(e.original_path) + "\"";
  if (raw_stored) text += ",\"stored_path_bytes\":\"" + to_hex(e.stored_path) + "\"";
  if (e.original_attributes) {
    util::JsonWriter w;
    write_attributes(w, *e.original_attributes);
    text += ",\"original_attributes\":" + std::move(w).text();
  }
  text += "}";
  return text;
}

Result<Entry> entry_from_json(std::string_view text) {
  VELKO_ASSIGN_OR_RETURN(Json v, util::parse_strict(text));
  return entry_from_value(v);
}

Result<Entry> entry_from_value(const Json& v) {
  Entry e;
  if (v.is_array()) {
    // Must come before the positional reads below. This form has no place for raw path bytes or
    // attributes, so its paths are taken as the text gives them.
    if (v.size() != kEntryFields)
      return Error::json(fmt::format("invalid length {}, expected struct Entry with 7 elements", v.size()));
    VELKO_ASSIGN_OR_RETURN(e.id, uuid_from(v[0]));
    VELKO_ASSIGN_OR_RETURN(e.original_path, util::as_str(v[1]));
    VELKO_ASSIGN_OR_RETURN(e.stored_path, util::as_str(v[2]));
    VELKO_ASSIGN_OR_RETURN(e.sha256, opt_str_from(v[3]));
    VELKO_ASSIGN_OR_RETURN(e.reason, util::as_str(v[4]));
    VELKO_ASSIGN_OR_RETURN(e.quarantined_at, time_from(v[5]));
    VELKO_ASSIGN_OR_RETURN(e.status, status_from(v[6]));
    return e;
  }
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct Entry"));
  VELKO_ASSIGN_OR_RETURN(const Json* id, f.require("id"));
  VELKO_ASSIGN_OR_RETURN(e.id, uuid_from(*id));
  // Both texts are read even when raw bytes follow, and are held in locals until raw_path decides
  // which form becomes the entry's path.
  VELKO_ASSIGN_OR_RETURN(std::string original, f.str("original_path"));
  VELKO_ASSIGN_OR_RETURN(std::string stored, f.str("stored_path"));
  VELKO_ASSIGN_OR_RETURN(e.sha256, f.opt_str("sha256"));
  VELKO_ASSIGN_OR_RETURN(e.reason, f.str("reason"));
  VELKO_ASSIGN_OR_RETURN(const Json* at, f.require("quarantined_at"));
  VELKO_ASSIGN_OR_RETURN(e.quarantined_at, time_from(*at));
  VELKO_ASSIGN_OR_RETURN(const Json* status, f.require("status"));
  VELKO_ASSIGN_OR_RETURN(e.status, status_from(*status));
  VELKO_ASSIGN_OR_RETURN(e.original_path, raw_path(f, "original_path_bytes", std::move(original)));
  VELKO_ASSIGN_OR_RETURN(e.stored_path, raw_path(f, "stored_path_bytes", std::move(stored)));
  VELKO_ASSIGN_OR_RETURN(e.original_attributes, attributes_from(f));
  return e;
}

}  // namespace velko::core::respond
