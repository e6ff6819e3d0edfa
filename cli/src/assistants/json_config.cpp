/*
 * Reads, sets and removes members in JSON settings files that belong to other programs.
 * read_json_document is the common entry: it yields the text together with its parsed object, and
 * the parsed form is used to decide while the text is what gets edited. An empty text marks a
 * missing or blank file, the one case where set_json_member writes the whole file. If a file
 * cannot be parsed or edited in place, the functions return before replace_file is reached.
 */
#include "assistants/json_config.h"

#include <sys/stat.h>

#include "assistants/config_file.h"
#include "assistants/json_text.h"
#include "util/text.h"

namespace velko::cli::assistants {

namespace {
// Used for reading and removing the connector. The code that sets it passes the same two names as
// literals, so they have to change together.
constexpr const char* kServersKey = "mcpServers";
constexpr const char* kProductServer = "velko";
}  // namespace

std::variant<JsonFile, NotAnObject, CliError> read_json_document(const std::string& path) {
  auto read = read_text_file(path);
  if (std::holds_alternative<FileMissing>(read)) return JsonFile{{}, Json::object()};
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  std::string& text = std::get<std::string>(read);
  // A blank file is treated like a missing one, and its white space is dropped: `text` must be
  // empty here, because callers test it to choose between writing whole and editing. A parsed
  // object has at least its braces, so its text is never empty.
  if (core::util::is_valid_utf8(text) && core::util::trim_white_space(text).empty()) {
    return JsonFile{{}, Json::object()};
  }
  auto parsed = core::util::parse_strict(text);
  if (!parsed.ok()) return CliError(parsed.error().text()).context(path + " is not valid JSON");
  if (!parsed->is_object()) return NotAnObject{};
  return JsonFile{std::move(text), std::move(*parsed)};
}

std::variant<Json, NotAnObject, CliError> read_json_file(const std::string& path) {
  auto read = read_json_document(path);
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  if (std::holds_alternative<NotAnObject>(read)) return NotAnObject{};
  return std::move(std::get<JsonFile>(read).value);
}

std::string pretty_json(const Json& v) { return core::util::to_json_pretty(v); }

std::optional<CliError> write_json_file(const std::string& path, const Json& v, std::optional<mode_t> mode) {
  return replace_file(path, pretty_json(v), mode);
}

CliError not_editable_error(const std::string& path) {
  return CliError(path + " cannot be edited without changing the rest of it; it was left as it is");
}

Json& object_member(Json& obj, const std::string& key) {
  // Indexing creates a missing member, which is then no object and is replaced just like a member
  // of another type. Whatever such a member held before is lost.
  Json& m = obj[key];
  if (!m.is_object()) m = Json::object();
  return m;
}

Json& array_member(Json& obj, const std::string& key) {
  Json& m = obj[key];
  if (!m.is_array()) m = Json::array();
  return m;
}

// `keys` must hold at least one name, as the last one is the member to set. The file is replaced
// only after the complete new text exists.
CliResult<bool> set_json_member(const std::string& path, const std::vector<std::string>& keys, const Json& value,
                                std::optional<mode_t> mode) {
  auto read = read_json_document(path);
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  if (std::holds_alternative<NotAnObject>(read)) return false;
  JsonFile& file = std::get<JsonFile>(read);
  std::optional<std::string> edited;
  if (file.text.empty()) {
    Json* at = &file.value;
    // Stops before the last key: for "mcpServers", "velko", "command" it steps through the first
    // two, making objects as needed, and the third is assigned below.
    for (size_t i = 0; i + 1 < keys.size(); ++i) at = &object_member(*at, keys[i]);
    (*at)[keys.back()] = value;
    edited = pretty_json(file.value);
  } else {
    edited = json_text_set(file.text, keys, value);
  }
  if (!edited) return not_editable_error(path);
  if (auto e = replace_file(path, *edited, mode)) return std::move(*e);
  return true;
}

std::optional<std::string> read_json_server_entry(const std::string& home, std::string_view relative) {
  auto read = read_json_file(home_path(home, relative));
  const Json* obj = std::get_if<Json>(&read);
  // A read error and a file that is no object end alike, so callers cannot tell them from a
  // missing connector.
  if (!obj) return std::nullopt;
  auto servers = obj->find(kServersKey);
  if (servers == obj->end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find(kProductServer);
  if (entry == servers->end()) return std::nullopt;
  return core::util::to_json_text(*entry);
}

CliResult<bool> remove_json_server_entry(const std::string& path) {
  struct stat st {};
  // Any failure of stat, not just a missing file, counts as nothing to remove.
  if (::stat(path.c_str(), &st) != 0) return false;
  auto read = read_json_document(path);
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  JsonFile* file = std::get_if<JsonFile>(&read);
  if (!file) return false;
  auto servers = file->value.find(kServersKey);
  // Checked on the parsed object before the text is edited, so a file without the connector is not
  // rewritten. Other servers beside it, and an "mcpServers" left empty, stay.
  if (servers == file->value.end() || !servers->is_object() || !servers->contains(kProductServer)) return false;
  auto edited = json_text_remove(file->text, {kServersKey, kProductServer});
  if (!edited) return not_editable_error(path);
  if (auto e = replace_file(path, *edited)) return std::move(*e);
  return true;
}

}  // namespace velko::cli::assistants
