#include "detect/signature_db.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "csig/record.h"
#include "csig/utf8.h"
#include "detect/file_hash.h"

namespace velko::core::detect {

Result<SignatureDb> SignatureDb::open(const std::string& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return Error::io_errno(errno);
  const UniqueFd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Error::io_errno(errno);
  const auto len = static_cast<size_t>(st.st_size);

  void* map = nullptr;
  if (len > 0) {
    map = ::mmap(nullptr, len, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (map == MAP_FAILED) return Error::io_errno(errno);
  }
  auto release = [&] {
    if (map) ::munmap(map, len);
  };
  const csig::Bytes bytes(static_cast<const uint8_t*>(map), len);
  auto parsed = csig::Database::parse(bytes);
  if (!parsed.ok()) {
    release();
    return Error::content(parsed.error().text());
  }
  if (auto unsorted = parsed->verify_sorted()) {
    release();
    return Error::content(unsorted->text());
  }
  return SignatureDb(map, len, parsed->validated());
}

SignatureDb::SignatureDb(SignatureDb&& o) noexcept
    : map_(std::exchange(o.map_, nullptr)), len_(std::exchange(o.len_, 0)), validated_(o.validated_) {}

SignatureDb& SignatureDb::operator=(SignatureDb&& o) noexcept {
  if (this != &o) {
    if (map_) ::munmap(map_, len_);
    map_ = std::exchange(o.map_, nullptr);
    len_ = std::exchange(o.len_, 0);
    validated_ = o.validated_;
  }
  return *this;
}

SignatureDb::~SignatureDb() {
  if (map_) ::munmap(map_, len_);
}

std::optional<csig::Match> SignatureDb::lookup(csig::Bytes digest) const {
  if (!map_) return std::nullopt;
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
