// The browser's callback request: reading it from a byte stream and parsing its request line.
// Nothing here touches a socket, so the parser can be driven from plain bytes.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace murvane_desktop::loopback {

// What one valid callback request brought back. Both texts are decoded and never empty.
struct SignInReply {
  std::string token;
  std::string state;
  friend bool operator==(const SignInReply&, const SignInReply&) = default;
};

inline constexpr std::string_view callback_path = "/callback";
inline constexpr std::string_view accepted_method = "GET";
// Size of the request reader's buffer.
inline constexpr std::size_t request_reader_buffer_bytes = 8 * 1024;
// Longest line the reader keeps (the request line or one header line, line feed included);
// a longer line counts as a read failure. This is the longest address Chromium navigates to,
// so a real callback always fits, and a peer cannot make the reader grow without bound.
inline constexpr std::size_t max_request_line_bytes = 2 * 1024 * 1024;

// Fills the front of `buffer` with the next bytes of the stream and returns how many it wrote
// (0 only at the end of the stream), or none when reading failed (a time-out, a broken
// connection). Why it failed does not matter: every failure ends the request the same way.
using ByteSource = std::function<std::optional<std::size_t>(std::span<char> buffer)>;

// A buffered line reader over a ByteSource.
class LineReader {
 public:
  enum class Outcome { line, end_of_stream, failed };

  explicit LineReader(ByteSource source, std::size_t max_line_bytes = max_request_line_bytes);

  // Appends the bytes up to and including the next line feed, or up to the end of the
  // stream, to `line`. `end_of_stream` when the stream ended before any byte; `failed` when
  // reading failed, the line is not valid UTF-8 or it is longer than the limit (the bytes
  // read so far are consumed either way, and `line` is left as it was).
  Outcome read_line(std::string& line);

 private:
  ByteSource source_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Parses a request line ("GET /callback?token=T&state=S HTTP/1.1", its line end included
// or not). Words are separated by runs of Unicode white space; the method must be "GET", the
// target "/callback" followed by "?" and the query; the version is ignored. In the query,
// "&"-separated pieces "key=value" are read for the keys "token" and "state" (a later piece
// replaces an earlier one, a piece without "=" is skipped, values are decoded with
// decode_query_value). A reply needs both values non-empty; anything else gives none.
[[nodiscard]] std::optional<SignInReply> parse_request_line(std::string_view line);

// Reads one callback request from `source`: the request line (parsed as above; a read
// failure, an immediate end of stream or invalid UTF-8 gives none), then the header lines
// until a read fails, the stream ends, or a line is blank. Header contents and any body are
// not looked at.
[[nodiscard]] std::optional<SignInReply> read_callback_request(ByteSource source);

}  // namespace murvane_desktop::loopback
