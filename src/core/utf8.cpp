/*
 * Decodes UTF-8 by the standard's well-formed byte ranges, one sequence at a time from the front
 * of a view. decode_front is the one decoder. Validation stops at its first failure. Lossy
 * decoding writes one U+FFFD per maximal ill-formed prefix and skips that prefix. The code-point
 * walk reports any failure as a one-byte U+FFFD.
 */
#include "core/utf8.h"

#include <cstdint>

namespace murvane_desktop {
namespace {

constexpr char32_t replacement_character = 0xFFFD;

// The length of the well-formed sequence at the front of `bytes` and its code point, or a
// length of 0 when the front is ill-formed. `maximal_subpart` receives how many bytes form
// the longest prefix of a well-formed sequence (at least 1), which is what one replacement
// character stands for.
struct Decoded {
  std::size_t length;
  char32_t code_point;
  // Example: E2 82 41 fails at its third byte, so maximal_subpart is 2, and E2 82 become one
  // U+FFFD before the A.
  std::size_t maximal_subpart;
};

Decoded decode_front(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::uint8_t lead = at(0);
  if (lead <= 0x7F) return {1, lead, 1};

  std::size_t needed = 0;
  char32_t code_point = 0;
  // These are the allowed range of the first continuation byte. The lead bytes E0, ED, F0 and F4
  // narrow it to exclude overlong forms, surrogates and code points past U+10FFFF. The leads C0,
  // C1 and F5 upward fall to the final else.
  std::uint8_t lower = 0x80;
  std::uint8_t upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
    code_point = lead & 0x1Fu;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    if (lead == 0xE0) lower = 0xA0;
    if (lead == 0xED) upper = 0x9F;
    needed = 2;
    code_point = lead & 0x0Fu;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    if (lead == 0xF0) lower = 0x90;
    if (lead == 0xF4) upper = 0x8F;
    needed = 3;
    code_point = lead & 0x07u;
  } else {
    return {0, 0, 1};
  }

  for (std::size_t seen = 1; seen <= needed; ++seen) {
    // A truncated sequence counts only the bytes that were present, so E2 82 at the end of the
    // input gives a subpart of 2.
    if (seen >= bytes.size()) return {0, 0, seen};
    const std::uint8_t next = at(seen);
    if (next < lower || next > upper) return {0, 0, seen};
    lower = 0x80;
    upper = 0xBF;
    // Example: C3 A9 starts from 0x03 and gives (0x03 << 6) | 0x29 = 0xE9.
    code_point = (code_point << 6) | (next & 0x3Fu);
  }
  return {needed + 1, code_point, needed + 1};
}

// In this file it is only called with U+FFFD, which it writes as the three bytes EF BF BD.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  while (!bytes.empty()) {
    const Decoded d = decode_front(bytes);
    if (d.length == 0) return false;
    bytes.remove_prefix(d.length);
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const Decoded d = decode_front(bytes);
    if (d.length == 0) {
      append_utf8(out, replacement_character);
      // Skipping the whole maximal subpart, not one byte, gives one replacement per ill-formed
      // prefix.
      bytes.remove_prefix(d.maximal_subpart);
    } else {
      out.append(bytes.substr(0, d.length));
      bytes.remove_prefix(d.length);
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

CodeUnitStep next_code_point(std::string_view bytes) {
  const Decoded d = decode_front(bytes);
  // Unlike utf8_lossy, a failure here advances one byte only, so each byte of an ill-formed prefix
  // becomes its own U+FFFD.
  if (d.length == 0) return {replacement_character, 1};
  return {d.code_point, d.length};
}

std::string_view trim_white_space(std::string_view text) {
  // first starts at the text's size as a "none found" mark. With " a b\t", first becomes 1 and
  // last becomes 4, giving "a b".
  std::size_t first = text.size();
  std::size_t last = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const CodeUnitStep step = next_code_point(text.substr(at));
    if (!is_unicode_white_space(step.code_point)) {
      if (first == text.size()) first = at;
      last = at + step.length;
    }
    at += step.length;
  }
  if (first == text.size()) return {};
  return text.substr(first, last - first);
}

}  // namespace murvane_desktop
