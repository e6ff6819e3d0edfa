/*
 * Renders an Error as text: a display form that prefixes most messages with their area, and a
 * debug form that shows the variant name. Both build the schema kind from its two version numbers,
 * since its message is empty.
 */
#include "error.h"

#include <cstring>

#include <fmt/format.h>

namespace velko::core {

// strerror may reuse its buffer on a later call, so the text is copied into the error at once.
Error Error::io_errno(int err) { return io(std::strerror(err)); }

Error Error::io_errno(std::string_view what, int err) {
  return io(fmt::format("{}: {}", what, std::strerror(err)));
}

std::string Error::text() const {
  switch (kind_) {
    case Kind::Db: return "database: " + message_;
    case Kind::Json: return "json: " + message_;
    case Kind::SchemaTooNew:
      return fmt::format("database schema version {} is newer than supported {}", found_, supported_);
    case Kind::Content: return "content: " + message_;
    case Kind::Platform: return "platform: " + message_;
    case Kind::Quarantine: return "quarantine: " + message_;
    case Kind::Policy: return "invalid policy: " + message_;
    case Kind::Io: return "io: " + message_;
    case Kind::LockPoisoned: return "internal lock poisoned";
  }
  // Reached only if kind_ holds none of the listed values; with no default case, the compiler can
  // warn about a kind left out.
  return {};
}

std::string Error::debug() const {
  switch (kind_) {
    // {:?} quotes and escapes the message, so a line break inside it prints as a backslash and n.
    case Kind::Db: return fmt::format("Db({:?})", message_);
    case Kind::Json: return fmt::format("Json({:?})", message_);
    case Kind::SchemaTooNew:
      return fmt::format("SchemaTooNew {{ found: {}, supported: {} }}", found_, supported_);
    case Kind::Content: return fmt::format("Content({:?})", message_);
    case Kind::Platform: return fmt::format("Platform({:?})", message_);
    case Kind::Quarantine: return fmt::format("Quarantine({:?})", message_);
    case Kind::Policy: return fmt::format("Policy({:?})", message_);
    case Kind::Io: return fmt::format("Io({:?})", message_);
    case Kind::LockPoisoned: return "LockPoisoned";
  }
  return {};
}

std::optional<std::string> Error::source() const {
  switch (kind_) {
    case Kind::Db:
    case Kind::Json:
    case Kind::Io: return message_;
    default: return std::nullopt;
  }
}

}  // namespace velko::core
