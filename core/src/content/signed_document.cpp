#include "content/signed_document.h"

#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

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
    if (k.ok()) out.push_back(std::move(k).value());
  }
  return out;
}

VerifyError VerifyError::unknown_key(std::string key_id) {
  VerifyError e(Kind::UnknownKey);
  e.key_id_ = std::move(key_id);
  return e;
}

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

namespace {

// The id in double quotes with quote, backslash and control characters
// escaped, so that an id sent by the host cannot forge log lines.
std::string quoted_id(std::string_view id) {
  std::string out = "\"";
  for (unsigned char c : id) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string VerifyError::text() const {
  switch (kind_) {
    case Kind::UnknownKey: return "no trusted key with id " + quoted_id(key_id_);
    case Kind::BadSignature: return "signature does not verify";
    case Kind::Expired: return fmt::format("manifest expired at {} (now {})", a_, b_);
    case Kind::NotNewer: return fmt::format("version {} is not newer than installed {}", a_, b_);
    case Kind::BadValidity: return "expires is not after created";
  }
  return {};
}

std::optional<VerifyError> verify_common(const std::vector<TrustedKey>& keys, const std::string& key_id,
                                         const std::string& signature, const Result<std::string>& message,
                                         uint64_t created, uint64_t expires, uint64_t now) {
  auto key = std::find_if(keys.begin(), keys.end(), [&](const TrustedKey& k) { return k.id == key_id; });
  if (key == keys.end()) return VerifyError::unknown_key(key_id);
  auto sig = decode_hex(util::trim_white_space(signature));
  if (!sig || sig->size() != Ed25519PublicKey::kSignatureSize) return VerifyError::bad_signature();
  if (!message.ok()) return VerifyError::bad_signature();
  if (!key->key.verify(message.value(), *sig)) return VerifyError::bad_signature();
  if (expires <= created) return VerifyError::bad_validity();
  if (now > expires) return VerifyError::expired(expires, now);
  return std::nullopt;
}

void append_canonical_string(std::string& out, std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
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

// SAX handler building a Json tree with the repeated-key rule of
// read_document. Containers on the stack are ancestors of the value being
// placed, so appending to the innermost one never moves them.
class DocumentSax {
 public:
  DocumentSax(size_t max_depth, std::string_view inner, const std::vector<std::string_view>& inner_fields)
      : max_depth_(max_depth), inner_(inner), inner_fields_(inner_fields) {}

  bool null() { return put(Json(nullptr)); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Json::object()); }
  bool key(std::string& k) {
    Frame& f = frames_.back();
    f.replace = !f.seen.insert(k).second;
    if (f.replace && strict_keys(frames_.size() - 1, k)) return fail(fmt::format("duplicate field `{}`", k));
    f.key = k;
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::array()); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    return fail(what);
  }

  Json root;
  std::string error;

 private:
  struct Frame {
    Json* node;
    std::string name;         // key under which this container sits in its parent
    std::string key;          // key of the value that comes next (objects)
    std::set<std::string> seen;
    bool replace = false;     // the next value replaces an earlier one
  };

  // Repeated keys are refused in the document object (depth 0) and in the
  // inner record (depth 1, under `inner_`), for the keys those records know.
  bool strict_keys(size_t depth, const std::string& k) const {
    if (depth == 0) return k == "key_id" || k == "signature" || k == inner_;
    if (depth == 1 && frames_[1].name == inner_ && frames_[0].node->is_object() && frames_[1].node->is_object()) {
      return std::find(inner_fields_.begin(), inner_fields_.end(), k) != inner_fields_.end();
    }
    return false;
  }

  bool fail(std::string msg) {
    if (error.empty()) error = std::move(msg);
    return false;
  }
  Json* place(Json&& v) {
    if (frames_.empty()) {
      root = std::move(v);
      return &root;
    }
    Frame& f = frames_.back();
    Json& parent = *f.node;
    if (parent.is_object()) {
      if (f.replace) {
        Json& slot = parent[f.key];
        slot = std::move(v);
        return &slot;
      }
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
    if (frames_.size() >= max_depth_) return fail("recursion limit exceeded");
    std::string name = frames_.empty() ? std::string() : frames_.back().key;
    Json* node = place(std::move(container));
    frames_.push_back(Frame{node, std::move(name), {}, {}, false});
    return true;
  }
  bool close() {
    frames_.pop_back();
    return true;
  }

  size_t max_depth_;
  std::string inner_;
  const std::vector<std::string_view>& inner_fields_;
  std::vector<Frame> frames_;
};

}  // namespace

Result<util::Json> read_document(std::string_view text, std::string_view inner,
                                 const std::vector<std::string_view>& inner_fields) {
  DocumentSax sax(util::kDefaultMaxDepth, inner, inner_fields);
  bool ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return Error::json(sax.error.empty() ? std::string("invalid JSON") : sax.error);
  return std::move(sax.root);
}

uint64_t unix_now() {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return secs.count() < 0 ? 0 : static_cast<uint64_t>(secs.count());
}

}  // namespace velko::core::content
