// The random state token that ties the browser's reply to one sign-in.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace murvane_desktop::loopback {

// A random version-4 UUID as 32 lower-case hexadecimal digits without hyphens, from 16 bytes
// of the operating system's random source. A random source that fails ends the process.
[[nodiscard]] std::string make_state_token();

// The token form of 16 given bytes: the version bits (4) and the variant bits (10) are set,
// then every byte is written as two lower-case hexadecimal digits.
[[nodiscard]] std::string format_state_token(std::array<std::uint8_t, 16> bytes);

}  // namespace murvane_desktop::loopback
