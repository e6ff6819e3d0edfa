/*
 * Edits and renders the message chain of an error: adding context puts a new outermost message in
 * front, and the full rendering lists everything behind it as causes.
 */
#include "main/cli_error.h"

#include <fmt/format.h>

namespace velko::cli {

namespace {
// Indents every line after the first of `text` by `indent` spaces.
std::string indent_rest(const std::string& text, size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}
}  // namespace

CliError CliError::context(std::string ctx) const& {
  CliError e = *this;
  return std::move(e).context(std::move(ctx));
}

CliError CliError::context(std::string ctx) && {
  // Inserting at the front keeps `message()` on the newest context and pushes the former message
  // down to first cause.
  messages_.insert(messages_.begin(), std::move(ctx));
  return std::move(*this);
}

std::string CliError::full_text() const {
  std::string out = message();
  auto c = causes();
  if (c.empty()) return out;
  out += "\n\nCaused by:";
  if (c.size() == 1) {
    out += "\n    " + indent_rest(c[0], 4);
  } else {
    // The number takes five columns and ": " two more, so an indent of 7 lines up continuation
    // lines under the cause's first character.
    for (size_t i = 0; i < c.size(); ++i) out += fmt::format("\n{:>5}: {}", i, indent_rest(c[i], 7));
  }
  return out;
}

}  // namespace velko::cli
