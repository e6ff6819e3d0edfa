/*
 * Writes a byte string to a file with plain system calls, carrying on after short or interrupted
 * writes. A failure part-way leaves the file truncated or partly written.
 */
#include "util/file_write.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace velko::core::util {

Status write_whole_file(const std::string& path, std::string_view bytes, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Error::io_errno(path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error::io_errno(path, err);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only here.
  if (::close(fd) != 0) return Error::io_errno(path, errno);
  return {};
}

}  // namespace velko::core::util
