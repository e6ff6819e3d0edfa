// The tool's error value: an outermost message above an ordered chain of
// causes, with a short rendering (the outermost message) and a full one
// (with "Caused by:").
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "error.h"

namespace velko::cli {

class CliError {
 public:
  explicit CliError(std::string message) : messages_{std::move(message)} {}
  // Carries a core error unchanged (its display text).
  static CliError from(const core::Error& e) { return CliError(e.text()); }

  // Wraps this error: `context` becomes the outermost message.
  CliError context(std::string context) const&;
  CliError context(std::string context) &&;

  const std::string& message() const { return messages_.front(); }
  // The causes below the outermost message, in chain order.
  std::vector<std::string> causes() const { return {messages_.begin() + 1, messages_.end()}; }

  std::string short_text() const { return message(); }
  std::string full_text() const;

 private:
  std::vector<std::string> messages_;  // outermost first
};

// A value or a CliError.
template <typename T>
using CliResult = std::variant<T, CliError>;

}  // namespace velko::cli
