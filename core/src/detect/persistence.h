// The persistence detector: a verdict when a process installs something that
// starts automatically (a launch daemon or agent property list, a login item,
// a cron table). It reads the installed property list to say what will be
// launched, grades the writer by its code signature and the launched program
// by where it lives.
//
// The examined file is read with `PropertyList::read_file`: no final link
// followed, opened non-blocking, regular files only, at most
// `kMaxPropertyListBytes`. A file that cannot be read or parsed still yields
// the verdict, with nothing launched. Arguments of the launched program go
// into the details with command-line secrets masked.
//
// No state; the file read happens on the calling thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "events/event.h"
#include "events/verdict.h"
#include "util/datetime.h"

namespace velko::core::detect::persistence {

// What a launch property list says it starts.
struct LaunchItem {
  std::optional<std::string> program;  // "Program", else the first string of "ProgramArguments"
  std::vector<std::string> arguments;  // the further strings of "ProgramArguments"
  bool run_at_load = false;            // "RunAtLoad" when it is a boolean
};

std::optional<events::Verdict> evaluate(const events::Event& event, const util::DateTime& now);

// The last path component is a shell or script interpreter ("sh", "bash",
// "python3", "osascript", ...).
bool is_interpreter(std::string_view path);

// Reads the launch item at `path`; an unreadable or unparsable file, or one
// whose top level is no dictionary, gives the empty item.
LaunchItem read_launch_item(const std::string& path);

// Each argument with command-line secrets masked; an argument that follows a
// bare secret option ("--token", "--password", ...) is masked whole.
std::vector<std::string> redact_arguments(const std::vector<std::string>& arguments);

}  // namespace velko::core::detect::persistence
