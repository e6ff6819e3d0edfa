/*
 * Connects the parsed command line to the assistant functions: each entry unpacks its command's
 * options, supplies the process runner or standard output, and passes on the error it gets back,
 * where nothing means success.
 */
#include "assistants/commands.h"

#include <iostream>

#include "assistants/claude_code.h"
#include "assistants/connect.h"
#include "assistants/disconnect.h"
#include "process_runner.h"
#include "util/overloaded.h"

namespace velko::cli::assistants {

std::optional<CliError> run_connect(const cmd::Connect& c, bool json) {
  // Resolved first, so a key that cannot be used ends the command before any assistant is touched.
  auto key = resolve_connect_key(c.token);
  if (auto* e = std::get_if<CliError>(&key)) return std::move(*e);
  ConnectOptions options;
  options.key = std::get<std::string>(key);
  options.url = c.url;
  options.only = c.only;
  options.refresh = c.refresh;
  options.replace = c.replace;
  options.json = json;
  // Declared before `deps`, which is built from it, so it is destroyed after `deps`.
  core::PosixProcessRunner runner;
  auto deps = ConnectDeps::standard(runner);
  return connect_assistants(options, deps);
}

std::optional<CliError> run_disconnect(const cmd::Disconnect& d) {
  // This choice replaces the disconnect; the code below does not run.
  if (d.keep_chats) {
    auto self = own_executable();
    if (auto* e = std::get_if<CliError>(&self)) return std::move(*e);
    return keep_chat_connections(std::get<std::string>(self), std::cout);
  }
  core::PosixProcessRunner runner;
  disconnect_assistants(runner, std::cout);
  return std::nullopt;
}

std::optional<CliError> run_assistants() {
  list_assistants(std::cout);
  return std::nullopt;
}

std::optional<CliError> run_hooks(const cmd::Hooks& h) {
  // An alternative added to `h.sub` without a lambda here fails to compile.
  return std::visit(core::util::Overloaded{
                        [](const cmd::HooksInstall&) { return install_hook(std::cout); },
                        [](const cmd::HooksUninstall&) { return remove_hook(std::cout); },
                    },
                    h.sub);
}

std::optional<CliError> run_skill_install() { return skill_install_command(); }

}  // namespace velko::cli::assistants
