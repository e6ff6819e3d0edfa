// Fixture pieces of the detection tests: a temporary folder with file
// writers, and the EICAR test text assembled at run time (the repository
// never holds it in one piece).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velko::core::detect::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velko-detect-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // Writes `content` to `name` and returns its path.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string p = file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string eicar_text() {
  return std::string("X5O!P%@AP[4\\PZX54(P^)7CC)7}$") + "EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
}
inline constexpr const char* kEicarSha256 = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";

inline std::string testdata(const std::string& rel) {
  const char* root = std::getenv("VELKO_TESTDATA");
  return std::string(root ? root : "") + "/" + rel;
}

// Skips the calling test when the public test material is not where
// VELKO_TESTDATA points (a checkout without the shared folder beside it).
#define VELKO_REQUIRE_TESTDATA(rel)                                                              \
  do {                                                                                           \
    if (!std::filesystem::is_directory(::velko::core::detect::testing::testdata(rel))) {         \
      GTEST_SKIP() << "public test material not found: " << ::velko::core::detect::testing::testdata(rel); \
    }                                                                                            \
  } while (0)

}  // namespace velko::core::detect::testing
