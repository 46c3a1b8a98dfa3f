// The two service addresses of a browser sign-in: the one opened in the system browser and
// the one the main window is sent to with the token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murvane_desktop::loopback {

// Percent-encodes every byte of `text` except ASCII letters, digits and "-", ".", "_", "~";
// an encoded byte is "%" and two upper-case hexadecimal digits.
[[nodiscard]] std::string percent_encode(std::string_view text);

// "{origin}/auth/link?provider=google&state={state_token}&port={port}". The origin has no
// trailing "/" and the token is hexadecimal, so nothing needs encoding.
[[nodiscard]] std::string sign_in_link_address(std::string_view origin, std::string_view state_token,
                                               std::uint16_t port);

// "{origin}/auth/enter?token={token, percent-encoded}".
[[nodiscard]] std::string hand_over_address(std::string_view origin, std::string_view token);

}  // namespace murvane_desktop::loopback
