/*
 * Collects a file's bytes through one descriptor until end of file, a read error or the size
 * bound.
 */
#include "proc_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velko::host {

std::optional<std::string> read_bounded(const std::string& path, size_t max) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The last read can overshoot the bound, so the data is cut back to exactly `max` bytes.
    if (data.size() >= max) {
      data.resize(max);
      break;
    }
  }
  ::close(fd);
  return data;
}

}  // namespace velko::host
