// A temporary home folder for tests of the assistant files: HOME points at
// it, SUDO_USER is unset and PATH holds only the fixture's own "bin" folder,
// so nothing of the machine's own home or programs is seen or touched.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace velko::cli::testing {

// Sets (or, with no value, unsets) an environment variable for the life of
// the guard, then puts back what was there.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::optional<std::string>& value)
      : EnvGuard(name, value ? value->c_str() : nullptr) {}
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~EnvGuard() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velko-home-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(root_ + "/bin");
    home_ = std::make_unique<EnvGuard>("HOME", root_.c_str());
    sudo_ = std::make_unique<EnvGuard>("SUDO_USER", nullptr);
    path_ = std::make_unique<EnvGuard>("PATH", (root_ + "/bin").c_str());
    token_ = std::make_unique<EnvGuard>("VELKO_ADMIN_TOKEN", nullptr);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  const std::string& root() const { return root_; }
  std::string path(const std::string& rel) const { return root_ + "/" + rel; }

  // Writes `text` to the file under the home, creating its folders.
  void write(const std::string& rel, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(path(rel)).parent_path());
    std::ofstream(path(rel), std::ios::binary) << text;
  }
  // The file's content, or nothing when it cannot be read.
  std::optional<std::string> read(const std::string& rel) const {
    std::ifstream in(path(rel), std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& rel) const {
    struct stat st {};
    return ::lstat(path(rel).c_str(), &st) == 0;
  }
  void mkdir(const std::string& rel) const { std::filesystem::create_directories(path(rel)); }
  // A program on the fixture's PATH: an executable script with `body`.
  void program(const std::string& name, const std::string& body) const {
    write("bin/" + name, "#!/bin/sh\n" + body);
    ::chmod(path("bin/" + name).c_str(), 0755);
  }
  // The inode number, to tell a rewritten file from one left alone.
  ino_t inode(const std::string& rel) const {
    struct stat st {};
    ::lstat(path(rel).c_str(), &st);
    return st.st_ino;
  }
  mode_t mode(const std::string& rel) const {
    struct stat st {};
    ::lstat(path(rel).c_str(), &st);
    return st.st_mode & 07777;
  }

 private:
  std::string root_;
  std::unique_ptr<EnvGuard> home_, sudo_, path_, token_;
};

}  // namespace velko::cli::testing
