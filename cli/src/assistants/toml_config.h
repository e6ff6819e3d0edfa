// The TOML configuration files of Codex and Grok Build, edited as text line
// by line: the product's table "[mcp_servers.velko]" (with its sub-tables)
// is cut out or written at the end, and every other byte stays as it is
// (comments, spacing, line ends). The table written at the end follows one
// empty line and the file's own line ends; removing a table that stands at
// the end takes that empty line along, so that connecting and disconnecting
// gives back the file byte for byte.
//
// Table names are read as TOML reads them: quoted parts keep their dots, so
// "[mcp_servers.\"velko.staging\"]" is another server's table and
// "[mcp_servers.\"velko\"]" is the product's.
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
  std::string table;  // the product's lines, with their line ends
  std::string rest;   // every other line, with its line end
  // Why the file must not be edited, when it must not; the texts above are
  // still filled as far as they could be told apart.
  std::optional<std::string> problem;
};

// Splits `text` into the product's table and everything else, each line
// kept with its own line end. Lines end at "\n" (a last line without one
// counts). A line whose trimmed text begins with "[" outside any multi-line
// value is a header; a header whose key parts are "mcp_servers" and
// "velko" (and possibly more: a sub-table) starts the product's table, any
// other header ends it. A header that does not read as "[key]" or
// "[[key]]" (blanks and a comment after it allowed) is a problem.
TomlSplit toml_split_server_table(std::string_view text);

// The file's text with the product's table written at its end (an older one
// removed), or nothing with `problem` set when the text must not be edited.
std::optional<std::string> toml_with_server(std::string_view text, std::string_view header_key, std::string_view key,
                                            std::string_view url, std::string& problem);
// The text without the product's table; nothing when it holds none or must
// not be edited.
std::optional<std::string> toml_without_server(std::string_view text);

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
