/*
 * Reads a signed manifest and decides whether it may be used. parse turns the text into fields
 * without judging them; verify then rebuilds the signed bytes from those fields instead of using
 * the received text. Spacing and key order in the document therefore do not affect the signature.
 */
#include "content/manifest.h"

#include <string>

namespace velko::core::content {

namespace {

// (id, public key) of the content signing keys. Only public halves live here.
constexpr std::pair<std::string_view, std::string_view> kContentKeys[] = {
    {"c1", "ca7c0f60e9e77f385e509c519299c0173efb90f0bdc42a916ec93a125bf49b96"},
};

const std::vector<std::string_view> kManifestFields = {"version", "created", "expires", "files"};

// The first missing or mistyped field ends the reading with its error. Hash values need only be
// strings here; their form is not examined.
Result<Manifest> manifest_from_json(const util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct Manifest"));
  Manifest m;
  VELKO_ASSIGN_OR_RETURN(m.version, f.u64("version"));
  VELKO_ASSIGN_OR_RETURN(m.created, f.u64("created"));
  VELKO_ASSIGN_OR_RETURN(m.expires, f.u64("expires"));
  VELKO_ASSIGN_OR_RETURN(const util::Json* files, f.require("files"));
  if (!files->is_object()) return util::invalid_type(*files, "a map");
  for (const auto& [path, sha] : files->items()) {
    VELKO_ASSIGN_OR_RETURN(auto text, util::as_str(sha));
    m.files[path] = std::move(text);
  }
  return m;
}

}  // namespace

// The signature covers exactly these bytes, so a changed key order or an added space would
// invalidate existing signatures. Version 3, created 100, expires 200 and no files give
// {"version":3,"created":100,"expires":200,"files":{}}.
Result<std::string> Manifest::canonical_bytes() const {
  std::string out = "{\"version\":" + std::to_string(version) + ",\"created\":" + std::to_string(created) +
                    ",\"expires\":" + std::to_string(expires) + ",\"files\":{";
  bool first = true;
  for (const auto& [path, sha] : files) {
    if (!first) out.push_back(',');
    first = false;
    append_canonical_string(out, path);
    out.push_back(':');
    append_canonical_string(out, sha);
  }
  out += "}}";
  return out;
}

Result<SignedManifest> SignedManifest::parse(std::string_view text) {
  VELKO_ASSIGN_OR_RETURN(auto doc, read_document(text, "manifest", kManifestFields));
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(doc, "struct SignedManifest"));
  SignedManifest s;
  VELKO_ASSIGN_OR_RETURN(s.key_id, f.str("key_id"));
  VELKO_ASSIGN_OR_RETURN(s.signature, f.str("signature"));
  VELKO_ASSIGN_OR_RETURN(const util::Json* inner, f.require("manifest"));
  VELKO_ASSIGN_OR_RETURN(s.manifest, manifest_from_json(*inner));
  return s;
}

// The version is compared only after the common checks pass, so NotNewer is reported only for a
// manifest that passed them.
Verified<Manifest> SignedManifest::verify(const std::vector<TrustedKey>& keys, uint64_t installed,
                                          uint64_t now) const {
  if (auto e = verify_common(keys, key_id, signature, manifest.canonical_bytes(), manifest.created,
                             manifest.expires, now)) {
    return {nullptr, std::move(e)};
  }
  // With 5 installed, version 5 is refused and 6 passes.
  if (installed != 0 && manifest.version <= installed) {
    return {nullptr, VerifyError::not_newer(manifest.version, installed)};
  }
  // The caller must keep this object alive while using the record, as run_check does with its
  // local.
  return {&manifest, std::nullopt};
}

std::vector<TrustedKey> trusted_content_keys() {
  return keys_from_hex({std::begin(kContentKeys), std::end(kContentKeys)});
}

}  // namespace velko::core::content
