// SHA-256 of files and buffers, and the safe way the content scan opens a
// file: never following a final symbolic link and never blocking on a FIFO or
// a device. All functions are thread-safe and keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "csig/database.h"
#include "error.h"
#include "util/unique_fd.h"

namespace velko::core::detect {

using Digest = csig::Digest;

// Why a file could not be hashed.
class HashError {
 public:
  enum class Kind { NotRegular, TooLarge, Io };

  static HashError not_regular() { return HashError(Kind::NotRegular, Error::io({})); }
  static HashError too_large() { return HashError(Kind::TooLarge, Error::io({})); }
  static HashError io(Error e) { return HashError(Kind::Io, std::move(e)); }

  Kind kind() const { return kind_; }
  // The I/O error of `Io`.
  const Error& io_error() const { return io_; }

 private:
  HashError(Kind k, Error io) : kind_(k), io_(std::move(io)) {}
  Kind kind_;
  Error io_;
};

// A value of type T or a HashError.
template <typename T>
using HashOr = Result<T, HashError>;

struct FileDigest {
  Digest sha256{};
  uint64_t bytes = 0;  // number of bytes hashed
};

// Opens read-only with O_NOFOLLOW|O_NONBLOCK, then checks through the
// descriptor that it is a regular file. A final symbolic link, a directory,
// a FIFO or a device give NotRegular; other failures give Io.
HashOr<util::UniqueFd> open_regular(const std::string& path);

// Streams the file through one 1 MiB buffer. More than `max_bytes` bytes
// gives TooLarge (at most one buffer is read beyond the bound); pass
// UINT64_MAX for no bound.
HashOr<FileDigest> sha256_file(const std::string& path, uint64_t max_bytes);

// A growable byte buffer that is reused across reads: it never shrinks and
// never zero-fills, so reading many files costs no fresh pages after the
// largest one. Not thread-safe; one per thread of work.
class ReadBuffer {
 public:
  // Makes room for at least `n` bytes; the contents are not kept.
  void reserve(size_t n);
  uint8_t* data() { return data_.get(); }
  size_t capacity() const { return cap_; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t cap_ = 0;
};

// Reads a whole regular file, opened as `open_regular` does, into `buf`; the
// returned view lives until the next use of `buf`. More than `max_bytes`
// bytes gives TooLarge.
HashOr<std::span<const uint8_t>> read_regular(const std::string& path, uint64_t max_bytes, ReadBuffer& buf);

// What tells one version of an open file from the next without reading it:
// its size and its modification and change times. Every write or truncation
// moves the change time, so two equal stamps taken around a read mean no
// writer was seen between them (within the file system's clock granularity).
struct FileStamp {
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  int64_t ctime_sec = 0;
  int64_t ctime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of an open descriptor; Io when it cannot be read.
HashOr<FileStamp> stamp_of(int fd);

// One read of an open file with the digest computed on the way, chunk by
// chunk while each is still in the CPU's caches. With `keep` the whole
// content stays in `buf` (the returned `content` views it until the next use
// of `buf`), so that the bytes judged later are exactly the bytes hashed;
// without it `buf` is reused per chunk and `content` is empty. `size_hint`
// (the size from the metadata) only sizes the buffer. More than `max_bytes`
// bytes gives TooLarge.
struct HashedContent {
  FileDigest digest;
  std::span<const uint8_t> content;
};
HashOr<HashedContent> hash_open_file(int fd, uint64_t size_hint, uint64_t max_bytes, ReadBuffer& buf, bool keep);
// The same into a fresh string.
HashOr<std::string> read_regular(const std::string& path, uint64_t max_bytes);

Digest sha256_bytes(std::span<const uint8_t> bytes);
inline Digest sha256_bytes(std::string_view bytes) { return sha256_bytes(csig::as_bytes(bytes)); }

// Lower-case hex of a digest.
std::string to_hex(const Digest& d);

}  // namespace velko::core::detect
