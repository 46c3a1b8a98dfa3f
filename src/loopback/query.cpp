#include "loopback/query.h"

#include <optional>

#include "core/utf8.h"

namespace murvane_desktop::loopback {
namespace {

std::optional<unsigned> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return std::nullopt;
}

// The two bytes after a "%" as an unsigned hexadecimal number. A leading "+" sign is
// accepted like a number parser accepts it, so "+5" is 5; "-5" is not a number.
std::optional<char> escaped_byte(char first, char second) {
  const std::optional<unsigned> low = hex_digit(second);
  if (!low) return std::nullopt;
  if (first == '+') return static_cast<char>(*low);
  const std::optional<unsigned> high = hex_digit(first);
  if (!high) return std::nullopt;
  return static_cast<char>(*high * 16 + *low);
}

}  // namespace

std::string decode_query_value(std::string_view value) {
  std::string bytes;
  bytes.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const char c = value[i];
    if (c == '%' && value.size() - i > 2) {
      if (const std::optional<char> byte = escaped_byte(value[i + 1], value[i + 2])) {
        bytes += *byte;
        i += 3;
      } else {
        bytes += '%';
        i += 1;
      }
    } else if (c == '+') {
      bytes += ' ';
      i += 1;
    } else {
      bytes += c;
      i += 1;
    }
  }
  return utf8_lossy(bytes);
}

}  // namespace murvane_desktop::loopback
