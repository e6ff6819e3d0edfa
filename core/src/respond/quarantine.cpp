#include "respond/quarantine.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "detect/hashcache.h"
#include "respond/safe_move.h"
#include "util/text.h"

namespace velko::core::respond {
namespace {

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view name = path.substr(i, j - i);
    if (!name.empty() && name != ".") out.push_back(name);
    i = j + 1;
  }
  return out;
}

std::string last_component(std::string_view path) {
  auto parts = path_components(path);
  return parts.empty() ? std::string() : std::string(parts.back());
}

// The directory `dir` with its symbolic links resolved (missing trailing
// components kept); `dir` unchanged when that fails.
std::string resolved_dir(const std::string& dir) {
  std::error_code ec;
  auto out = std::filesystem::weakly_canonical(dir, ec);
  return ec ? dir : out.string();
}

// The file `path` with the links of its directories resolved; the final
// component is kept as it is.
std::string resolved_file(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.has_filename()) return path;
  return (std::filesystem::path(resolved_dir(p.parent_path().string())) / p.filename()).string();
}

}  // namespace

bool is_inside(std::string_view path, std::string_view root) {
  // Absolute and relative paths never share a prefix.
  if (path.starts_with('/') != root.starts_with('/')) return false;
  auto p = path_components(path);
  auto r = path_components(root);
  if (r.size() > p.size()) return false;
  for (size_t i = 0; i < r.size(); ++i)
    if (p[i] != r[i]) return false;
  return true;
}

std::string stored_path_for(std::string_view root, const util::DateTime& at, const util::Uuid& id,
                            std::string_view original_path) {
  util::CivilTime c = at.civil();
  std::string name = last_component(original_path);
  if (name.empty() || !util::is_valid_utf8(name)) name = "file";
  std::string base(root);
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return fmt::format("{}/{:04}/{:02}/{:02}/{}/{}", base, c.year, c.month, c.day, id.to_string(), name);
}

Result<Entry> Quarantine::quarantine(const std::string& path, const std::optional<std::string>& sha256,
                                     const std::string& reason, const util::DateTime& at) {
  // The move follows root-owned links ("/private/var" for "/var"), so the
  // store may also be named through one; compare the resolved forms too.
  if (is_inside(path, root_) || is_inside(resolved_file(path), resolved_dir(root_)))
    return Error::quarantine("path is already in the quarantine store");
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return Error::io(IoError::os(errno).text());
  if (!S_ISREG(st.st_mode)) return Error::quarantine("not a regular file");

  Entry entry;
  entry.id = util::Uuid::new_v4();
  entry.original_path = path;
  entry.stored_path = stored_path_for(root_, at, entry.id, path);
  entry.sha256 = sha256;
  entry.reason = reason;
  entry.quarantined_at = at;
  entry.status = EntryStatus::Quarantined;

  FileAttributes taken;
  auto moved = move_file(path, entry.stored_path, &taken);
  if (!moved.ok()) return Error::quarantine("move: " + moved.error().text());
  const uint64_t links = moved.value();
  // A marker left from an earlier stay in the store is not the file's own.
  std::erase_if(taken.xattrs, [](const auto& a) { return a.first == kQuarantineXattr; });
  if (!taken.xattrs_complete) {
    spdlog::warn("quarantined file's extended attributes not all kept; restore will lack them path={} kept={}",
                 util::utf8_lossy(path), taken.xattrs.size());
  }
  entry.original_attributes = std::move(taken);

  if (auto recorded = record(entry); !recorded.ok()) {
    // Never leave a file in the store without its row.
    auto back = move_back(entry.stored_path, path);
    if (!back.ok())
      spdlog::error("quarantined file not recorded and not moved back: path={} stored={} error={}",
                    util::utf8_lossy(path), util::utf8_lossy(entry.stored_path), back.error().text());
    return std::move(recorded).error();
  }

  // Marking waits until the row exists, so that a file moved back after a
  // failed record comes back unchanged.
  if (links <= 1) {
    (void)platform_.set_xattr(entry.stored_path, std::string(kQuarantineXattr), reason);
    (void)platform_.strip_exec_bits(entry.stored_path);
  } else {
    spdlog::warn("quarantined file has other hard links; mode left unchanged path={} links={}",
                 util::utf8_lossy(path), links);
  }
  return entry;
}

Status Quarantine::record(const Entry& entry) {
  const std::string body = entry_body_json(entry);
  VELKO_ASSIGN_OR_RETURN(auto conn, state_.conn());
  return conn->execute(
      "INSERT INTO quarantine (id, quarantined_at, status, sha256, body)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5)",
      entry.id.to_string(), util::to_stored_text(entry.quarantined_at), "quarantined", entry.sha256, body);
}

Result<std::optional<Entry>> Quarantine::get(const util::Uuid& id) {
  std::string body;
  {
    VELKO_ASSIGN_OR_RETURN(auto conn, state_.conn());
    VELKO_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT body FROM quarantine WHERE id = ?1"));
    VELKO_TRY(st.bind_all(id.to_string()));
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return std::optional<Entry>();
    VELKO_ASSIGN_OR_RETURN(body, st.text(0));
  }
  VELKO_ASSIGN_OR_RETURN(Entry e, entry_from_json(body));
  return std::optional<Entry>(std::move(e));
}

Result<std::vector<Entry>> Quarantine::list(uint32_t limit) {
  std::vector<Entry> out;
  VELKO_ASSIGN_OR_RETURN(auto conn, state_.conn());
  VELKO_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT body FROM quarantine ORDER BY quarantined_at DESC LIMIT ?1"));
  VELKO_TRY(st.bind_all(static_cast<int64_t>(limit)));
  for (;;) {
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) break;
    auto body = st.text(0);
    if (!body.ok()) {
      spdlog::warn("unreadable quarantine row skipped: error={}", body.error().text());
      continue;
    }
    auto e = entry_from_json(*body);
    if (!e.ok()) {
      spdlog::warn("unreadable quarantine row skipped: error={}", e.error().text());
      continue;
    }
    out.push_back(std::move(e).value());
  }
  return out;
}

Status Quarantine::set_status(const util::Uuid& id, EntryStatus status) {
  VELKO_ASSIGN_OR_RETURN(auto conn, state_.conn());
  std::string body;
  {
    VELKO_ASSIGN_OR_RETURN(auto st, conn->prepare("SELECT body FROM quarantine WHERE id = ?1"));
    VELKO_TRY(st.bind_all(id.to_string()));
    VELKO_ASSIGN_OR_RETURN(bool row, st.step());
    if (!row) return Error::quarantine("no such entry");
    VELKO_ASSIGN_OR_RETURN(body, st.text(0));
  }
  VELKO_ASSIGN_OR_RETURN(Entry e, entry_from_json(body));
  e.status = status;
  return conn->execute("UPDATE quarantine SET status = ?2, body = ?3 WHERE id = ?1", id.to_string(),
                       entry_status_text(status), entry_body_json(e));
}

Status Quarantine::restore(const util::Uuid& id, const util::DateTime& now) {
  VELKO_ASSIGN_OR_RETURN(auto found, get(id));
  if (!found) return Error::quarantine("no such entry");
  const Entry& e = *found;
  if (e.status != EntryStatus::Quarantined) return Error::quarantine("entry is not quarantined");

  // The digest comes from the stored file, which only root can reach, not
  // from the restored path, which its owner may change at once. It is
  // allow-listed before the file leaves the store: a failure then changes
  // nothing, and the entry stays quarantined with its file, so that the
  // restore can be asked for again.
  auto digest = sha256_file_guarded(e.stored_path);
  if (digest.ok()) {
    detect::HashCache cache(state_, 0, 0);
    VELKO_TRY(cache.put(digest.value(), detect::Cached::allowed(), now));
  }
  // Owner, mode and attributes go back onto the stored file inside the
  // store, so that the move carries them whichever way it takes; the
  // restored path itself is never touched by name.
  const std::string marker(kQuarantineXattr);
  auto remark = [&] {
    (void)platform_.set_xattr(e.stored_path, marker, e.reason);
    (void)platform_.strip_exec_bits(e.stored_path);
  };
  if (e.original_attributes) {
    auto reapplied = reapply_attributes(e.stored_path, *e.original_attributes, marker);
    if (!reapplied.ok()) {
      remark();
      return Error::quarantine("restore attributes: " + reapplied.error().text());
    }
  }
  if (auto back = platform_.restore_file(e.stored_path, e.original_path); !back.ok()) {
    if (e.original_attributes) remark();
    return back;
  }
  return set_status(id, EntryStatus::Restored);
}

Status Quarantine::delete_entry(const util::Uuid& id) {
  VELKO_ASSIGN_OR_RETURN(auto found, get(id));
  if (!found) return Error::quarantine("no such entry");
  if (found->status == EntryStatus::Quarantined) VELKO_TRY(platform_.delete_file(found->stored_path));
  return set_status(id, EntryStatus::Deleted);
}

}  // namespace velko::core::respond
