/*
 * Copies JSON text in one pass and replaces each number that is not an integer of at most ten
 * digits with 0.0. Strings are tracked by their quotes, and a backslash carries the next character
 * along so that an escaped quote does not end one. json_number_at measures each candidate number
 * outside strings by the JSON number grammar.
 */
#include "core/json_text.h"

#include <cstddef>

namespace murvane_desktop {

namespace {

// The length of the JSON number at the start of `text`, or 0 when none starts there; whether it
// has a fraction or an exponent, and how many digits its integer part has.
struct NumberToken {
  std::size_t length = 0;
  bool integer = true;
  std::size_t digits = 0;
};

NumberToken json_number_at(std::string_view text) {
  const auto digit = [&text](std::size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };
  NumberToken token;
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  if (!digit(at)) return {};
  if (text[at] == '0') {
    ++at;
  } else {
    while (digit(at)) ++at;
  }
  // The sign is not counted, and a leading 0 stops the digits: "-123.5e2" gives 3 digits, length
  // 8, not an integer.
  token.digits = at - (text[0] == '-' ? 1 : 0);
  if (at < text.size() && text[at] == '.') {
    // A dot or exponent without a digit after it gives length 0, so "1." is copied character by
    // character as it stands.
    if (!digit(++at)) return {};
    while (digit(at)) ++at;
    token.integer = false;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    if (!digit(at)) return {};
    while (digit(at)) ++at;
    token.integer = false;
  }
  token.length = at;
  return token;
}

}  // namespace

std::string with_readable_numbers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (in_string) {
      const std::size_t n = c == '\\' && i + 1 < text.size() ? 2 : 1;
      if (c == '"') in_string = false;
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    if (c == '"') in_string = true;
    const NumberToken number = c == '-' || (c >= '0' && c <= '9') ? json_number_at(text.substr(i)) : NumberToken{};
    if (number.length == 0) {
      out += c;
      ++i;
      continue;
    }
    // "-1234567890" is kept, while "12345678901" or "1.5" becomes "0.0".
    if (number.integer && number.digits <= 10) {
      out.append(text.substr(i, number.length));
    } else {
      out += "0.0";
    }
    i += number.length;
  }
  return out;
}

}  // namespace murvane_desktop
