// Path globs of the exclusion list, matched on bytes, anchored at both ends,
// case-sensitive, without escapes or character classes:
//   ?    one byte other than "/"
//   *    any run of bytes without "/" (the empty run included)
//   **   any run of bytes, "/" included
//   **/  zero or more whole path segments: a run that starts where a segment
//        starts (the text's start or after a "/") and is empty or ends with
//        "/". So "**/x" matches "x", "a/x" and "/a/b/x" but not "ax", and
//        "/Users/**/Library" matches "/Users/Library" but not "/Users/aLibrary".
// Stars pair up from the left: "***" is "**" followed by "*", "****" is two
// "**".
// Pure and thread-safe; time is linear in the text for a given pattern.
#pragma once

#include <string_view>

namespace velko::core::detect {

bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velko::core::detect
