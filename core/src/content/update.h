// Installing a new version of the detection content into the content root.
//
// `update` builds the new content in a staging directory beside the root
// (".velko-content-staging-<pid>" in the root's parent), checks every file
// against the signed manifest, and then exchanges staging and root in one
// atomic step, so the root never goes missing. The previous content ends up
// under the staging name and is removed. `recover_interrupted_swap` finishes
// or cleans up what a crash left of that at start-up.
//
// These functions do blocking file-system work; run them on a blocking pool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content/signed_document.h"
#include "error.h"

namespace velko::core::content {

// Where `update` takes the manifest and the files from.
// Thread-safety: implementations may be called from any thread.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // The bytes of `name`, a path relative to the content ("manifest.json",
  // "sigma/macos/x.yml").
  virtual Result<std::string> fetch(std::string_view name) = 0;
};

// Content in a local directory. Names containing ".." or beginning with "/"
// are refused ("unsafe content name: <name>"); read failures are Io errors.
class DirSource final : public ContentSource {
 public:
  explicit DirSource(std::string dir) : dir_(std::move(dir)) {}
  Result<std::string> fetch(std::string_view name) override;

 private:
  std::string dir_;
};

struct InstalledContent {
  std::string root;      // the content root now holding the new content
  uint64_t version = 0;  // the installed manifest's version
  uint64_t files = 0;    // number of files the manifest lists
};

// True for a manifest path that may not be written under the root: one that
// contains ".." anywhere or begins with "/".
bool is_unsafe_content_path(std::string_view path);

// Installs the content of `source` into `root`: "manifest.json" is fetched,
// parsed and verified against `keys` (installed: the current version, 0 for
// none; now: Unix seconds), every listed file is fetched and its SHA-256
// compared byte for byte with the manifest's lower-case hex, then the new
// directory (the listed files plus "manifest.json" as served) replaces root.
// On an unsafe path, a hash mismatch or a failed swap the staging directory
// is removed and the live root is left as it was.
Result<InstalledContent> update(ContentSource& source, const std::vector<TrustedKey>& keys, const std::string& root,
                                uint64_t installed, uint64_t now);

// The version of root/"manifest.json" (parsed, not verified); 0 when it is
// missing or does not parse.
uint64_t installed_version(const std::string& root);

// Start-up repair of the directories beside `root` that an interrupted
// update left behind (by this or another, no longer running, process): when
// root is missing, a complete staging directory (one holding
// "manifest.json") becomes root, else an old directory is moved back; then
// every remaining staging and old directory of a process that no longer runs
// (or of this process) is removed. Failures are ignored: the function only
// tidies up.
void recover_interrupted_swap(const std::string& root);

// The directory beside `root` that holds it: its parent, "." when it has none.
std::string content_parent(const std::string& root);

}  // namespace velko::core::content
