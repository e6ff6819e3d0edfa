// Organisation-defined values: short texts the organisation's administrators
// push for the posture content, kept as one file per key ("<key>.txt", the
// trimmed value as UTF-8 without a line end) in one folder. An empty value
// removes the key's file.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "error.h"
#include "paths.h"

namespace velko::core::agent {

inline constexpr size_t kMaxOdvKeyChars = 64;
// Characters of a value after trimming; the posture scripts embed values in
// settings such as the login-window text, which stay short.
inline constexpr size_t kMaxOdvValueChars = 4000;
// The key whose change makes the agent apply the banner rules again.
inline constexpr std::string_view kBannerTextKey = "banner_text";

// 1 to 64 characters, each a lower-case ASCII letter, a digit or "_".
bool valid_odv_key(std::string_view key);

// Stores `value` (trimmed) under `key` in `dir`, creating the folder and its
// parents when missing, or removes the key's file when the trimmed value is
// empty. Returns whether the value was cleared.
// Errors: Policy "invalid ODV key: <key>" and "ODV value too long (max 4000
// chars)" (nothing touched); Io when the folder or file cannot be written,
// or when an existing file cannot be removed (a missing file is no error).
Result<bool> store_odv(std::string_view key, std::string_view value,
                       const std::string& dir = std::string(paths::kOdvFile));

}  // namespace velko::core::agent
