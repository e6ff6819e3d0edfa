// Reading and replacing the small configuration files the tool edits in the
// invoking person's home (the assistants' files, Claude Code's settings, the
// kept key and program).
//
// Replacement is atomic: the new content goes to a temporary file in the
// same folder, which is renamed over the old one, so a reader never sees a
// half-written file and a failed write leaves the old one whole. Only a
// regular file is replaced. A replaced file keeps its permission bits and,
// where the process may set them, its owner and group.
//
// Symbolic links count when root or the process's own user owns them (the
// system's links, the person's own dotfile links); a replacement through
// such a link replaces its target and keeps the link. Any other link on the
// way, or at the file, refuses the write: under sudo the tool writes into
// another person's home as root, and a link planted there could point the
// write anywhere. Files and folders that root creates in another person's
// home are given to the owner of the folder they are created in, so the
// person's assistants can still read and change them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "main/cli_error.h"

namespace velko::cli::assistants {

// Largest configuration file read. Claude Code's ".claude.json" grows with
// every project it has seen, so the bound is generous.
inline constexpr size_t kMaxConfigBytes = 64u * 1024 * 1024;

// The file does not exist (nor does a folder on its way).
struct FileMissing {};

// The whole content of `path`, FileMissing, or an error naming the path when
// the file exists but cannot be read, is not a regular file or is larger
// than `max_bytes`. Symbolic links are followed for reading. Opening never
// blocks (a FIFO is refused, not waited on).
std::variant<std::string, FileMissing, CliError> read_text_file(const std::string& path,
                                                                size_t max_bytes = kMaxConfigBytes);

// Replaces (or creates) `path` with `bytes` atomically (see above). `mode`, when given,
// is the file's permission bits from the first byte on (for files holding a
// key); otherwise an existing file's bits are kept and a new file gets 0666
// less the umask. The error's message is "writing " followed by the path,
// with the reason as its cause; the old file (or its absence) is then
// unchanged.
std::optional<CliError> replace_file(const std::string& path, std::string_view bytes,
                                     std::optional<mode_t> mode = std::nullopt);

// Creates the folder `path` with its missing parents (mode 0777 less the
// umask). Fails with the system's reason, naming the folder.
std::optional<CliError> create_folders(const std::string& path);

// The first symbolic link on the way to `path` (its folders, not the file
// itself) that does not count (see above), or nothing.
std::optional<std::string> untrusted_link_on_way(const std::string& path);

// `home` joined with a relative path.
std::string home_path(const std::string& home, std::string_view relative);

// The invoking person's home (`home_dir`), or nothing when it fails.
std::optional<std::string> home_folder();
// True when `path` is a folder (links followed).
bool is_folder(const std::string& path);
// True when something of any kind exists at `path` (a link itself counts).
bool path_exists(const std::string& path);

}  // namespace velko::cli::assistants
