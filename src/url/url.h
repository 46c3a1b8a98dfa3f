// A URL parser that follows the WHATWG URL Standard: the basic URL parser (with an optional
// base URL), without state overrides, and the serialisations that the URL API exposes.
//
// A parsed Url keeps its serialised form (href) in one buffer and the positions of its
// components in it, so every accessor is a cheap slice of that buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace murvane_desktop::url {

class Url;

// Parses `input` (UTF-8; ill-formed sequences count as U+FFFD) against `base`, which may be
// null. Returns no value where the standard's parser returns failure.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

class Url {
 public:
  // The serialisation, fragment included.
  std::string href() const { return buffer_; }
  std::string_view href_view() const { return buffer_; }

  // The ASCII serialisation of the origin: "scheme://host[:port]" for http, https, ws, wss
  // and ftp, the inner URL's origin for blob URLs over http(s), otherwise "null".
  std::string origin() const;

  // Scheme followed by ":".
  std::string protocol() const;
  std::string username() const;
  std::string password() const;
  // Host and, when the URL has one, ":" and the port; empty when there is no host.
  std::string host() const;
  // The serialised host: domains in lower case, IPv4 dotted, IPv6 in brackets.
  std::string hostname() const;
  // The port in decimal, empty when it is null (absent or the scheme's default).
  std::string port() const;
  std::string pathname() const;
  // "?" and the query, empty when the query is null or empty.
  std::string search() const;
  // "#" and the fragment, empty when the fragment is null or empty.
  std::string hash() const;

  // The scheme, ASCII lower case, without the colon.
  std::string_view scheme() const { return std::string_view(buffer_).substr(0, scheme_end_); }
  bool has_host() const { return has_host_; }
  bool has_opaque_path() const { return opaque_path_; }
  bool is_special() const { return special_; }
  // The port as a number, no value when it is null.
  std::optional<std::uint16_t> port_number() const {
    if (port_ < 0) return std::nullopt;
    return static_cast<std::uint16_t>(port_);
  }
  // Views into the serialisation; the query and fragment ones exclude "?" and "#" and give
  // no value when the component is null (as opposed to empty).
  std::string_view hostname_view() const;
  std::string_view pathname_view() const;
  std::optional<std::string_view> query_view() const;
  std::optional<std::string_view> fragment_view() const;

  friend bool operator==(const Url& a, const Url& b) { return a.buffer_ == b.buffer_; }

 private:
  friend class UrlBuilder;
  Url() = default;

  std::string buffer_;
  // Offsets into buffer_. username_begin_ == username_end_ == host_begin_ when there are no
  // credentials; a password lies between username_end_ + 1 and host_begin_ - 1.
  std::uint32_t scheme_end_ = 0;  // the ':' after the scheme
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t authority_end_ = 0;   // after the port; where the path (or "/.") starts
  std::uint32_t pathname_begin_ = 0;  // after a "/." that keeps a "//" path from reading as a host
  std::uint32_t query_begin_ = 0;     // the '?' or, when the query is null, the end of the path
  std::uint32_t fragment_begin_ = 0;  // the '#' or, when the fragment is null, the buffer's end
  std::int32_t port_ = -1;
  bool has_host_ = false;
  bool opaque_path_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool special_ = false;
};

}  // namespace murvane_desktop::url
