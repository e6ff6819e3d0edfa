// An owned file descriptor: the one holder of a descriptor in the tree.
// Move-only; the descriptor is closed when the holder dies or is reset, and
// never twice. A default holder (and one given a negative number) holds
// nothing. Not thread-safe: one owner at a time, like the descriptor itself.
#pragma once

#include <utility>

namespace velko::core::util {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  // The descriptor, still owned here; -1 when nothing is held.
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives the descriptor up without closing it; the holder is then empty.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (its close error is not reported) and holds
  // `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0 && fd_ != fd) close_fd(fd_);
    fd_ = fd;
  }

 private:
  // close(2), kept out of this header so that its users do not all see the
  // system's declarations.
  static void close_fd(int fd);

  int fd_ = -1;
};

}  // namespace velko::core::util
