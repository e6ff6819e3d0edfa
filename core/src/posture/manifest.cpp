#include "posture/manifest.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "util/json.h"
#include "util/text.h"

namespace velko::core::posture {

namespace {

using util::Json;

constexpr size_t kMaxDepth = 64;  // the format nests three levels; room for ignored extras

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
  if (v.is_object()) {
    std::vector<bool> seen(names.size(), false);
    for (const auto& [k, value] : v.items()) {
      for (size_t i = 0; i < names.size(); ++i) {
        if (k == names[i]) {
          if (seen[i]) return Error::json(fmt::format("duplicate field `{}`", k));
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

// A profile name given twice keeps the later profile.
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
  // Repeated keys are kept so that each record decides: a known field given
  // twice is refused, a repeated profile name keeps the later profile.
  VELKO_ASSIGN_OR_RETURN(Json root, util::parse_keeping_repeats(text, kMaxDepth));

  Manifest m;
  VELKO_TRY(read_record(root, "struct Manifest", {"benchmark", "version", "profiles", "rules"},
                        [&](size_t i, const Json& f) -> Status {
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
  if (m.rules.empty()) return Error::content("CIS manifest has no rules");
  return m;
}

Result<Manifest> Manifest::load(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return Error::io_errno(errno);
  std::string text;
  char buf[65536];
  for (;;) {
    size_t got = std::fread(buf, 1, sizeof(buf), f);
    text.append(buf, got);
    if (text.size() > kMaxManifestBytes) {
      std::fclose(f);
      return Error::io(fmt::format("CIS manifest is larger than {} bytes", kMaxManifestBytes));
    }
    if (got < sizeof(buf)) break;
  }
  bool failed = std::ferror(f) != 0;
  int err = errno;
  std::fclose(f);
  if (failed) return Error::io_errno(err);
  if (!util::is_valid_utf8(text)) return Error::io("stream did not contain valid UTF-8");
  return parse(text);
}

std::vector<std::string> Manifest::profile_apply(SecurityProfile profile) const {
  auto it = profiles.find(std::string(profile_lower_name(profile)));
  if (it == profiles.end()) return {};
  return it->second.apply;
}

}  // namespace velko::core::posture
