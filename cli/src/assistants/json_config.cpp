#include "assistants/json_config.h"

#include <sys/stat.h>

#include "assistants/config_file.h"
#include "util/text.h"

namespace velko::cli::assistants {

namespace {
constexpr const char* kServersKey = "mcpServers";
constexpr const char* kProductServer = "velko";
}  // namespace

std::variant<Json, NotAnObject, CliError> read_json_file(const std::string& path) {
  auto read = read_text_file(path);
  if (std::holds_alternative<FileMissing>(read)) return Json::object();
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  const std::string& text = std::get<std::string>(read);
  if (core::util::is_valid_utf8(text) && core::util::trim_white_space(text).empty()) return Json::object();
  auto parsed = core::util::parse_strict(text);
  if (!parsed.ok()) return CliError(parsed.error().text()).context(path + " is not valid JSON");
  if (!parsed->is_object()) return NotAnObject{};
  return std::move(*parsed);
}

std::string pretty_json(const Json& v) { return core::util::to_json_pretty(v); }

std::optional<CliError> write_json_file(const std::string& path, const Json& v, std::optional<mode_t> mode) {
  return replace_file(path, pretty_json(v), mode);
}

std::optional<Json> remove_member(Json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto found = obj.find(std::string(key));
  if (found == obj.end()) return std::nullopt;
  Json removed = std::move(found.value());
  const size_t at = size_t(std::distance(obj.begin(), found));
  const size_t last = obj.size() - 1;
  // Rebuild: every member before `at` and between it and the last keeps its
  // place, the last one takes the removed member's position.
  Json rebuilt = Json::object();
  size_t i = 0;
  for (auto it = obj.begin(); it != obj.end(); ++it, ++i) {
    if (i == at) {
      if (at != last) {
        auto tail = std::prev(obj.end());
        rebuilt[tail.key()] = std::move(tail.value());
      }
      continue;
    }
    if (i == last) continue;
    rebuilt[it.key()] = std::move(it.value());
  }
  obj = std::move(rebuilt);
  return removed;
}

Json& object_member(Json& obj, const std::string& key) {
  Json& m = obj[key];
  if (!m.is_object()) m = Json::object();
  return m;
}

Json& array_member(Json& obj, const std::string& key) {
  Json& m = obj[key];
  if (!m.is_array()) m = Json::array();
  return m;
}

std::optional<Json> remove_velko_server_entry(Json& mcp_servers) { return remove_member(mcp_servers, kProductServer); }

std::optional<std::string> read_json_server_entry(const std::string& home, std::string_view relative) {
  auto read = read_json_file(home_path(home, relative));
  const Json* obj = std::get_if<Json>(&read);
  if (!obj) return std::nullopt;
  auto servers = obj->find(kServersKey);
  if (servers == obj->end() || !servers->is_object()) return std::nullopt;
  auto entry = servers->find(kProductServer);
  if (entry == servers->end()) return std::nullopt;
  return core::util::to_json_text(*entry);
}

CliResult<bool> remove_json_server_entry(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  auto read = read_json_file(path);
  if (auto* e = std::get_if<CliError>(&read)) return std::move(*e);
  Json* obj = std::get_if<Json>(&read);
  if (!obj) return false;
  auto servers = obj->find(kServersKey);
  if (servers == obj->end() || !servers->is_object() || !servers->contains(kProductServer)) return false;
  remove_velko_server_entry(*servers);
  if (auto e = write_json_file(path, *obj)) return std::move(*e);
  return true;
}

}  // namespace velko::cli::assistants
