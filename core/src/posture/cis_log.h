// Structured log records of the posture module: a message followed by named
// fields, written as `message name=value ...` (texts quoted and escaped) to
// the process's default logger.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <spdlog/spdlog.h>

namespace velko::core::posture::detail {

struct LogField {
  std::string_view name;
  std::variant<std::string_view, int64_t> value;
};

void log_event(spdlog::level::level_enum level, std::string_view message, std::initializer_list<LogField> fields);

}  // namespace velko::core::posture::detail
