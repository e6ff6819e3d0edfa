// Test helpers of the posture tests: a private content folder whose every
// ancestor passes the runner's trust check (so real scripts run when the
// tests run as root), and a capture of the default logger.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include "posture/script_runner.h"
#include "log_capture.h"

namespace velko::core::posture::testing {

// A fresh folder below the working directory (the build tree), removed at
// the end. As root, scripts must sit where nobody else can change them; a
// build tree below a world-writable folder (/tmp) cannot give that, so the
// tree then moves to /run, which only root can write. `ok()` is false when
// no trusted folder could be made.
class ScriptTree {
 public:
  ScriptTree() {
    make(std::filesystem::current_path());
    if (!ok() && ::geteuid() == 0) {
      remove();
      make("/run");
    }
  }
  ~ScriptTree() { remove(); }
  ScriptTree(const ScriptTree&) = delete;
  ScriptTree& operator=(const ScriptTree&) = delete;

  bool ok() const { return !root_.empty() && why_.empty(); }
  std::string why() const { return root_.empty() ? "cannot create a folder here" : why_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path scripts() const { return root_ / "cis" / "scripts"; }
  std::filesystem::path manifest() const { return root_ / "cis" / "manifest.json"; }

  // Writes a bash script body into the scripts folder, mode 0644.
  std::string script(const std::string& name, const std::string& body) const {
    auto p = scripts() / name;
    std::ofstream(p) << body;
    ::chmod(p.c_str(), 0644);
    return p.string();
  }
  void write_manifest(const std::string& text) const {
    std::ofstream(manifest()) << text;
    ::chmod(manifest().c_str(), 0644);
  }

 private:
  void make(const std::filesystem::path& base) {
    why_.clear();
    std::string tmpl = (base / "posture-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
    std::filesystem::create_directories(root_ / "cis" / "scripts");
    ::chmod((root_ / "cis").c_str(), 0755);
    ::chmod((root_ / "cis" / "scripts").c_str(), 0755);
    if (::geteuid() == 0) why_ = trusted_script(scripts().string()).value_or("");
  }
  void remove() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    root_.clear();
  }

  std::filesystem::path root_;
  std::string why_;
};

// Captures what is logged while it lives, every level.
struct LogCapture : core::testing::LogCapture {
  LogCapture() : core::testing::LogCapture("%l %v", spdlog::level::trace) {}
};

}  // namespace velko::core::posture::testing
