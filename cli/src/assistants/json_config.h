// The JSON configuration files of the assistants and of Claude Code.
//
// A file is one JSON object whose members stay in the order read. Setting a
// member that exists replaces its value in place; a new member is appended.
// Removing a member moves the object's last member into the removed one's
// position (the others keep their order); the assistants' own tools write
// their files that way, and a rewrite that moves one member keeps diffs of
// the file small. A changed file is written back whole as pretty JSON (two
// spaces per level, no newline after the closing brace), atomically.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "main/cli_error.h"
#include "util/json.h"

namespace velko::cli::assistants {

using Json = core::util::Json;

// The file holds valid JSON that is not an object; callers leave it alone.
struct NotAnObject {};

// An object (empty for a missing file and for one that is empty or only
// white space), NotAnObject, or an error: "<path> is not valid JSON" with
// the parser's reason as its cause, or the read failure of a file that
// exists but cannot be read (never taken for an empty one, so its content
// is never replaced).
std::variant<Json, NotAnObject, CliError> read_json_file(const std::string& path);

// Writes `v` whole as pretty JSON (see above). The error's message is
// "writing " followed by the path.
std::optional<CliError> write_json_file(const std::string& path, const Json& v,
                                        std::optional<mode_t> mode = std::nullopt);

// The pretty text written by write_json_file.
std::string pretty_json(const Json& v);

// Removes `key` from the object `obj`, moving the last member into its
// place; the removed value, or nothing when there was none.
std::optional<Json> remove_member(Json& obj, std::string_view key);

// The member `key` of `obj`, made an object (inserted empty when missing,
// replaced by an empty one when it holds anything else).
Json& object_member(Json& obj, const std::string& key);
// The same for an array.
Json& array_member(Json& obj, const std::string& key);

// Removes "velko" from an "mcpServers" object; the removed value or nothing.
std::optional<Json> remove_velko_server_entry(Json& mcp_servers);

// The product's connector in a JSON file under `home`: the member "velko" of
// the top-level object's "mcpServers" object, as compact JSON text; nothing
// for any other shape and any read or parse failure.
std::optional<std::string> read_json_server_entry(const std::string& home, std::string_view relative);

// Disconnection's removal of the connector from `path`: true when removed
// and the file written back; false when the file does not exist, holds no
// such member or holds JSON that is not an object (the file is untouched).
// Errors: read_json_file's, and "writing <path>".
CliResult<bool> remove_json_server_entry(const std::string& path);

}  // namespace velko::cli::assistants
