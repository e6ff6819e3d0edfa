// Helpers of the signed-content tests: Ed25519 key pairs made with OpenSSL
// for signing test documents, temporary directories, and a fake HTTP
// fetcher that serves a map of URLs and records what was asked.
#pragma once

#include <stdlib.h>
#include <unistd.h>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include "content/crypto.h"
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "content/http.h"
#include "content/manifest.h"
#include "content/release.h"

namespace velko::core::content::test {

// A fresh Ed25519 key pair; the private half stays in this object.
class TestSigner {
 public:
  explicit TestSigner(std::string id);
  ~TestSigner();
  TestSigner(const TestSigner&) = delete;
  TestSigner& operator=(const TestSigner&) = delete;

  const std::string& id() const { return id_; }
  std::string public_hex() const;
  TrustedKey trusted() const;
  // 128 lower-case hex digits of the signature over `message`.
  std::string sign_hex(std::string_view message) const;
  // The private key in PEM form (for the openssl command).
  std::string private_pem() const;

 private:
  std::string id_;
  void* pkey_;  // EVP_PKEY*
};

// The signed document text of `m` (canonical layout of the whole document).
std::string signed_manifest_text(const TestSigner& s, const Manifest& m);
std::string signed_release_text(const TestSigner& s, const Release& r);

// A temporary directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

void write_text(const std::string& path, std::string_view bytes);
std::string read_text(const std::string& path);
bool exists(const std::string& path);
// Relative paths of the regular files under dir, sorted.
std::vector<std::string> list_files(const std::string& dir);

// Serves bodies by URL; unknown URLs answer like a 404. A hook may run
// before each answer (to block a check while another starts).
class FakeFetcher : public HttpFetcher {
 public:
  struct Shared {
    std::mutex mu;
    std::map<std::string, std::string> bodies;
    std::map<std::string, FetchFailure> failures;
    std::vector<std::string> requests;
    std::vector<size_t> max_bodies;
    std::vector<HttpSettings> settings;
    std::function<void(const std::string&)> before_answer;
  };

  explicit FakeFetcher(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  FetchResult get(const std::string& url, size_t max_body) override;

  // A factory that records the settings and hands out fetchers over `shared`.
  static FetcherFactory factory(std::shared_ptr<Shared> shared);

 private:
  std::shared_ptr<Shared> shared_;
};

// ---- definitions ----


namespace fs = std::filesystem;

inline TestSigner::TestSigner(std::string id) : id_(std::move(id)) {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    throw std::runtime_error("ed25519 keygen failed");
  }
  EVP_PKEY_CTX_free(ctx);
  pkey_ = key;
}

inline TestSigner::~TestSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(pkey_)); }

inline std::string TestSigner::public_hex() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(pkey_), raw, &len);
  return to_hex(std::string_view(reinterpret_cast<char*>(raw), len));
}

inline TrustedKey TestSigner::trusted() const { return TrustedKey::from_hex(id_, public_hex()).value(); }

inline std::string TestSigner::sign_hex(std::string_view message) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(pkey_));
  EVP_DigestSign(ctx, sig, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(ctx);
  return to_hex(std::string_view(reinterpret_cast<char*>(sig), len));
}

inline std::string TestSigner::private_pem() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(pkey_), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  return out;
}

inline std::string signed_manifest_text(const TestSigner& s, const Manifest& m) {
  std::string canon = m.canonical_bytes().value();
  return "{\"key_id\":\"" + s.id() + "\",\"signature\":\"" + s.sign_hex(canon) + "\",\"manifest\":" + canon + "}";
}

inline std::string signed_release_text(const TestSigner& s, const Release& r) {
  std::string canon = r.canonical_bytes().value();
  return "{\"key_id\":\"" + s.id() + "\",\"signature\":\"" + s.sign_hex(canon) + "\",\"release\":" + canon + "}";
}

inline TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "velko-content-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

inline TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

inline void write_text(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) { return fs::exists(path); }

inline std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline FetchResult FakeFetcher::get(const std::string& url, size_t max_body) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->requests.push_back(url);
    shared_->max_bodies.push_back(max_body);
    hook = shared_->before_answer;
  }
  if (hook) hook(url);
  std::lock_guard<std::mutex> lock(shared_->mu);
  if (auto f = shared_->failures.find(url); f != shared_->failures.end()) return f->second;
  auto it = shared_->bodies.find(url);
  if (it == shared_->bodies.end()) {
    return FetchFailure{FetchFailure::Kind::Request, "HTTP status client error (404 Not Found)"};
  }
  if (it->second.size() > max_body) return FetchFailure{FetchFailure::Kind::TooLarge, "body too large"};
  return it->second;
}

inline FetcherFactory FakeFetcher::factory(std::shared_ptr<Shared> shared) {
  return [shared](const HttpSettings& s) -> Result<std::unique_ptr<HttpFetcher>> {
    {
      std::lock_guard<std::mutex> lock(shared->mu);
      shared->settings.push_back(s);
    }
    return std::unique_ptr<HttpFetcher>(new FakeFetcher(shared));
  };
}

}  // namespace velko::core::content::test
