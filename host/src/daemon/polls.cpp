/*
 * Runs two system tools in turn and turns the text each prints into an on or off control for the
 * sink. The polls are independent: a failed run or an unrecognised text skips that push, and the
 * other poll still goes ahead. The time limit applies to each tool, so both together may block for
 * about 20 seconds.
 */
#include "daemon/polls.h"

namespace velko::host::daemon {
namespace {

std::optional<std::string> run_tool(core::ProcessRunner& runner, const std::string& program, std::string arg) {
  auto req = core::ProcessRequest::make(program, {std::move(arg)});
  req.timeout = kPollTimeout;
  req.max_output = kPollOutputBytes;
  auto out = runner.run(req);
  // Not started (missing tool) or ended by the time limit: nothing to read.
  if (!out.ok() || out->timed_out) return std::nullopt;
  std::string text = out->out;
  // Cuts the text here too, so the parsers see at most 255 bytes whatever amount the runner hands
  // back.
  if (text.size() > kPollOutputBytes) text.resize(kPollOutputBytes);
  return text;
}

}  // namespace

std::optional<ControlState> parse_firewall_state(std::string_view output) {
  constexpr std::string_view kState = "State = ";
  size_t at = output.find(kState);
  if (at == std::string_view::npos) return std::nullopt;
  // Leading decimal digits; any non-zero digit makes the number non-zero
  // (so an overlong number cannot wrap to zero).
  bool nonzero = false;
  // "State = 10" gives on through its 1; "State = 0)" stops at the bracket and gives off.
  for (size_t i = at + kState.size(); i < output.size() && output[i] >= '0' && output[i] <= '9'; ++i) {
    if (output[i] != '0') nonzero = true;
  }
  if (nonzero) return ControlState{"firewall", "on", true};
  return ControlState{"firewall", "off", false};
}

std::optional<ControlState> parse_disk_encryption_status(std::string_view output) {
  if (output.find("FileVault is On") != std::string_view::npos) return ControlState{"filevault", "on", true};
  if (output.find("FileVault is Off") != std::string_view::npos) return ControlState{"filevault", "off", false};
  return std::nullopt;
}

void poll_protection(core::ProcessRunner& runner, RecordSink& sink, const PollTools& tools) {
  if (auto out = run_tool(runner, tools.firewall, "--getglobalstate")) {
    if (auto c = parse_firewall_state(*out)) sink.push_control(c->name, c->value, c->enabled);
  }
  if (auto out = run_tool(runner, tools.disk_encryption, "status")) {
    if (auto c = parse_disk_encryption_status(*out)) sink.push_control(c->name, c->value, c->enabled);
  }
}

}  // namespace velko::host::daemon
