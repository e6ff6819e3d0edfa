#include "detect/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "util/hex.h"

namespace velko::core::detect {
namespace {

// The largest read of one hash: big enough that the per-call overhead
// vanishes against the digest work, small enough to stay in the CPU's caches.
constexpr size_t kHashBufferBytes = 1048576;
// Smaller files get a buffer just larger than their size (so one read plus
// the end-of-file read), at least this big, which spares them the cost of
// mapping and faulting in a fresh megabyte per file.
constexpr size_t kMinHashBufferBytes = 65536;

// The SHA-256 implementation, fetched once: an implicit fetch on every
// initialisation costs a provider lookup per file.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

ssize_t read_retry(int fd, void* buf, size_t len) {
  for (;;) {
    const ssize_t n = ::read(fd, buf, len);
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

HashOr<util::UniqueFd> open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return HashError::not_regular();
    return HashError::io(Error::io_errno(err));
  }
  util::UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HashError::io(Error::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return HashError::not_regular();
  return owned;
}

namespace {

// A digest under way; `update` is a no-op when hashing is off.
class Hasher {
 public:
  explicit Hasher(bool on) {
    if (!on) return;
    ctx_.reset(EVP_MD_CTX_new());
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), sha256_md(), nullptr) == 1;
  }
  bool ok() const { return ok_; }
  bool update(const uint8_t* p, size_t n) { return !ctx_ || EVP_DigestUpdate(ctx_.get(), p, n) == 1; }
  bool finish(Digest& out) {
    unsigned int len = 0;
    return EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) == 1 && len == out.size();
  }

 private:
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx_;
  bool ok_ = true;
};

// Reads `fd` to its end, passing each chunk to `hasher`. With `keep` the
// chunks are laid one after the other in `buf`; without it each chunk
// overwrites the last. Returns the number of bytes read.
HashOr<uint64_t> read_all(int fd, uint64_t size_hint, uint64_t max_bytes, ReadBuffer& buf, bool keep,
                          Hasher& hasher) {
  // One byte past the bound is enough to see it crossed.
  const uint64_t bound = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
  const uint64_t expect = std::min(size_hint, max_bytes);
  if (keep) {
    // Room for the size the metadata gives plus one byte, so that the common
    // case ends with the end-of-file read; a file that grows meanwhile is
    // read on in chunks up to the bound.
    buf.reserve(static_cast<size_t>(expect) + 1);
  } else {
    buf.reserve(expect >= kHashBufferBytes ? kHashBufferBytes
                                           : std::max(kMinHashBufferBytes, static_cast<size_t>(expect) + 1));
  }
  uint64_t total = 0;
  size_t have = 0;  // bytes kept in `buf`
  for (;;) {
    if (keep && have == buf.capacity()) {
      const uint64_t want = std::min<uint64_t>(bound, have + kHashBufferBytes);
      ReadBuffer bigger;
      bigger.reserve(static_cast<size_t>(want));
      std::copy_n(buf.data(), have, bigger.data());
      buf = std::move(bigger);
    }
    uint8_t* at = buf.data() + have;
    const size_t room = std::min(buf.capacity() - have, kHashBufferBytes);
    const ssize_t n = read_retry(fd, at, room);
    if (n < 0) return HashError::io(Error::io_errno(errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return HashError::too_large();
    if (!hasher.update(at, static_cast<size_t>(n))) return HashError::io(Error::io("sha256: digest update failed"));
    if (keep) have += static_cast<size_t>(n);
  }
  return total;
}

}  // namespace

HashOr<FileStamp> stamp_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HashError::io(Error::io_errno(errno));
  FileStamp s;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  s.ctime_sec = st.st_ctim.tv_sec;
  s.ctime_nsec = st.st_ctim.tv_nsec;
  return s;
}

HashOr<HashedContent> hash_open_file(int fd, uint64_t size_hint, uint64_t max_bytes, ReadBuffer& buf, bool keep) {
  Hasher hasher(true);
  if (!hasher.ok()) return HashError::io(Error::io("sha256: digest initialisation failed"));
  auto total = read_all(fd, size_hint, max_bytes, buf, keep, hasher);
  if (!total.ok()) return total.error();
  HashedContent out;
  out.digest.bytes = total.value();
  if (!hasher.finish(out.digest.sha256)) return HashError::io(Error::io("sha256: digest finalisation failed"));
  if (keep) out.content = std::span<const uint8_t>(buf.data(), static_cast<size_t>(total.value()));
  return out;
}

HashOr<FileDigest> sha256_file(const std::string& path, uint64_t max_bytes) {
  auto file = open_regular(path);
  if (!file.ok()) return file.error();
  auto stamp = stamp_of(file.value().get());
  if (!stamp.ok()) return stamp.error();
  ReadBuffer buf;
  auto r = hash_open_file(file.value().get(), stamp.value().size, max_bytes, buf, false);
  if (!r.ok()) return r.error();
  return r.value().digest;
}

void ReadBuffer::reserve(size_t n) {
  if (n <= cap_) return;
  // Grow geometrically so a run of slightly larger files reallocates rarely.
  const size_t cap = std::max(n, cap_ + cap_ / 2);
  data_.reset(new uint8_t[cap]);
  cap_ = cap;
}

HashOr<std::span<const uint8_t>> read_regular(const std::string& path, uint64_t max_bytes, ReadBuffer& buf) {
  auto file = open_regular(path);
  if (!file.ok()) return file.error();
  auto stamp = stamp_of(file.value().get());
  if (!stamp.ok()) return stamp.error();
  if (stamp.value().size > max_bytes) return HashError::too_large();
  Hasher none(false);
  auto total = read_all(file.value().get(), stamp.value().size, max_bytes, buf, true, none);
  if (!total.ok()) return total.error();
  return std::span<const uint8_t>(buf.data(), static_cast<size_t>(total.value()));
}

HashOr<std::string> read_regular(const std::string& path, uint64_t max_bytes) {
  ReadBuffer buf;
  auto r = read_regular(path, max_bytes, buf);
  if (!r.ok()) return r.error();
  return std::string(reinterpret_cast<const char*>(r.value().data()), r.value().size());
}

Digest sha256_bytes(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  // EVP_Digest fails only on allocation failure; the zero digest stands then.
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, sha256_md(), nullptr);
  return d;
}

std::string to_hex(const Digest& d) { return util::to_hex(d.data(), d.size()); }

}  // namespace velko::core::detect
