// `connect`: points the AI assistants on this Mac at the hosted MCP service
// with the organisation's admin key; and `assistants`: one JSON line saying
// which assistants are here and whether the product is connected to each.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet/admin_client.h"
#include "main/cli_error.h"
#include "process_runner.h"

namespace velko::cli::assistants {

// What connecting one assistant came to.
struct ConnectOutcome {
  enum class Kind { Absent, Connected, Restart, Skipped, Failed };
  Kind kind = Kind::Absent;
  std::string message;  // Restart, Skipped: the note; Failed: the error's outermost text
};

// The JSON word of an outcome: "absent", "connected", "restart", "skipped",
// "error".
std::string_view outcome_word(ConnectOutcome::Kind k);

struct ConnectOptions {
  std::string key;
  std::string url;
  std::vector<std::string> only;  // empty: every assistant
  bool refresh = false;
  bool replace = false;
  bool json = false;
};

// The collaborators of a run; `standard()` gives the real ones.
struct ConnectDeps {
  core::ProcessRunner* runner = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // The key check before anything is written: nothing, or the error that
  // ends the command.
  std::function<std::optional<CliError>(const std::string& key)> verify_key;
  std::function<OrgLookup(const std::string& key)> org_of;
  // The yes/no question of the company check (default No).
  std::function<bool(const std::string& prompt)> ask;

  static ConnectDeps standard(core::ProcessRunner& runner);
};

// The key of `connect`: --token as typed, else VELKO_ADMIN_TOKEN, else the
// saved key file; it must have the admin-key form. Fails with "no admin
// token — pass --token, set VELKO_ADMIN_TOKEN, or ensure
// ~/.config/velko/admin_token exists".
CliResult<std::string> resolve_connect_key(const std::optional<std::string>& token);

// Verifies the key (GET "/v1/admins", 8 seconds), then configures every
// assistant in table order and prints the report. Per-assistant failures are
// outcomes; only a failed verification is an error.
std::optional<CliError> connect_assistants(const ConnectOptions& options, ConnectDeps& deps);

// The real key check: a GET of "/v1/admins" with the key.
std::optional<CliError> verify_admin_key(const std::string& key);

// The `assistants` command's line (without its final "\n"), for the saved
// key's connector names `names`.
std::string assistants_line(const std::vector<std::string>& names);

// The `assistants` command: prints its line to `out`; never fails.
void list_assistants(std::ostream& out);

}  // namespace velko::cli::assistants
