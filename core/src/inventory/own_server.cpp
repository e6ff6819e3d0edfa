/*
 * Decides whether a configuration entry is the product's own server, by two independent tests:
 * is_bridge_entry looks at the command and its first argument, is_own_endpoint at the name
 * together with the URL host that is_product_endpoint extracts.
 */
#include "inventory/own_server.h"

#include <string>

#include "util/text.h"

namespace velko::core::inventory {

using util::Json;

bool is_product_endpoint(std::string_view endpoint, std::string_view domain) {
  const std::string lower = util::ascii_lower(endpoint);
  std::string_view rest = lower;
  constexpr std::string_view kScheme = "https://";
  if (!rest.starts_with(kScheme)) return false;
  rest.remove_prefix(kScheme.size());
  // Backslashes end the authority too, as URL parsers treat them as "/".
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) return false;
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.ends_with(".")) host.remove_suffix(1);
  for (char c : host) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
  }
  const std::string d = util::ascii_lower(domain);
  if (host == d) return true;
  // The character before the suffix must be a dot. With domain a.com, x.a.com passes, while
  // bxa.com ends the same way but is refused.
  return host.size() > d.size() + 1 && host.ends_with(d) && host[host.size() - d.size() - 1] == '.';
}

bool is_bridge_entry(const Json& config) {
  if (!config.is_object()) return false;
  auto command = config.find("command");
  if (command == config.end() || !command->is_string()) return false;
  const auto& c = command->get_ref<const std::string&>();
  // The strict size comparison demands some home path in front of the suffix, so the bare suffix
  // does not match.
  if (c != kInstalledTool && !(c.size() > kKeptToolInHome.size() && c.ends_with(kKeptToolInHome))) return false;
  auto args = config.find("args");
  return args != config.end() && args->is_array() && !args->empty() && args->front().is_string() &&
         args->front().get_ref<const std::string&>() == kBridgeArgument;
}

bool is_own_endpoint(std::string_view name, std::string_view endpoint) {
  return util::ascii_lower(name) == kOwnServerName && is_product_endpoint(endpoint);
}

}  // namespace velko::core::inventory
