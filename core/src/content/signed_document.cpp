/*
 * Holds the steps that signed documents share: reading the JSON, writing canonical strings, and
 * checking key, signature and dates. read_document parses with repeated keys still present, then
 * folds or refuses them, so later code sees one value per key. verify_common takes the rebuilt
 * message and reports the first check that fails, or nothing on success. The functions keep no
 * state between calls.
 */
#include "content/signed_document.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "csig/utf8.h"
#include "util/text.h"

namespace velko::core::content {

Result<TrustedKey> TrustedKey::from_hex(std::string_view id, std::string_view hex) {
  auto bytes = decode_hex(util::trim_white_space(hex));
  if (!bytes) return Error::content("bad key hex");
  VELKO_ASSIGN_OR_RETURN(auto key, Ed25519PublicKey::from_bytes(*bytes));
  return TrustedKey{std::string(id), key};
}

std::vector<TrustedKey> keys_from_hex(const std::vector<std::pair<std::string_view, std::string_view>>& pairs) {
  std::vector<TrustedKey> out;
  for (const auto& [id, hex] : pairs) {
    auto k = TrustedKey::from_hex(id, hex);
    // A pair that fails to convert is dropped without a report; a document naming its id is later
    // refused with UnknownKey.
    if (k.ok()) out.push_back(std::move(k).value());
  }
  return out;
}

VerifyError VerifyError::unknown_key(std::string key_id) {
  VerifyError e(Kind::UnknownKey);
  e.key_id_ = std::move(key_id);
  return e;
}

// a_ and b_ are shared by the kinds: expires and now here, offered and installed in not_newer.
// Read them only through the accessors that fit kind().
VerifyError VerifyError::expired(uint64_t expires, uint64_t now) {
  VerifyError e(Kind::Expired);
  e.a_ = expires;
  e.b_ = now;
  return e;
}

VerifyError VerifyError::not_newer(uint64_t offered, uint64_t installed) {
  VerifyError e(Kind::NotNewer);
  e.a_ = offered;
  e.b_ = installed;
  return e;
}

std::string VerifyError::text() const {
  switch (kind_) {
    case Kind::UnknownKey: return "no trusted key with id " + csig::quoted(key_id_);
    case Kind::BadSignature: return "signature does not verify";
    case Kind::Expired: return fmt::format("manifest expired at {} (now {})", a_, b_);
    case Kind::NotNewer: return fmt::format("version {} is not newer than installed {}", a_, b_);
    case Kind::BadValidity: return "expires is not after created";
  }
  return {};
}

// The dates are judged after the signature, so an Expired or BadValidity answer rests on signed
// values. If two keys share an id, the first alone is tried.
std::optional<VerifyError> verify_common(const std::vector<TrustedKey>& keys, const std::string& key_id,
                                         const std::string& signature, const Result<std::string>& message,
                                         uint64_t created, uint64_t expires, uint64_t now) {
  auto key = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.id == key_id; });
  if (key == keys.end()) return VerifyError::unknown_key(key_id);
  auto sig = decode_hex(util::trim_white_space(signature));
  if (!sig || sig->size() != Ed25519PublicKey::kSignatureSize) return VerifyError::bad_signature();
  // A record that could not be written canonically has no bytes to check, so it counts as a bad
  // signature.
  if (!message.ok()) return VerifyError::bad_signature();
  if (!key->key.verify(message.value(), *sig)) return VerifyError::bad_signature();
  if (expires <= created) return VerifyError::bad_validity();
  // The last second still counts: with created 100 and expires 200, a `now` of 200 passes and 201
  // is expired.
  if (now > expires) return VerifyError::expired(expires, now);
  return std::nullopt;
}

void append_canonical_string(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // test below; the cast keeps it at 195 so that it is copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kDigits[c >> 4]);
          out.push_back(kDigits[c & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

namespace {

using util::Json;

// Folds repeated keys of every object into one member holding the later
// value, in the place of the first; a repeated key for which `strict`
// answers true is refused instead. Depth is bounded by the parser.
Status collapse_repeats(Json& v, const std::function<bool(size_t depth, const std::string& parent,
                                                          const std::string& key)>& strict,
                        size_t depth, const std::string& parent_key) {
  // Array elements get an empty parent key, so an object inside an array is not taken for the
  // member that holds the array.
  if (v.is_array()) {
    for (auto& e : v) VELKO_TRY(collapse_repeats(e, strict, depth + 1, std::string()));
    return {};
  }
  if (!v.is_object()) return {};
  // Viewed as a plain vector, the object shows every stored pair, including repeats that a lookup
  // by key would hide.
  auto& members = static_cast<std::vector<std::pair<const std::string, Json>>&>(v.get_ref<Json::object_t&>());
  std::unordered_map<std::string, size_t> first;
  std::vector<std::pair<const std::string, Json>> kept;
  kept.reserve(members.size());
  for (auto& [key, value] : members) {
    // The stored index is the slot the key is about to take in `kept`. For {"a":1,"b":2,"a":3}, a
    // gets 0 and b gets 1; the second a finds slot 0 and the result is {"a":3,"b":2}.
    auto [it, fresh] = first.emplace(key, kept.size());
    if (fresh) {
      kept.emplace_back(key, std::move(value));
      continue;
    }
    if (strict(depth, parent_key, key)) return Error::json(fmt::format("duplicate field `{}`", key));
    kept[it->second].second = std::move(value);
  }
  members.clear();
  for (auto& m : kept) members.emplace_back(m.first, std::move(m.second));
  // Descends only after folding, so repeats inside a value that was replaced are not looked at and
  // cannot cause a refusal.
  for (auto& [key, value] : members) VELKO_TRY(collapse_repeats(value, strict, depth + 1, key));
  return {};
}

}  // namespace

Result<util::Json> read_document(std::string_view text, std::string_view inner,
                                 const std::vector<std::string_view>& inner_fields) {
  VELKO_ASSIGN_OR_RETURN(Json root, util::parse_keeping_repeats(text, util::kDefaultMaxDepth));
  // Repeats are refused for the keys the document object and its inner
  // record know; any other repeat keeps the later value.
  const bool object_root = root.is_object();
  // The depth test ties the rule to place: a key called "signature" is strict at the root, but
  // inside an unknown member it may repeat. A root that is not an object has no strict keys.
  auto strict = [&](size_t depth, const std::string& parent, const std::string& k) {
    if (!object_root) return false;
    if (depth == 0) return k == "key_id" || k == "signature" || k == inner;
    if (depth == 1 && parent == inner)
      return std::find(inner_fields.begin(), inner_fields.end(), k) != inner_fields.end();
    return false;
  };
  VELKO_TRY(collapse_repeats(root, strict, 0, std::string()));
  return root;
}

uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // Without the clamp, a clock one second before 1970 would wrap to the largest uint64_t and make
  // documents look expired.
  return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

}  // namespace velko::core::content
