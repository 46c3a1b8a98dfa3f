// Helpers for the program's readers of its own small JSON files.
#pragma once

#include <string>
#include <string_view>

namespace murvane_desktop {

// The JSON parser refuses a whole text that holds a number beyond the range of a double
// (1e400), even where the number stands under a key the reader ignores. For readers whose own
// numbers are all integers of at most ten digits: gives `text` with every other number
// written as 0.0 (a number still, so refused where the reader needs one of its own values and
// ignored anywhere else). Strings and every syntax error stay as they are.
[[nodiscard]] std::string with_readable_numbers(std::string_view text);

}  // namespace murvane_desktop
