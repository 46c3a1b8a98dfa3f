// Decoding of the values in the callback's query.
#pragma once

#include <string>
#include <string_view>

namespace murvane_desktop::loopback {

// Decodes one query value (the bytes after "="): "%" and two hexadecimal digits give that
// byte, "+" gives a space, everything else stays; the result is read as UTF-8 with each
// ill-formed sequence replaced by U+FFFD. Never fails.
[[nodiscard]] std::string decode_query_value(std::string_view value);

}  // namespace murvane_desktop::loopback
