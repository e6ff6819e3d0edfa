// The agent's view of a signature database file: mapped read-only once,
// validated once (header, family table and the order of every entry), then
// answered from the mapping without copying.
//
// Thread-safety: immutable after `open`; any number of threads may look up
// at once without locking. Move-only; the content bundle shares one value by
// reference count, and the mapping lives as long as the value.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "csig/database.h"
#include "error.h"

namespace velko::core::detect {

class SignatureDb {
 public:
  // Opens (following a symbolic link), maps and validates the file. I/O
  // failures give the Io error, a malformed database the Content error with
  // the format's text ("content: database truncated: header"). The file
  // descriptor is closed before returning in every case.
  static Result<SignatureDb> open(const std::string& path);

  SignatureDb(SignatureDb&& o) noexcept;
  SignatureDb& operator=(SignatureDb&& o) noexcept;
  SignatureDb(const SignatureDb&) = delete;
  SignatureDb& operator=(const SignatureDb&) = delete;
  ~SignatureDb();

  // Absent for a digest not listed or not 32 bytes long; never fails.
  std::optional<csig::Match> lookup(csig::Bytes digest) const;
  // The digest as hex (either case, white space around it allowed); absent
  // unless it decodes to exactly 32 bytes.
  std::optional<csig::Match> lookup_hex(std::string_view text) const;

  const csig::Validated& validated() const { return validated_; }
  uint64_t db_version() const { return validated_.db_version; }
  uint64_t count() const { return validated_.count; }

 private:
  SignatureDb(void* map, size_t len, const csig::Validated& v) : map_(map), len_(len), validated_(v) {}
  csig::Bytes bytes() const { return {static_cast<const uint8_t*>(map_), len_}; }

  void* map_ = nullptr;  // nullptr for a zero-length file (never valid)
  size_t len_ = 0;
  csig::Validated validated_;
};

}  // namespace velko::core::detect
