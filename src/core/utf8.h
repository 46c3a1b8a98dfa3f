// UTF-8 helpers: validation, lossy decoding and white space.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace murvane_desktop {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, nothing past
// U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Reads `bytes` as UTF-8 and replaces each maximal ill-formed subsequence with U+FFFD.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t code_point);

// One step over UTF-8 text: the code point at the front and how many bytes it takes. A byte
// that does not begin a well-formed sequence is reported as a single unit with the value
// U+FFFD, so any byte string can be walked. `bytes` must not be empty.
struct CodeUnitStep {
  char32_t code_point;
  std::size_t length;
};
[[nodiscard]] CodeUnitStep next_code_point(std::string_view bytes);

// `text` without leading and trailing white space (Unicode White_Space).
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

}  // namespace murvane_desktop
