// Text output of the daemon's replies, and the small text helpers the
// printers share. Every printer writes lines to `out`.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "ipc/request.h"
#include "ipc/response.h"

namespace velko::cli {

// The first n-1 characters and "…" when the text has more than n characters.
std::string fit_width(std::string_view text, size_t n);
// The text followed by spaces up to n characters (Unicode scalar values).
std::string pad(std::string_view text, size_t n);
// UTC date "2025-03-07" for seconds within years -9999..9999, else the
// number itself.
std::string format_date(int64_t unix_seconds);
std::string unknown_if_none(const std::optional<std::string>& text);
// "9:05:07": the time of day of a date-time as it carries it.
std::string time_of_day(const core::util::DateTime& t);
// The UTC time of day of Unix seconds within years -9999..9999, else empty.
std::string unix_time_of_day(int64_t unix_seconds);

// One value from the daemon or the backend as it may go to a terminal, on
// one line: tabs as spaces, every other control character (C0 with line
// feed and carriage return, DEL, C1) and every invalid byte as U+FFFD, so
// that a name or path can neither send control sequences to the terminal
// nor start a line of its own. Every text of outside origin that the tool
// prints passes this filter.
std::string terminal_text(std::string_view text);
// A block of lines: each line passes `terminal_text`, the line feeds between
// them stay.
std::string terminal_lines(std::string_view text);

void print_status(std::ostream& out, const core::AgentStatus& s, int64_t now);
void print_alerts(std::ostream& out, const std::vector<core::events::Alert>& alerts);
void print_quarantine(std::ostream& out, const std::vector<core::respond::Entry>& entries);
void print_software(std::ostream& out, const std::vector<core::inventory::SoftwareItem>& items);
void print_vulnerabilities(std::ostream& out, const std::vector<core::inventory::VulnFinding>& items);
void print_extensions(std::ostream& out, const std::vector<core::inventory::BrowserExtension>& items);
void print_startup(std::ostream& out, const std::vector<core::inventory::StartupItem>& items);
void print_ai_inventory(std::ostream& out, const core::inventory::AiInventory& inv);
void print_ai_activity(std::ostream& out, const std::vector<core::state::AiAction>& items);

// Prints a payload by its kind; an empty list is printed as the empty list
// of the command that was sent. `now` is the current Unix time. Every value
// of the reply is written through `terminal_text`.
void print_reply(std::ostream& out, const std::optional<core::ipc::ResponseData>& data,
                 const core::ipc::Request& sent, int64_t now);

// The first-look record as indented JSON.
std::string first_look_json(const core::FirstLook& f);

}  // namespace velko::cli
