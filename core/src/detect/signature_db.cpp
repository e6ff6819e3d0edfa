#include "detect/signature_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "csig/record.h"
#include "csig/utf8.h"
#include "detect/file_hash.h"

namespace velko::core::detect {

Result<SignatureDb> SignatureDb::open(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error::io_errno(errno);
  const util::UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
  if (!S_ISREG(st.st_mode)) return Error::io("not a regular file");

  // The whole file is read into memory once: a mapping would fault (SIGBUS)
  // on pages a later truncation of the file took away, and another writer's
  // change would show through it. A database of 100,000 digests is a few MB.
  const auto want = static_cast<size_t>(st.st_size);
  auto bytes = std::make_unique_for_overwrite<uint8_t[]>(want + 1);
  size_t len = 0;
  while (len < want) {
    const ssize_t n = ::read(fd.get(), bytes.get() + len, want - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::io_errno(errno);
    }
    if (n == 0) break;  // cut short since the fstat: judge what is there
    len += static_cast<size_t>(n);
  }
  auto parsed = csig::Database::parse(csig::Bytes(bytes.get(), len));
  if (!parsed.ok()) return Error::content(parsed.error().text());
  if (auto unsorted = parsed->verify_sorted()) return Error::content(unsorted->text());
  return SignatureDb(std::move(bytes), len, parsed->validated());
}

std::optional<csig::Match> SignatureDb::lookup(csig::Bytes digest) const {
  if (!bytes_) return std::nullopt;  // a moved-from value
  auto db = csig::Database::from_validated(bytes(), validated_);
  if (!db) return std::nullopt;
  return db->lookup(digest);
}

std::optional<csig::Match> SignatureDb::lookup_hex(std::string_view text) const {
  auto d = csig::decode_hex_digest(csig::trim_white_space(text));
  if (!d) return std::nullopt;
  return lookup(*d);
}

}  // namespace velko::core::detect
