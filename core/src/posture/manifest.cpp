/*
 * Turns CIS manifest JSON into a `Manifest` in two passes. A SAX handler first builds a JSON tree
 * and applies the repeated-key rules there, because a finished tree no longer shows that a key
 * came twice. `read_record` and the typed readers then walk that tree and convert it field by
 * field, stopping at the first error. `load` puts a size-bounded file read and a UTF-8 check in
 * front of `parse`, and `parse` ends by refusing an empty rule list.
 */
#include "posture/manifest.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace velko::core::posture {

namespace {

using util::Json;

constexpr size_t kMaxDepth = 64;  // the format nests three levels; room for ignored extras

// Where a JSON container sits in the manifest decides how repeated keys are
// read: a known field of a record given twice is an error, a profile name
// given twice keeps the later profile, and keys of ignored values are not
// looked at.
enum class Role { Manifest, ProfileMap, RuleList, Rule, Profile, Other };

// These names must stay in step with the name lists given to `read_record`: a field missing here
// would silently take its later value when repeated.
bool is_known_field(Role role, std::string_view key) {
  switch (role) {
    case Role::Manifest:
      return key == "benchmark" || key == "version" || key == "profiles" || key == "rules";
    case Role::Rule: return key == "id" || key == "title" || key == "script" || key == "level";
    case Role::Profile: return key == "desc" || key == "apply";
    default: return false;
  }
}

// Keeps one frame per open container, innermost last. A frame's `node` points into the tree, and
// stays valid because a container gains its next element only after the child opened in it has
// closed, so no vector that holds an open node grows. A handler that returns false stops the
// parser.
class ManifestSax {
 public:
  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  // The parser's handler interface requires this method; JSON text has no binary values, so
  // parsing text does not reach it.
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Keys are recorded for ignored objects too, because `place` appends without a lookup and must
  // know in every object whether the key is new.
  bool key(std::string& k) {
    Frame& f = stack_.back();
    bool repeated = !f.keys.insert(k).second;
    if (repeated && is_known_field(f.role, k)) return fail(fmt::format("duplicate field `{}`", k));
    f.key = k;
    f.repeated = repeated;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The library's bracketed tag is cut off, so the message starts at its "parse error at line
    // ..." part.
    std::string what = ex.what();
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..."
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return fail(what);
  }

  Json root;
  std::string error;

 private:
  struct Frame {
    Json* node;
    Role role;
    std::set<std::string> keys;  // every key of this object so far
    std::string key;             // the key whose value comes next
    bool repeated = false;       // that key was seen before in this object
    size_t index = 0;            // elements placed so far (arrays)
  };

  // The first message wins; a later failure cannot overwrite the cause.
  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }

  // Must run before `place`, which moves the key out of the frame and advances the index. In a
  // manifest written as an array, the index counts the elements already placed, so 2 means the
  // third value, the profiles, and 3 the fourth, the rules.
  Role child_role(const Frame& f) const {
    bool object = f.node->is_object();
    switch (f.role) {
      case Role::Manifest:
        if (object) {
          if (f.key == "profiles") return Role::ProfileMap;
          if (f.key == "rules") return Role::RuleList;
          return Role::Other;
        }
        if (f.index == 2) return Role::ProfileMap;
        if (f.index == 3) return Role::RuleList;
        return Role::Other;
      case Role::ProfileMap: return object ? Role::Profile : Role::Other;
      // An object where the rule list belongs gets no field checks here; `read_rules` rejects it
      // later by its type.
      case Role::RuleList: return object ? Role::Other : Role::Rule;
      default: return Role::Other;
    }
  }

  // Stores the value in the innermost open container, or as the root, and returns its final
  // address so that `open` can point a new frame at it.
  Json* place(Json&& v) {
    if (stack_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = stack_.back();
    Json& parent = *f.node;
    ++f.index;
    if (parent.is_object()) {
      if (f.repeated) {
        Json& slot = parent[f.key];  // a later member replaces the earlier one
        slot = std::move(v);
        return &slot;
      }
      // The key is new (checked in key()), so append without the ordered
      // map's linear lookup.
      auto& vec = static_cast<std::vector<std::pair<const std::string, Json>>&>(parent.get_ref<Json::object_t&>());
      vec.emplace_back(std::move(f.key), std::move(v));
      return &vec.back().second;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool put(Json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Json&& container) {
    // Up to 64 containers can be open at once; opening the 65th fails.
    if (stack_.size() >= kMaxDepth) return fail("recursion limit exceeded");
    Role role = stack_.empty() ? Role::Manifest : child_role(stack_.back());
    Json* node = place(std::move(container));
    stack_.push_back(Frame{node, role, {}, {}, false, 0});
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
};

// ---- typed reading, with the texts of a serde-style reader ----

Error invalid_length(size_t got, std::string_view expected) {
  return Error::json(fmt::format("invalid length {}, expected {}", got, expected));
}

// Reads one record written as an object (fields by name, any order, unknown
// keys ignored) or as an array (fields by position). `read_field(i, value)`
// converts field i of `names`.
template <typename ReadField>
Status read_record(const Json& v, std::string_view struct_name, const std::vector<std::string_view>& names,
                   ReadField&& read_field) {
  // Fields are converted in document order, so a value of the wrong type is reported before a
  // missing field, and missing fields are reported in the order of `names`. A known key cannot
  // appear twice here, because the handler has already refused it.
  if (v.is_object()) {
    std::vector<bool> seen(names.size(), false);
    for (const auto& [k, value] : v.items()) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (k == names[i]) {
          VELKO_TRY(read_field(i, value));
          seen[i] = true;
        }
      }
    }
    for (size_t i = 0; i < names.size(); ++i)
      if (!seen[i]) return util::missing_field(names[i]);
    return ok_status();
  }
  if (v.is_array()) {
    // For example, a rule given as two strings fails at i = 2 with "invalid length 2, expected
    // struct Rule with 4 elements". With five strings the first four are converted, then the
    // surplus one is the error.
    std::string expected = fmt::format("{} with {} elements", struct_name, names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      if (i >= v.size()) return invalid_length(i, expected);
      VELKO_TRY(read_field(i, v[i]));
    }
    if (v.size() > names.size()) return Error::json("trailing characters");
    return ok_status();
  }
  return util::invalid_type(v, struct_name);
}

Result<std::vector<std::string>> read_str_list(const Json& v) {
  if (!v.is_array()) return util::invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    VELKO_ASSIGN_OR_RETURN(auto s, util::as_str(e));
    out.push_back(std::move(s));
  }
  return out;
}

Result<Rule> read_rule(const Json& v) {
  Rule r;
  // The slots follow the order of the field names passed below, so index i selects the member for
  // name i.
  std::string* slots[] = {&r.id, &r.title, &r.script, &r.level};
  VELKO_TRY(read_record(v, "struct Rule", {"id", "title", "script", "level"}, [&](size_t i, const Json& f) -> Status {
    VELKO_ASSIGN_OR_RETURN(*slots[i], util::as_str(f));
    return ok_status();
  }));
  return r;
}

Result<Profile> read_profile(const Json& v) {
  Profile p;
  VELKO_TRY(read_record(v, "struct Profile", {"desc", "apply"}, [&](size_t i, const Json& f) -> Status {
    if (i == 0) {
      VELKO_ASSIGN_OR_RETURN(p.desc, util::as_str(f));
    } else {
      VELKO_ASSIGN_OR_RETURN(p.apply, read_str_list(f));
    }
    return ok_status();
  }));
  return p;
}

// The tree holds only the later value of a repeated profile name, so the types inside the earlier
// one are not checked.
Result<std::map<std::string, Profile>> read_profiles(const Json& v) {
  if (!v.is_object()) return util::invalid_type(v, "a map");
  std::map<std::string, Profile> out;
  for (const auto& [name, value] : v.items()) {
    VELKO_ASSIGN_OR_RETURN(auto p, read_profile(value));
    out[name] = std::move(p);
  }
  return out;
}

Result<std::vector<Rule>> read_rules(const Json& v) {
  if (!v.is_array()) return util::invalid_type(v, "a sequence");
  std::vector<Rule> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    VELKO_ASSIGN_OR_RETURN(auto r, read_rule(e));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

Result<Manifest> Manifest::parse(std::string_view text) {
  ManifestSax sax;
  // The last two arguments make the parser consume the whole text, so anything but white space
  // after the value is an error, and make comments an error as well.
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return Error::json(sax.error.empty() ? std::string("invalid JSON") : sax.error);

  Manifest m;
  VELKO_TRY(read_record(sax.root, "struct Manifest", {"benchmark", "version", "profiles", "rules"},
                        [&](size_t i, const Json& f) -> Status {
                          // The case numbers are positions in the name list above; reordering that
                          // list means renumbering these.
                          switch (i) {
                            case 0: {
                              VELKO_ASSIGN_OR_RETURN(m.benchmark, util::as_str(f));
                              break;
                            }
                            case 1: {
                              VELKO_ASSIGN_OR_RETURN(m.version, util::as_str(f));
                              break;
                            }
                            case 2: {
                              VELKO_ASSIGN_OR_RETURN(m.profiles, read_profiles(f));
                              break;
                            }
                            default: {
                              VELKO_ASSIGN_OR_RETURN(m.rules, read_rules(f));
                              break;
                            }
                          }
                          return ok_status();
                        }));
  // Checked last, so a wrong type or a missing field is reported in preference to an empty list.
  if (m.rules.empty()) return Error::content("CIS manifest has no rules");
  return m;
}

Result<Manifest> Manifest::load(const std::string& path) {
  // The "e" flag sets close-on-exec, so a process started by another thread meanwhile does not
  // inherit the file.
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return Error::io_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    size_t got = std::fread(buf, 1, sizeof(buf), f);
    text.append(buf, got);
    // Checked after each chunk, so the text in memory exceeds the limit by at most one buffer of
    // 65536 bytes. A file of exactly the limit is accepted.
    if (text.size() > kMaxManifestBytes) {
      std::fclose(f);
      return Error::io(fmt::format("CIS manifest is larger than {} bytes", kMaxManifestBytes));
    }
    // A short read means end of file or an error; `ferror` below tells them apart.
    if (got < sizeof(buf)) break;
  }
  bool failed = std::ferror(f) != 0;
  // Saved before `fclose`, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return Error::io_errno(err);
  if (!util::is_valid_utf8(text)) return Error::io("stream did not contain valid UTF-8");
  return parse(text);
}

// Returns a copy. A profile with an empty `apply` list gives the same result as a profile that is
// missing.
std::vector<std::string> Manifest::profile_apply(SecurityProfile profile) const {
  auto it = profiles.find(std::string(profile_lower_name(profile)));
  if (it == profiles.end()) return {};
  return it->second.apply;
}

}  // namespace velko::core::posture
