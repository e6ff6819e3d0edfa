// One item of the quarantine store and its JSON form.
//
// JSON form (the table body and the entries of the control socket's list
// reply): one compact object with the keys "id", "original_path",
// "stored_path", "sha256" (null when absent), "reason", "quarantined_at" and
// "status" in this order; "quarantined_at" is the nine-number array (year,
// day of year, hour, minute, second, nanosecond, offset hours, minutes and
// seconds), e.g. [2026,353,14,3,7,120000000,0,0,0]. Paths are written as
// UTF-8 with invalid bytes replaced by U+FFFD.
//
// The stored body is that object, followed, only for a path whose bytes are
// not valid UTF-8, by "original_path_bytes" / "stored_path_bytes" with the
// path's bytes in lower-case hex, so that restore and delete act on the real
// file, and, for entries that recorded them, by "original_attributes": the
// file's owner, group and permission bits as it was taken and its "user."
// extended attributes, {"uid":N,"gid":N,"mode":N,"xattrs":[[name,value],..]}
// with names and values in lower-case hex; restore gives them back. Entries
// written before that key existed load without it. Readers accept the object with keys in any order (unknown keys
// ignored, "sha256" optional, a repeated key refused) and the array of the
// seven values in field order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"
#include "respond/safe_move.h"
#include "util/datetime.h"
#include "util/json.h"
#include "util/uuid.h"

namespace velko::core::respond {

// Where a quarantined item stands. (Not `Status`: that is the core's result
// type in the enclosing namespace.)
enum class EntryStatus { Quarantined = 0, Restored = 1, Deleted = 2 };

// "quarantined", "restored", "deleted".
std::string_view entry_status_text(EntryStatus s);
std::optional<EntryStatus> parse_entry_status(std::string_view s);

struct Entry {
  util::Uuid id;
  std::string original_path;  // the file system's bytes, as the caller gave them
  std::string stored_path;    // bytes
  std::optional<std::string> sha256;
  std::string reason;
  util::DateTime quarantined_at;
  EntryStatus status = EntryStatus::Quarantined;
  // The file as it was taken; absent in entries recorded before it was kept.
  // Kept in the stored body only (`xattrs_complete` is not stored).
  std::optional<FileAttributes> original_attributes;

  bool operator==(const Entry& o) const {
    return id == o.id && original_path == o.original_path && stored_path == o.stored_path && sha256 == o.sha256 &&
           reason == o.reason && quarantined_at.identical(o.quarantined_at) && status == o.status &&
           original_attributes.has_value() == o.original_attributes.has_value() &&
           (!original_attributes || (original_attributes->uid == o.original_attributes->uid &&
                                     original_attributes->gid == o.original_attributes->gid &&
                                     original_attributes->mode == o.original_attributes->mode &&
                                     original_attributes->xattrs == o.original_attributes->xattrs));
  }
};

// Writes the entry object (the seven keys, lossy paths) as one value.
void write_entry(util::JsonWriter& w, const Entry& e);
// The entry object's text.
std::string entry_to_json(const Entry& e);
// The stored body: the entry object plus the raw path bytes where needed and
// the original attributes when recorded.
std::string entry_body_json(const Entry& e);
// Reads either form; Json errors with the reader's texts.
Result<Entry> entry_from_json(std::string_view text);
Result<Entry> entry_from_value(const util::Json& v);

}  // namespace velko::core::respond
