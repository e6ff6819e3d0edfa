// The JSON configuration files of the assistants and of Claude Code.
//
// A file is one JSON object. A change is made in the file's text
// (json_text.h): setting a member that exists replaces its value where it
// stands, a new member is appended, a removed member goes with its comma,
// and every other byte of the file stays as it was. A file that does not
// exist yet, or holds only white space, is written whole as pretty JSON (two
// spaces per level, no newline after the closing brace). Every write is
// atomic.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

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

// A file's text with the object it reads as.
struct JsonFile {
  std::string text;  // empty for a missing file and one of white space only
  Json value;        // the object (empty for a missing or blank file)
};
// read_json_file, with the text it read.
std::variant<JsonFile, NotAnObject, CliError> read_json_document(const std::string& path);

// Writes `v` whole as pretty JSON (see above). The error's message is
// "writing " followed by the path.
std::optional<CliError> write_json_file(const std::string& path, const Json& v,
                                        std::optional<mode_t> mode = std::nullopt);

// The pretty text written by write_json_file.
std::string pretty_json(const Json& v);

// The member `key` of `obj`, made an object (inserted empty when missing,
// replaced by an empty one when it holds anything else).
Json& object_member(Json& obj, const std::string& key);
// The same for an array.
Json& array_member(Json& obj, const std::string& key);

// The file holds JSON that cannot be edited in its text without changing
// other bytes: "<path> cannot be edited without changing the rest of it; it
// was left as it is".
CliError not_editable_error(const std::string& path);

// Sets the member at `keys` (from the top-level object; objects on the way
// made as object_member does) in the JSON file `path` and writes it back
// with `mode` (see replace_file). True when written; false for a file whose
// JSON is no object (left as it is). Errors: read_json_file's,
// not_editable_error, "writing <path>".
CliResult<bool> set_json_member(const std::string& path, const std::vector<std::string>& keys, const Json& value,
                                std::optional<mode_t> mode = std::nullopt);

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
