#include "detect/file_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace velko::core::detect {
namespace {

// One read buffer per hash: big enough that the per-call overhead vanishes
// against the digest work, small enough to stay in the CPU's caches.
constexpr size_t kHashBufferBytes = 1048576;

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

  std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    return HashError::io(Error::io("sha256: digest initialisation failed"));
  }
  std::vector<uint8_t> buf(kHashBufferBytes);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = read_retry(fd, buf.data(), buf.size());
    if (n < 0) return HashError::io(Error::io_errno(errno));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_bytes) return HashError::too_large();
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n)) != 1) {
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

HashOr<std::string> read_regular(const std::string& path, uint64_t max_bytes) {
  auto file = open_regular(path);
  if (!file.ok()) return file.error();
  const int fd = file.value().get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return HashError::io(Error::io_errno(errno));
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size > max_bytes) return HashError::too_large();

  // Sized from the metadata; a file that grows meanwhile is read on in
  // chunks up to the bound.
  std::string out;
  out.resize(static_cast<size_t>(size));
  size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (out.size() >= max_bytes) {
        // At the bound: one more byte means the file is too large.
        char probe;
        const ssize_t n = read_retry(fd, &probe, 1);
        if (n < 0) return HashError::io(Error::io_errno(errno));
        if (n == 0) break;
        return HashError::too_large();
      }
      const uint64_t grow = std::min<uint64_t>(kHashBufferBytes, max_bytes - out.size());
      out.resize(out.size() + static_cast<size_t>(grow));
    }
    const ssize_t n = read_retry(fd, out.data() + have, out.size() - have);
    if (n < 0) return HashError::io(Error::io_errno(errno));
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

Digest sha256_bytes(std::span<const uint8_t> bytes) {
  Digest d{};
  unsigned int len = 0;
  // EVP_Digest fails only on allocation failure; the zero digest stands then.
  EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string to_hex(const Digest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(d.size() * 2, '0');
  for (size_t i = 0; i < d.size(); ++i) {
    out[2 * i] = kHex[d[i] >> 4];
    out[2 * i + 1] = kHex[d[i] & 0xF];
  }
  return out;
}

}  // namespace velko::core::detect
