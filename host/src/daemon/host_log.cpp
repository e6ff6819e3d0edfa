#include "daemon/host_log.h"

#include <unistd.h>

#include "system_log.h"

namespace velko::host::daemon {

void StdHostLog::stderr_line(std::string_view text) {
  stderr_only(text);
  // This system has no unified log to hold the standard-error lines of a
  // service: they go to the system log as well.
  system_log(text);
}

void StdHostLog::stderr_only(std::string_view text) {
  std::string out(text);
  out += '\n';
  ssize_t rc = ::write(STDERR_FILENO, out.data(), out.size());
  (void)rc;
}

void StdHostLog::system(std::string_view text) { system_log(text); }

}  // namespace velko::host::daemon
