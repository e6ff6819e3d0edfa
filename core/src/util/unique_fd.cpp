/*
 * Holds the one call through which a descriptor is closed.
 */
#include "util/unique_fd.h"

#include <unistd.h>

namespace velko::core::util {

void UniqueFd::close_fd(int fd) { ::close(fd); }

}  // namespace velko::core::util
