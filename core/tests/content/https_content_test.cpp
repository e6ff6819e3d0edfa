// The content check against a local HTTPS content host: a Python server on
// 127.0.0.1 with a certificate from a throw-away CA, trusted through the
// test CA setting.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "content/channel.h"
#include "content/crypto.h"
#include "content_fixtures.h"
#include "test_pki.h"

namespace velko::core::content {
namespace {

// Port 0 lets the system pick a free port, which the script prints once the socket listens and is
// wrapped in TLS, so whoever reads that line can connect at once. The log is opened in append mode
// for each request, which lets a test delete it while the server runs. A path is logged before its
// response goes out, so a client that has its answer will find the line there.
constexpr char kServer[] = R"PY(
import functools, http.server, ssl, sys
root, cert, key, log = sys.argv[1:5]
class Handler(http.server.SimpleHTTPRequestHandler):
    def log_request(self, code='-', size='-'):
        with open(log, 'a') as f:
            f.write(self.path + '\n')
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), functools.partial(Handler, directory=root))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)PY";

// One server process serves the whole suite, since making certificates and starting Python is slow
// to repeat. Published files, the request log, the signer and the install root are renewed for
// each test.
class HttpsContentHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const std::string d = dir_->path();
    // Leaves ok_ false, which makes SetUp() skip each test instead of failing it.
    if (!core::testing::make_test_pki(d)) return;
    std::filesystem::create_directories(d + "/www/content");
    server_ = core::testing::HelperProcess::start(
        {"/usr/bin/python3", "-c", kServer, d + "/www", d + "/server.pem", d + "/server.key", d + "/requests.log"});
    // The first output line is the port number; a helper that did not start or printed something
    // else also leads to a skip.
    ok_ = server_ && std::sscanf(server_->first_line().c_str(), "%d", &port_) == 1;
  }

  static void TearDownTestSuite() {
    // The helper is released before the directory it serves from is deleted.
    server_.reset();
    delete dir_;
  }

  void SetUp() override {
    if (!ok_) GTEST_SKIP() << "needs the openssl command and /usr/bin/python3 to run a local HTTPS server";
    // The server outlives each test, so earlier content and log lines would otherwise show up in
    // the next one. Only the content directory is replaced; www stays because the server was
    // started on it.
    std::filesystem::remove_all(www() + "/content");
    std::filesystem::create_directories(www() + "/content");
    std::filesystem::remove(dir_->path() + "/requests.log");
    root_ = std::make_unique<test::TempDir>();
  }

  std::string www() const { return dir_->path() + "/www"; }
  // A subdirectory that does not exist yet, so the check has to create it.
  std::string root() const { return root_->sub("velko"); }

  void publish(const Manifest& m, const std::map<std::string, std::string>& files) {
    test::write_text(www() + "/content/manifest.json", test::signed_manifest_text(signer_, m));
    for (const auto& [path, body] : files) {
      test::write_text(www() + "/content/" + std::to_string(m.version) + "/" + path, body);
    }
  }

  Manifest manifest_of(uint64_t version, const std::map<std::string, std::string>& files) {
    Manifest m;
    m.version = version;
    m.created = 1000;
    // options() sets no fixed clock here, so the expiry is put far ahead.
    m.expires = 4000000000;
    for (const auto& [path, body] : files) m.files[path] = sha256_hex(body);
    return m;
  }

  // The fetcher is left at its default as well, so requests go over real HTTPS. Passing false
  // omits the CA file, and the server's certificate then has no trusted issuer.
  ContentCheckOptions options(bool trust_test_ca = true) {
    ContentCheckOptions o;
    o.host.name = "127.0.0.1:" + std::to_string(port_);
    if (trust_test_ca) o.host.test_ca_file = dir_->path() + "/ca.pem";
    o.keys = {signer_.trusted()};
    return o;
  }

  // A log that does not exist reads as an empty string, which is how a test sees that no request
  // arrived.
  std::string requests() const { return test::read_text(dir_->path() + "/requests.log"); }

  // Lists the root too if it exists, so an empty result means that neither an installed root nor a
  // staging directory is left.
  std::vector<std::string> beside_root() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_->path())) out.push_back(e.path().filename());
    return out;
  }

  static inline test::TempDir* dir_ = nullptr;
  static inline std::optional<core::testing::HelperProcess> server_;
  static inline bool ok_ = false;
  static inline int port_ = 0;
  test::TestSigner signer_{"t1"};
  std::unique_ptr<test::TempDir> root_;
};

TEST_F(HttpsContentHost, InstallsThenIsUpToDateWithoutFurtherRequests) {
  const std::map<std::string, std::string> files = {{"sigma/macos/r.yml", "title: r\n"}, {"yara/y.yar", "rule y {}"}};
  publish(manifest_of(7, files), files);
  auto r = check_and_install_inner(root(), options());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(*r, (ContentCheck{ContentCheck::Kind::Installed, 7, 2}));
  EXPECT_EQ(test::read_text(root() + "/sigma/macos/r.yml"), "title: r\n");
  EXPECT_EQ(test::read_text(root() + "/yara/y.yar"), "rule y {}");
  EXPECT_EQ(requests(), "/content/manifest.json\n/content/7/sigma/macos/r.yml\n/content/7/yara/y.yar\n");

  // Starts the log afresh so that the comparison below sees the second check alone.
  std::filesystem::remove(dir_->path() + "/requests.log");
  auto again = check_and_install_inner(root(), options());
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(*again, (ContentCheck{ContentCheck::Kind::UpToDate, 7, 0}));
  EXPECT_EQ(requests(), "/content/manifest.json\n");
}

TEST_F(HttpsContentHost, UnsafePathIsRefusedBeforeAnyDownload) {
  Manifest m = manifest_of(3, {{"a.yml", "a"}});
  // a.yml is valid, published and sorts before this path, yet it is not requested: the whole list
  // is checked before the first download. The zero digest is never compared.
  m.files["sigma/../../x"] = std::string(64, '0');
  publish(m, {{"a.yml", "a"}});
  auto r = check_and_install_inner(root(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "content: unsafe path in manifest: sigma/../../x");
  EXPECT_EQ(requests(), "/content/manifest.json\n");
  EXPECT_TRUE(beside_root().empty());
}

TEST_F(HttpsContentHost, DigestMismatchRemovesTheStaging) {
  publish(manifest_of(3, {{"a.yml", "a"}}), {{"a.yml", "b"}});
  auto r = check_and_install_inner(root(), options());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(),
            "content: hash mismatch for a.yml: expected " + sha256_hex("a") + ", got " + sha256_hex("b"));
  EXPECT_TRUE(beside_root().empty());
}

TEST_F(HttpsContentHost, OversizedBodyIsRefused) {
  publish(manifest_of(3, {{"big.bin", ""}}), {});
  const std::string big = www() + "/content/3/big.bin";
  // resize_file() needs an existing file, and write_text() also creates the directories above it.
  // Growing it to one byte over the limit avoids building the body in memory.
  test::write_text(big, "");
  std::filesystem::resize_file(big, kMaxDownloadBytes + 1);
  auto r = check_and_install_inner(root(), options());
  ASSERT_FALSE(r.ok());
  // The manifest lists the digest of an empty body, which would not match either, so this text
  // shows that the size is refused before hashing.
  EXPECT_EQ(r.error().text(), "content: https://127.0.0.1:" + std::to_string(port_) + "/content/3/big.bin: too large");
  EXPECT_TRUE(beside_root().empty());
}

TEST_F(HttpsContentHost, ServerOutsideTheTrustedRootsIsRefused) {
  publish(manifest_of(3, {}), {});
  auto r = check_and_install_inner(root(), options(/*trust_test_ca=*/false));
  ASSERT_FALSE(r.ok());
  // Only the prefix with the URL is compared, as the rest is the TLS layer's own wording.
  EXPECT_TRUE(r.error().text().starts_with("content: https://127.0.0.1:" + std::to_string(port_) + "/content/manifest.json: "))
      << r.error().text();
  // The handshake fails before an HTTP request is sent, so the handler logs nothing.
  EXPECT_EQ(requests(), "");
}

}  // namespace
}  // namespace velko::core::content
