// The URL Standard's percent-encode sets and the byte-level helpers built on them.
//
// The parser works on UTF-8 bytes. Every set contains all code points above U+007E, so a
// non-ASCII code point is always encoded byte by byte, which is what "UTF-8 percent-encode"
// asks for; the sets only differ in which ASCII bytes they add.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace murvane_desktop::url::detail {

enum EncodeSet : std::uint8_t {
  kC0ControlSet = 1 << 0,
  kFragmentSet = 1 << 1,
  kQuerySet = 1 << 2,
  kSpecialQuerySet = 1 << 3,
  kPathSet = 1 << 4,
  kUserinfoSet = 1 << 5,
  kComponentSet = 1 << 6,
  kFormUrlencodedSet = 1 << 7,
};

namespace table {

constexpr bool contains(std::string_view chars, int c) {
  for (char x : chars) {
    if (static_cast<unsigned char>(x) == c) return true;
  }
  return false;
}

constexpr std::array<std::uint8_t, 256> make() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    bool c0 = c < 0x20 || c > 0x7E;
    bool fragment = c0 || contains(" \"<>`", c);
    bool query = c0 || contains(" \"#<>", c);
    bool special_query = query || c == '\'';
    bool path = query || contains("?^`{}", c);
    bool userinfo = path || contains("/:;=@[\\]|", c);
    bool component = userinfo || contains("$%&+,", c);
    bool form = component || contains("!'()~", c);
    std::uint8_t v = 0;
    if (c0) v |= kC0ControlSet;
    if (fragment) v |= kFragmentSet;
    if (query) v |= kQuerySet;
    if (special_query) v |= kSpecialQuerySet;
    if (path) v |= kPathSet;
    if (userinfo) v |= kUserinfoSet;
    if (component) v |= kComponentSet;
    if (form) v |= kFormUrlencodedSet;
    t[static_cast<std::size_t>(c)] = v;
  }
  return t;
}

inline constexpr std::array<std::uint8_t, 256> kSets = make();

}  // namespace table

inline bool in_set(unsigned char c, EncodeSet set) { return (table::kSets[c] & set) != 0; }

inline void append_percent_encoded_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

// Appends `c`, percent-encoded when it is in `set`.
inline void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
  if (in_set(c, set)) {
    append_percent_encoded_byte(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

// Appends `bytes`, each byte in `set` percent-encoded; runs that need no encoding are
// copied in one go.
inline void append_encoded(std::string& out, std::string_view bytes, EncodeSet set) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (!in_set(c, set)) continue;
    out.append(bytes.data() + run, i - run);
    append_percent_encoded_byte(out, c);
    run = i + 1;
  }
  out.append(bytes.data() + run, bytes.size() - run);
}

inline bool is_ascii_hex(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

inline int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Percent-decoding of a byte sequence: "%" and two hex digits become that byte; any other
// "%" stays as it is.
inline std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c == '%' && i + 2 < in.size() && is_ascii_hex(in[i + 1]) && is_ascii_hex(in[i + 2])) {
      out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace murvane_desktop::url::detail
