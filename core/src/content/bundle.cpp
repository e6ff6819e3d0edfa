/*
 * Maps a set of content paths to loaded detection content. The two factories only fill in path
 * strings and touch no file; disk access begins in load. There each part is read independently, so
 * a failure in one leaves the others intact, and the version comes from the root rather than from
 * the parts.
 */
#include "content/bundle.h"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "content/update.h"
#include "paths.h"
#include "util/heap.h"

namespace velko::core::content {

Layout Layout::from_root(std::string root) {
  Layout l;
  const std::filesystem::path r(root);
  l.sigma_ = (r / "sigma" / "macos").string();
  l.signatures_ = (r / "signatures.csig").string();
  l.yara_ = (r / "yara").string();
  l.root_ = std::move(root);
  return l;
}

Layout Layout::with_paths(std::string root, std::string sigma, std::optional<std::string> signatures,
                          std::optional<std::string> yara) {
  Layout l;
  l.root_ = std::move(root);
  l.sigma_ = std::move(sigma);
  l.signatures_ = std::move(signatures);
  l.yara_ = std::move(yara);
  return l;
}

std::string Layout::root_for_sigma_dir(const std::string& sigma) {
  const std::filesystem::path p(sigma);
  // The last test catches the file-system root, which is its own parent. "/a/sigma/macos" yields
  // "/a", while "macos", "sigma/macos" and "/macos" all fall back to the default root.
  if (!p.has_parent_path() || !p.parent_path().has_parent_path() || p.parent_path() == p.parent_path().parent_path()) {
    return std::string(paths::kContentRoot);
  }
  return p.parent_path().parent_path().string();
}

Bundle Layout::load() const {
  Bundle b;
  if (signatures_) {
    auto db = detect::SignatureDb::open(*signatures_);
    if (db.ok()) b.sigs = std::make_shared<const detect::SignatureDb>(std::move(db).value());
  }
  if (yara_) {
    auto loaded = detect::YaraRules::load_dir(*yara_, kYaraScanTimeoutSecs, 0);
    if (loaded.ok()) b.yara = std::make_shared<const detect::YaraRules>(std::move(loaded->rules));
  }
  // Rules that did load are kept beside the failures, and the pointer is set even for an empty
  // set.
  auto sigma = detect::sigma::RuleSet::load_dir(sigma_, kSigmaCooldownSecs);
  if (!sigma.failures.empty()) spdlog::warn("some sigma rules failed to load count={}", sigma.failures.size());
  b.rules = std::make_shared<const detect::sigma::RuleSet>(std::move(sigma.rules));
  b.version = installed_version(root_);
  // What the load freed is many small pieces the allocator would keep.
  util::release_free_heap();
  return b;
}

}  // namespace velko::core::content
