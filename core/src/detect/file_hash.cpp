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

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

HashOr<UniqueFd> open_regular(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return HashError::not_regular();
    return HashError::io(Error::io_errno(err));
  }
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HashError::io(Error::io_errno(errno));
  if (!S_ISREG(st.st_mode)) return HashError::not_regular();
  return owned;
}

HashOr<FileDigest> sha256_file(const std::string& path, uint64_t max_bytes) {
  auto file = open_regular(path);
  if (!file.ok()) return file.error();
  const int fd = file.value().get();

  struct stat st {};
  if (::fstat(fd, &st) != 0) return HashError::io(Error::io_errno(errno));
  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), sha256_md(), nullptr) != 1) {
    return HashError::io(Error::io("sha256: digest initialisation failed"));
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  const size_t buf_len =
      size >= kHashBufferBytes ? kHashBufferBytes : std::max(kMinHashBufferBytes, static_cast<size_t>(size) + 1);
  const std::unique_ptr<uint8_t[]> buf(new uint8_t[buf_len]);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_retry(fd, buf.get(), buf_len);
    if (n < 0) return HashError::io(Error::io_errno(errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return HashError::too_large();
    if (EVP_DigestUpdate(ctx.get(), buf.get(), static_cast<size_t>(n)) != 1) {
      return HashError::io(Error::io("sha256: digest update failed"));
    }
  }
  FileDigest out;
  out.bytes = total;
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.sha256.data(), &len) != 1 || len != out.sha256.size()) {
    return HashError::io(Error::io("sha256: digest finalisation failed"));
  }
  return out;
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
  const int fd = file.value().get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HashError::io(Error::io_errno(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return HashError::too_large();

  // Room for the size the metadata gives plus one byte, so that the common
  // case ends with one read and the end-of-file read; a file that grows
  // meanwhile is read on in chunks up to the bound.
  buf.reserve(static_cast<size_t>(size) + 1);
  size_t have = 0;
  for (;;) {
    if (have == buf.capacity()) {
      if (have > max_bytes) return HashError::too_large();
      // One byte past the bound is enough to see it crossed.
      const uint64_t bound = max_bytes == UINT64_MAX ? UINT64_MAX : max_bytes + 1;
      const uint64_t want = std::min<uint64_t>(bound, have + kHashBufferBytes);
      ReadBuffer bigger;
      bigger.reserve(static_cast<size_t>(want));
      std::copy_n(buf.data(), have, bigger.data());
      buf = std::move(bigger);
    }
    const ssize_t n = read_retry(fd, buf.data() + have, buf.capacity() - have);
    if (n < 0) return HashError::io(Error::io_errno(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
    if (have > max_bytes) return HashError::too_large();
  }
  return std::span<const uint8_t>(buf.data(), have);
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
