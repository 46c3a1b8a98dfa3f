/*
 * Builds the two sign-in addresses by plain concatenation onto the given origin. Only the
 * hand-over token passes through percent_encode.
 */
#include "loopback/addresses.h"

namespace murvane_desktop::loopback {
namespace {

bool stays_unencoded(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (stays_unencoded(c)) {
      out += ch;
    } else {
      out += '%';
      // The high nibble comes first, then the low nibble, so a space (0x20) becomes "%20".
      out += digits[c >> 4];
      out += digits[c & 0x0F];
    }
  }
  return out;
}

std::string sign_in_link_address(std::string_view origin, std::string_view state_token,
                                 std::uint16_t port) {
  std::string address(origin);
  address += "/auth/link?provider=google&state=";
  // The origin and the state token go in as given, with no encoding.
  address += state_token;
  address += "&port=";
  address += std::to_string(port);
  return address;
}

std::string hand_over_address(std::string_view origin, std::string_view token) {
  std::string address(origin);
  address += "/auth/enter?token=";
  // Encoding keeps a token that contains "&", "=" or "#" from splitting or ending the query.
  address += percent_encode(token);
  return address;
}

}  // namespace murvane_desktop::loopback
