// The credential-store access detector: a verdict when a program that has no
// business there opens a browser's saved-password or cookie database, a
// keychain file, or an SSH private key. Acts on file_open events only.
//
// Trust comes only from what a signature proves: the browser's own team
// identifier with a valid, not ad-hoc signature, or the platform-binary flag
// for the system's own tools. A signing identifier alone never exempts a
// process.
//
// Pure functions; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "events/event.h"
#include "events/process.h"
#include "events/verdict.h"
#include "util/datetime.h"
#include "util/json.h"

namespace velko::core::detect::credential {

// A verdict for an opening of a credential store by a foreign program.
std::optional<events::Verdict> evaluate(const events::Event& event, const util::DateTime& now);

// The executable's name is one of the shells, copy, archive, encoding and
// scripting tools used to lift files ("cat", "cp", "sqlite3", ...).
bool is_extraction_tool(std::string_view path);

// "read_by" text: the executable's name and who signed it.
std::string accessor(const events::ProcessInfo& process);

// Fills the fields common to the three verdicts.
events::Verdict verdict(std::string_view path, const util::DateTime& now, std::string rule_id, std::string title,
                        events::Severity severity, std::string mitre_id, util::Json details);

}  // namespace velko::core::detect::credential
