// Start-up decisions of the boundary that do not need a running core, kept
// apart so they can be checked on their own.
#pragma once

#include <optional>
#include <string>

#include "agent/agent.h"

namespace velko::ffi {

// The content root a Sigma directory such as "<root>/sigma/macos" implies:
// its grandparent, or nothing when it has none ("/", "/sigma", "macos").
std::optional<std::string> sigma_grandparent(const std::string& sigma);

// The CIS content under `root`, handed on only when its manifest exists.
std::optional<core::agent::CisPaths> cis_paths_under(const std::string& root);

// The agent's folders, derived from the state database's folder (the
// production database "/var/db/velko/state.db" gives the production
// folders), so that every file the core keeps lies beside its database.
core::agent::AgentOptions agent_options_for(const std::string& state_db);

// What the backend task starts with; each text absent when the host passed
// NULL or invalid UTF-8.
struct BackendStart {
  std::string url;
  std::optional<std::string> join_token;
  std::optional<std::string> hostname;
  std::optional<std::string> owner;
  std::optional<std::string> os_version;
  // The company-pending marker beside the database; absent when the
  // database path has no folder.
  std::optional<std::string> company_marker;
};

}  // namespace velko::ffi
