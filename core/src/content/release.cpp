/*
 * Turns the JSON text of a signed release description into a SignedRelease and decides whether
 * that release may replace the installed build. Parsing reads the text through the strict document
 * reader and copies each field into a Release. Verification then rebuilds the canonical bytes from
 * those parsed fields, so the bytes that get checked are exactly the values a caller later uses.
 * Only after the shared key, signature and date checks pass are the build number and the url
 * looked at.
 */
#include "content/release.h"

namespace velko::core::content {

namespace {

// (id, public key) of the release signing keys. Only public halves live here.
constexpr std::pair<std::string_view, std::string_view> kReleaseKeys[] = {
    {"r1", "f8050fe1440bd86d0b19db2e6455fead1b73c8fb011c00be2d89de2dfb6290b0"},
    {"r2", "c4b7629aded91a1dd6a98b4835bb8ac3cbf429dd7bae244f55279be9400f0ae5"},
};

// Passed to read_document, which refuses a repeat of these keys inside "release". A field that is
// parsed but not listed here would silently take its later value.
const std::vector<std::string_view> kReleaseFields = {"build",  "version", "platform", "arch",    "url",
                                                      "sha256", "size",    "min_os",   "created", "expires"};

Result<Release> release_from_json(const util::Json& v) {
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(v, "struct Release"));
  Release r;
  VELKO_ASSIGN_OR_RETURN(r.build, f.u64("build"));
  VELKO_ASSIGN_OR_RETURN(r.version, f.str("version"));
  VELKO_ASSIGN_OR_RETURN(r.platform, f.str("platform"));
  VELKO_ASSIGN_OR_RETURN(r.arch, f.str("arch"));
  VELKO_ASSIGN_OR_RETURN(r.url, f.str("url"));
  VELKO_ASSIGN_OR_RETURN(r.sha256, f.str("sha256"));
  VELKO_ASSIGN_OR_RETURN(r.size, f.u64("size"));
  // An absent key leaves min_os empty, and canonical_bytes still writes it as "min_os":"", so the
  // signer has to cover that empty member too.
  if (const util::Json* m = f.find("min_os")) {
    VELKO_ASSIGN_OR_RETURN(r.min_os, util::as_str(*m));
  }
  VELKO_ASSIGN_OR_RETURN(r.created, f.u64("created"));
  VELKO_ASSIGN_OR_RETURN(r.expires, f.u64("expires"));
  return r;
}

Result<SignedRelease> parse_release(std::string_view text) {
  VELKO_ASSIGN_OR_RETURN(auto doc, read_document(text, "release", kReleaseFields));
  VELKO_ASSIGN_OR_RETURN(auto f, util::Fields::of(doc, "struct SignedRelease"));
  SignedRelease s;
  VELKO_ASSIGN_OR_RETURN(s.key_id, f.str("key_id"));
  VELKO_ASSIGN_OR_RETURN(s.signature, f.str("signature"));
  VELKO_ASSIGN_OR_RETURN(const util::Json* inner, f.require("release"));
  VELKO_ASSIGN_OR_RETURN(s.release, release_from_json(*inner));
  return s;
}

// Starts with a comma, so a member must already be in `out`. The name is copied without escaping
// and has to be a plain literal.
void append_field(std::string& out, std::string_view name, std::string_view text) {
  out += ",\"";
  out += name;
  out += "\":";
  append_canonical_string(out, text);
}

void append_field(std::string& out, std::string_view name, uint64_t n) {
  out += ",\"";
  out += name;
  out += "\":";
  out += std::to_string(n);
}

}  // namespace

// The member order is part of the signed format: moving, adding or dropping a line changes the
// bytes and existing signatures stop matching. Build 7 with version "1.2" starts as
// {"build":7,"version":"1.2".
Result<std::string> Release::canonical_bytes() const {
  std::string out = "{\"build\":" + std::to_string(build);
  append_field(out, "version", version);
  append_field(out, "platform", platform);
  append_field(out, "arch", arch);
  append_field(out, "url", url);
  append_field(out, "sha256", sha256);
  append_field(out, "size", size);
  append_field(out, "min_os", min_os);
  append_field(out, "created", created);
  append_field(out, "expires", expires);
  out.push_back('}');
  return out;
}

Result<SignedRelease> SignedRelease::parse(std::string_view text) {
  auto r = parse_release(text);
  if (!r.ok()) return Error::content("bad release json: " + r.error().message());
  return r;
}

Verified<Release> SignedRelease::verify(const std::vector<TrustedKey>& keys, uint64_t installed,
                                        uint64_t now) const {
  if (auto e = verify_common(keys, key_id, signature, release.canonical_bytes(), release.created, release.expires,
                             now)) {
    return {nullptr, std::move(e)};
  }
  // An equal build is refused as well: with 41 installed, 41 gives NotNewer and 42 goes on.
  if (release.build <= installed) return {nullptr, VerifyError::not_newer(release.build, installed)};
  if (!release.url.starts_with("https://")) return {nullptr, VerifyError::bad_signature()};
  // The record points into this SignedRelease, which must outlive the result.
  return {&release, std::nullopt};
}

std::vector<TrustedKey> trusted_release_keys() {
  return keys_from_hex({std::begin(kReleaseKeys), std::end(kReleaseKeys)});
}

}  // namespace velko::core::content
