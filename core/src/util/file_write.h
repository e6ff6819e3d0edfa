// Writing a whole file from memory.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>

#include "error.h"

namespace velko::core::util {

// Creates or truncates `path` (created with `mode`, less the umask) and
// writes all of `bytes`; an Io error naming the path otherwise.
Status write_whole_file(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace velko::core::util
