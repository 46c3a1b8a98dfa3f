// Host parsing: domains (UTS #46 through ICU), IPv4 in all its number forms, IPv6 and
// opaque hosts. Used by the URL parser; not part of the library's interface.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvane_desktop::url::detail {

// The host parser. On success appends the host's serialisation to `out` (IPv6 in
// brackets) and returns true; on failure returns false and leaves `out` as it was.
// `is_opaque` is true for URLs with a non-special scheme.
bool parse_host(std::string_view input, bool is_opaque, std::string& out);

// Domain to ASCII with beStrict false. No value on failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

// The "ends in a number" checker, for an ASCII domain.
bool ends_in_a_number(std::string_view domain);

// The IPv4 parser; no value on failure.
std::optional<std::uint32_t> parse_ipv4(std::string_view input);

// The IPv6 parser, for the text between the brackets; no value on failure.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);

void serialize_ipv4(std::uint32_t address, std::string& out);
// Without the brackets.
void serialize_ipv6(const std::array<std::uint16_t, 8>& address, std::string& out);

}  // namespace murvane_desktop::url::detail
