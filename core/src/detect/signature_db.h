// The agent's view of a signature database file: read into memory once,
// validated once (header, family table and the order of every entry), then
// answered from those bytes without further copies. What happens to the file
// after `open` (a truncation, a rewrite in place) does not reach the value.
//
// Thread-safety: immutable after `open`; any number of threads may look up
// at once without locking. Move-only; the content bundle shares one value by
// reference count, and the bytes live as long as the value.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "csig/database.h"
#include "error.h"

namespace velko::core::detect {

class SignatureDb {
 public:
  // Opens (following a symbolic link), reads and validates the file. I/O
  // failures give the Io error ("io: not a regular file" for a folder or a
  // device), a malformed database the Content error with the format's text
  // ("content: database truncated: header"). The file descriptor is closed
  // before returning in every case.
  static Result<SignatureDb> open(const std::string& path);

  SignatureDb(SignatureDb&&) noexcept = default;
  SignatureDb& operator=(SignatureDb&&) noexcept = default;
  SignatureDb(const SignatureDb&) = delete;
  SignatureDb& operator=(const SignatureDb&) = delete;

  // Absent for a digest not listed or not 32 bytes long; never fails.
  std::optional<csig::Match> lookup(csig::Bytes digest) const;
  // The digest as hex (either case, white space around it allowed); absent
  // unless it decodes to exactly 32 bytes.
  std::optional<csig::Match> lookup_hex(std::string_view text) const;

  const csig::Validated& validated() const { return validated_; }
  uint64_t db_version() const { return validated_.db_version; }
  uint64_t count() const { return validated_.count; }

 private:
  SignatureDb(std::unique_ptr<uint8_t[]> bytes, size_t len, const csig::Validated& v)
      : bytes_(std::move(bytes)), len_(len), validated_(v) {}
  csig::Bytes bytes() const { return {bytes_.get(), len_}; }

  std::unique_ptr<uint8_t[]> bytes_;  // the file's content as read by `open`
  size_t len_ = 0;
  csig::Validated validated_;
};

}  // namespace velko::core::detect
