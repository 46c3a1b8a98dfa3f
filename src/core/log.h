// Log lines and faults: the only two ways the program writes to standard error.
#pragma once

#include <string_view>

namespace murvane_desktop {

// Writes "[area] message" and a line feed to standard error in one write.
void log_line(std::string_view area, std::string_view message);

// A broken invariant: writes the message and a line feed to standard error, then stops
// the process abnormally, with no unwinding and no exit handlers.
[[noreturn]] void fatal(std::string_view message);

}  // namespace murvane_desktop
