/*
 * Turns 16 bytes from getrandom into the 32-digit token, retrying on EINTR and on short reads
 * until every byte is filled.
 */
#include "loopback/state_token.h"

#include <sys/random.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

#include "core/log.h"

namespace murvane_desktop::loopback {

std::string format_state_token(std::array<std::uint8_t, 16> bytes) {
  // Sets the version and variant bits named in the header before the hexadecimal encoding.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string token;
  token.reserve(32);
  for (const std::uint8_t b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 0x0F];
  }
  return token;
}

std::string make_state_token() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Ends the process rather than hand out a token made from partly filled bytes.
      fatal("the random source failed: " + std::system_category().message(errno));
    }
    filled += static_cast<std::size_t>(n);
  }
  return format_state_token(bytes);
}

}  // namespace murvane_desktop::loopback
