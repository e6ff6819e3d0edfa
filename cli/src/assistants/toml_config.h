// The TOML configuration files of Codex and Grok Build, edited as text line
// by line: the product's table "[mcp_servers.velko]" (with its sub-tables)
// is cut out or written at the end, and every other line stays as it is.
//
// No TOML parser rewrites the file. The line reader follows only as much of
// TOML as it needs to tell a table header from a line that merely begins
// with "[" inside a multi-line string or array, so such a value is never
// taken apart. A file whose strings or arrays it cannot follow to their end,
// or one that defines the product's server in another form (a dotted key or
// an inline table, which a table of the same name would contradict), is
// left untouched with an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/cli_error.h"

namespace velko::cli::assistants {

struct TomlSplit {
  std::string table;  // the product's table, each line followed by "\n"
  std::string rest;   // everything else, each line followed by "\n"
  // Why the file must not be edited, when it must not; the texts above are
  // still filled as far as they could be told apart.
  std::optional<std::string> problem;
};

// Splits `text` into the product's table and everything else. Lines end at
// "\n" (a "\r" before it is dropped; a last line without "\n" counts). A
// line whose trimmed text begins with "[" outside any multi-line value is a
// header; its name is what stands between the leading "[" characters and
// the first "]", without spaces and quotes. "mcp_servers.velko" and names
// that begin with "mcp_servers.velko." start the product's table; any other
// header ends it.
TomlSplit toml_split_server_table(std::string_view text);

// Writes the product's table, with the URL and the key in the header-key's
// inline table, at the end of the file under the home directory (created
// with its folders when missing; mode 0600). Errors: "unexpected characters
// in the token or address" (nothing written), the home folder's, a file that
// exists but cannot be read, a file that must not be edited (see above), and
// "writing <path>".
std::optional<CliError> toml_set_server(std::string_view relative, std::string_view header_key, std::string_view key,
                                        std::string_view url);

// Cuts the product's table out of the file under the home directory; true
// when it was there and the rest was written back. Any failure (no home, an
// unreadable file, one that must not be edited, the write): false.
bool toml_remove_server(std::string_view relative);

// The product's table in the file under `home`, or nothing when the file
// cannot be read or holds none.
std::optional<std::string> toml_server_table(const std::string& home, std::string_view relative);

}  // namespace velko::cli::assistants
