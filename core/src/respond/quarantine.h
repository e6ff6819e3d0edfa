// The quarantine store: takes a detected file off its place, keeps it inert
// in a root-only directory, records it as an `Entry` in the state store's
// `quarantine` table, and lists, restores and deletes the entries.
//
// Layout under the store root: YYYY/MM/DD/<id>/<name>, the date that
// `quarantined_at` carries in its own offset (year at least four digits),
// <name> the file's last path component when it is valid UTF-8, else "file".
// Store directories are created 0700. A stored file with a single link is
// marked with the attribute kQuarantineXattr (value: the reason) and loses
// its execute bits; a file with other hard links is left as it is.
//
// Invariants: no file is left in the store without a row (when recording
// fails after the move, the file is moved back); rows are never removed and
// the store removes no directory. Entries go quarantined -> restored or
// deleted, restored -> deleted.
//
// Thread-safety: any number of threads may use one value at once. It has no
// lock of its own: every statement runs under the state store's lock, and
// set_status holds it across its read and its update. No lock spans a file
// move or a platform call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "paths.h"
#include "platform.h"
#include "respond/entry.h"
#include "state/state.h"
#include "util/datetime.h"
#include "util/uuid.h"

namespace velko::core::respond {

// The marking attribute; on this system attributes of ordinary files live in
// the "user." namespace.
inline constexpr std::string_view kQuarantineXattr = "user.com.velko.quarantined";

class Quarantine {
 public:
  // Borrows `platform` and `state`, which must outlive the value. `root` is
  // the store directory (the fixed system path unless a test points it
  // elsewhere).
  Quarantine(Platform& platform, state::State& state, std::string root = std::string(paths::kQuarantineDir))
      : platform_(platform), state_(state), root_(std::move(root)) {}

  const std::string& root() const { return root_; }

  // Moves the regular file at `path` into the store and records it. Errors:
  // quarantine "path is already in the quarantine store", "not a regular
  // file", "move: <move error>"; io for a path that cannot be looked up;
  // json or database when recording fails (the file is then moved back).
  Result<Entry> quarantine(const std::string& path, const std::optional<std::string>& sha256,
                           const std::string& reason, const util::DateTime& at);

  // The entry with that id; nothing when no row has it.
  Result<std::optional<Entry>> get(const util::Uuid& id);

  // The newest `limit` entries, newest first. A row that does not read is
  // skipped with a warning; only a failing statement fails the listing.
  Result<std::vector<Entry>> list(uint32_t limit);

  // Puts the stored file back at its original path (never replacing a file
  // there) with the owner, group, permission bits and "user." extended
  // attributes recorded when it was taken (entries without them: as it lies
  // in the store), and allow-lists its hash, taken from the stored file, at
  // `now`. The allow-list write comes first; every failure leaves the file
  // in the store and the entry quarantined. Errors: quarantine "no such
  // entry", "entry is not quarantined", "restore attributes: <error>";
  // database when the allow-list write fails; platform when the file cannot
  // be moved back.
  Status restore(const util::Uuid& id, const util::DateTime& now);

  // Removes the stored file while the entry is quarantined and marks the
  // entry deleted; an entry already restored or deleted is marked deleted
  // without touching any file. Errors: quarantine "no such entry"; platform
  // when the file cannot be removed (the entry stays quarantined).
  Status delete_entry(const util::Uuid& id);

  // Rewrites the entry's status in its body and columns. Error: quarantine
  // "no such entry".
  Status set_status(const util::Uuid& id, EntryStatus status);

 private:
  Status record(const Entry& entry);

  Platform& platform_;
  state::State& state_;
  std::string root_;
};

// The stored path of an item: root/YYYY/MM/DD/<id>/<name>.
std::string stored_path_for(std::string_view root, const util::DateTime& at, const util::Uuid& id,
                            std::string_view original_path);

// True when `path` is `root` or below it, compared component by component
// (a sibling "quarantine2" is not inside "quarantine").
bool is_inside(std::string_view path, std::string_view root);

}  // namespace velko::core::respond
