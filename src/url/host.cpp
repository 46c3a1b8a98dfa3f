/*
 * Parses and serializes URL hosts following the URL Standard's host parser. parse_host sends
 * bracketed input to parse_ipv6 and serialize_ipv6, and opaque hosts to parse_opaque_host. Other
 * input is percent-decoded and either lower-cased directly when ASCII or passed through
 * domain_to_ascii. For non-ASCII text, domain_to_ascii first runs bridge_uts46_data and then the
 * shared ICU UTS #46 processor. A domain whose last label looks numeric is reparsed with
 * parse_ipv4 and written back in dotted form. Every path that returns false leaves the output
 * string at its earlier length.
 */
#include "url/host.h"

#include <unicode/uidna.h>

#include <climits>

#include "core/log.h"
#include "url/percent_encode.h"

namespace murvane_desktop::url::detail {
namespace {

// These are the forbidden host code points: any of these bytes makes an opaque host fail.
bool is_forbidden_host_code_point(unsigned char c) {
  switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  // A domain also forbids all C0 controls, '%' and DEL on top of the host set.
  return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// UTS #46 processing with the options the URL Standard asks for: CheckHyphens false,
// CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false, Transitional_Processing false,
// VerifyDnsLength false. ICU always checks hyphens and lengths, so those errors are ignored.
const UIDNA* uts46() {
  // The local static is initialized once, and thread-safely, on first use. The processor is kept
  // for the whole process and never closed.
  static const UIDNA* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    // Failing to open the processor ends the process rather than letting hosts go unchecked.
    if (U_FAILURE(status) || idna == nullptr) fatal("cannot open the UTS #46 IDNA processor");
    return idna;
  }();
  return instance;
}

constexpr std::uint32_t kIgnoredIdnaErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                             UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                             UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;

std::optional<std::string> uts46_to_ascii(std::string_view domain) {
  // The cap keeps every later size cast within int32_t, including the doubled first buffer.
  if (domain.size() > static_cast<std::size_t>(INT32_MAX / 4)) return std::nullopt;
  // The first buffer is twice the input plus 16 bytes. When that is too small, ICU reports
  // overflow along with the length it needs.
  std::string out(domain.size() * 2 + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      // On the second attempt the buffer is exactly the reported length plus one. A second
      // overflow, or any other failure, gives nullopt.
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    if ((info.errors & ~kIgnoredIdnaErrors) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t cp) {
  // Standard UTF-8 encoding by range. For example, U+00DF gives 0xC0|3 = 0xC3, then 0x80|0x1F =
  // 0x9F.
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTS #46 mapping table changed in Unicode 15.1 and 16.0, after the data of the ICU
// that Debian 12 ships (72, Unicode 15.0): the exclusions kept for IDNA2003 compatibility
// were dropped. These are the code points whose status changed; each is mapped here as the
// current table maps it before ICU sees the domain. Zero means "ignored" (mapped to nothing).
// Newer ICU data already agrees, so the bridge is then a no-op.
char32_t current_uts46_mapping(char32_t cp) {
  // Each code point in the range keeps its offset: the first maps to 0x2D00 and the last to
  // 0x2D25.
  if (cp >= 0x10A0 && cp <= 0x10C5) return cp - 0x10A0 + 0x2D00;  // Georgian capitals
  if (cp >= 0x206A && cp <= 0x206F) return 0;                     // deprecated format controls
  switch (cp) {
    case 0x1E9E:
      return 0x00DF;  // capital sharp s maps to sharp s, not "ss"
    case 0x04C0:
      return 0x04CF;  // Cyrillic palochka
    case 0x2132:
      return 0x214E;  // turned capital F
    case 0x2183:
      return 0x2184;  // reversed Roman numeral one hundred
    case 0x2F868:
      return 0x36FC;  // compatibility ideographs whose decomposition was corrected
    case 0x2F874:
      return 0x5F53;
    case 0x2F91F:
      return 0x243AB;
    case 0x2F95F:
      return 0x7AEE;
    case 0x2F9BF:
      return 0x45D7;
    case 0x180E:
      return 0;  // Mongolian vowel separator
    default:
      return cp;
  }
}

// Applies current_uts46_mapping to well-formed UTF-8 (the parser repairs its input first;
// anything else is passed through unchanged for ICU to reject).
std::string bridge_uts46_data(std::string_view domain) {
  std::string out;
  out.reserve(domain.size());
  std::size_t i = 0;
  while (i < domain.size()) {
    unsigned char b = static_cast<unsigned char>(domain[i]);
    // The sequence length is taken from the lead byte alone.
    std::size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // ASCII bytes, bytes that cannot start a sequence (below 0xC2 or above 0xF4), and a sequence
    // cut off by the end of the input are all copied one byte at a time.
    if (b < 0x80 || i + length > domain.size() || b < 0xC2 || b > 0xF4) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t cp = length == 2 ? (b & 0x1Fu) : length == 3 ? (b & 0x0Fu) : (b & 0x07u);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(domain[i + k]) & 0x3Fu);
    char32_t mapped = current_uts46_mapping(cp);
    // An unchanged code point copies its original bytes. A mapping to zero drops the code point,
    // and any other mapping is re-encoded.
    if (mapped == cp) {
      out.append(domain.substr(i, length));
    } else if (mapped != 0) {
      append_utf8(out, mapped);
    }
    i += length;
  }
  return out;
}

// The IPv4 number parser. A value too large for 32 bits comes back as UINT64_MAX, which
// every caller rejects the same way as any other value above 2^32 - 1.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // Following the URL Standard, "0x" or "0X" means hexadecimal, and any other leading zero means
  // octal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // A bare prefix such as "0x" counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char ch : input) {
    int digit;
    if (radix == 16) {
      if (!is_ascii_hex(ch)) return std::nullopt;
      digit = hex_value(ch);
    } else {
      // In octal, the digits 8 and 9 fail here. For example, "08" is not a number.
      if (!is_ascii_digit(ch) || ch - '0' >= radix) return std::nullopt;
      digit = ch - '0';
    }
    if (value != UINT64_MAX) {
      value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
      // Once the value passes 2^32 - 1, it is pinned at UINT64_MAX. Later digits are still checked
      // for validity but no longer change the value.
      if (value > 0xFFFFFFFFull) value = UINT64_MAX;
    }
  }
  return value;
}

bool parse_opaque_host(std::string_view input, std::string& out) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return false;
  }
  // The input is checked completely before anything is appended, so a rejected host leaves the
  // output untouched.
  append_encoded(out, input, kC0ControlSet);
  return true;
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string result;
  if (is_ascii(domain)) {
    // With beStrict false an ASCII domain is only lower-cased: its labels, "xn--" ones
    // included, are not validated.
    result.assign(domain);
    // The ASCII path does nothing but lower-case, for example "Example.COM" becomes "example.com".
    for (char& c : result) c = ascii_lower(c);
  } else {
    auto mapped = uts46_to_ascii(bridge_uts46_data(domain));
    if (!mapped) return std::nullopt;
    result = std::move(*mapped);
  }
  // An empty result, such as from input made only of ignored code points, is not a domain.
  if (result.empty()) return std::nullopt;
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return result;
}

bool ends_in_a_number(std::string_view domain) {
  // One trailing dot is ignored before the last label is taken, so "1.2.3.4." is judged by "4".
  if (!domain.empty() && domain.back() == '.') {
    domain.remove_suffix(1);
    // A single empty part: the domain was just ".", or empty.
    if (domain.empty()) return false;
  }
  std::size_t dot = domain.rfind('.');
  std::string_view last = dot == std::string_view::npos ? domain : domain.substr(dot + 1);
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(c);
    // A label made only of digits counts even when it is too large to parse.
    if (all_digits) return true;
  }
  // Otherwise the label must parse as an IPv4 number. For example, "0x10" counts, while "com"
  // fails on its first character.
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  if (!input.empty() && input.back() == '.') {
    // A trailing dot is allowed once, as long as something comes before it.
    if (input.size() > 1) input.remove_suffix(1);
  }
  std::size_t start = 0;
  while (true) {
    std::size_t dot = input.find('.', start);
    std::string_view part = input.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // At most four parts are accepted. A fifth part fails before it is parsed.
    if (count == 4) return std::nullopt;
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  std::uint64_t last = numbers[count - 1];
  // The last part fills all the bytes the earlier parts leave free. With three parts it must be
  // below 2^16. For example, "192.168.1" becomes 192<<24 + 168<<16 + 1.
  if (last >= (std::uint64_t{1} << (8 * (5 - count)))) return std::nullopt;
  std::uint64_t ipv4 = last;
  // Each earlier part takes one byte from the top. "0x7f.1" gives 127<<24 + 1, serialized as
  // 127.0.0.1.
  for (std::size_t i = 0; i + 1 < count; ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };

  // A leading "::" takes two characters and starts the compressed gap at piece 1.
  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (at(pointer) != -1) {
    if (piece_index == 8) return std::nullopt;
    if (at(pointer) == ':') {
      // A second "::" is rejected because only one gap is allowed.
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // A piece holds at most four hex digits. A fifth digit is not consumed and fails at the checks
    // below.
    while (length < 4 && is_ascii_hex(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return std::nullopt;
      // The pointer moves back over the digits just read so they are reparsed as the first dotted
      // number.
      pointer -= static_cast<std::size_t>(length);
      // The embedded IPv4 address needs two free pieces, so it must start at piece 6 or earlier.
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(pointer) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(pointer))) return std::nullopt;
        while (is_ascii_digit(at(pointer))) {
          int number = at(pointer) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A number that starts with 0 cannot have more digits, so "01" fails.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[static_cast<std::size_t>(piece_index)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece_index)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        // Two dotted numbers fill one 16-bit piece, high byte first.
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(pointer) == ':') {
      ++pointer;
      // A single ':' at the end of the input fails.
      if (at(pointer) == -1) return std::nullopt;
    } else if (at(pointer) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece_index)] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress != -1) {
    // The pieces after the gap are moved to the end. For "1::2", the array is {1,0,2} with
    // compress 2 and piece_index 3. One swap then moves the 2 to index 7.
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece_index)],
                address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

void serialize_ipv4(std::uint32_t address, std::string& out) {
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
}

void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out) {
  // The first longest run of two or more zero pieces is compressed to "::".
  int compress = -1;
  // Starting the best length at 1 means only runs of two or more zero pieces are compressed. Using
  // > keeps the first of several equal runs.
  int best_length = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[static_cast<std::size_t>(i)] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // At index 0 the gap needs both colons. Elsewhere the previous piece has already written one
      // colon, so {1,0,0,0,0,0,0,2} prints "1::2".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    unsigned piece = address[static_cast<std::size_t>(i)];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      unsigned nibble = (piece >> shift) & 0xF;
      // Leading zero nibbles are dropped, but the last nibble is always written, so a zero piece
      // prints "0".
      if (nibble != 0 || started || shift == 0) {
        out.push_back(kHex[nibble]);
        started = true;
      }
    }
    if (i != 7) out.push_back(':');
  }
}

bool parse_host(std::string_view input, bool is_opaque, std::string& out) {
  if (!input.empty() && input.front() == '[') {
    // "[]" gets past this check, but its empty content fails inside parse_ipv6 because no piece is
    // parsed.
    if (input.size() < 2 || input.back() != ']') return false;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return false;
    out.push_back('[');
    serialize_ipv6(*address, out);
    out.push_back(']');
    return true;
  }
  if (is_opaque) return parse_opaque_host(input, out);

  std::string decoded;
  std::string_view domain = input;
  // Decoding is done only when a '%' appears; otherwise the input is used as it is.
  if (input.find('%') != std::string_view::npos) {
    decoded = percent_decode(input);
    domain = decoded;
  }
  const std::size_t start = out.size();
  if (is_ascii(domain)) {
    // The common case, without a temporary: lower-case straight into the output.
    if (domain.empty()) return false;
    for (char c : domain) {
      if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
        // The output is cut back to its length before this call, so a rejected domain leaves
        // nothing behind.
        out.resize(start);
        return false;
      }
      out.push_back(ascii_lower(c));
    }
  } else {
    auto ascii_domain = domain_to_ascii(domain);
    if (!ascii_domain) return false;
    out += *ascii_domain;
  }
  std::string_view ascii_domain = std::string_view(out).substr(start);
  if (ends_in_a_number(ascii_domain)) {
    auto ipv4 = parse_ipv4(ascii_domain);
    // The domain text is always removed. On success, only the dotted IPv4 form replaces it; on
    // failure the output is back at its earlier length.
    out.resize(start);
    if (!ipv4) return false;
    serialize_ipv4(*ipv4, out);
  }
  return true;
}

}  // namespace murvane_desktop::url::detail
