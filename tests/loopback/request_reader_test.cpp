/*
 * Tests how the sign-in callback is read from a byte source: read_callback_request pulls lines
 * through LineReader, takes the token and state from the request line with parse_request_line,
 * then reads header lines up to the blank line and stops there. ScriptedStream stands in for the
 * socket, handing out fixed bytes in chunks and counting what was taken, so each case checks both
 * the reply and where reading stopped. Separate tests cover LineReader's appending and buffering,
 * the parser's field splitting and query rules, and the exact length cap on a line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "loopback/request.h"

namespace murvane_desktop::loopback {

// Lets failed EXPECT_EQ checks on optional replies print the token and state rather than raw
// bytes.
[[maybe_unused]] static void PrintTo(const SignInReply& r, std::ostream* os) {
  *os << "{token " << testing::PrintToString(r.token) << ", state " << testing::PrintToString(r.state) << "}";
}
namespace {

// A stream of fixed bytes handed out `chunk` bytes at a time, optionally ending in a read
// failure instead of the end of the stream. Counts what the reader took.
struct ScriptedStream {
  std::string bytes;
  std::size_t chunk = 1;
  bool fails_at_end = false;
  // Bytes handed out so far; once it equals bytes.size(), the stream is exhausted.
  std::size_t consumed = 0;

  // The returned function captures this, so the ScriptedStream must outlive every use of the
  // source.
  ByteSource source() {
    return [this](std::span<char> buffer) -> std::optional<std::size_t> {
      // Once exhausted, every call returns either 0 for end of stream or nullopt for a failed
      // read, depending on fails_at_end.
      if (consumed == bytes.size()) {
        if (fails_at_end) return std::nullopt;
        return std::size_t{0};
      }
      // For example, with 10 bytes left, a chunk of 7 and a large buffer, 7 bytes go out and the
      // next call gives the last 3.
      const std::size_t n = std::min({chunk, buffer.size(), bytes.size() - consumed});
      std::memcpy(buffer.data(), bytes.data() + consumed, n);
      consumed += n;
      return n;
    };
  }
};

struct ReaderCase {
  std::string name;
  std::string bytes;
  bool fails_at_end;
  std::optional<SignInReply> reply;
  // How far the reader got when fed one byte at a time; npos: the whole input.
  std::size_t consumed = std::string::npos;
};
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << testing::PrintToString(c.name); }

class ReadCallbackRequest : public testing::TestWithParam<ReaderCase> {};

TEST_P(ReadCallbackRequest, ReadsTheRequestLineAndStopsAfterTheHeaders) {
  const ReaderCase& c = GetParam();
  // Chunks of 1, 7 and a whole reader buffer make lines split across reads in different places,
  // and the largest chunk can deliver a whole request in one read.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, request_reader_buffer_bytes}) {
    SCOPED_TRACE(chunk);
    ScriptedStream stream{c.bytes, chunk, c.fails_at_end};
    EXPECT_EQ(read_callback_request(stream.source()), c.reply);
    // Consumption is checked only byte by byte, because larger chunks can hand over bytes past the
    // stopping point that then sit unused in the reader's buffer.
    if (chunk == 1) {
      // The min turns the npos default into the full input length.
      EXPECT_EQ(stream.consumed, std::min(c.consumed, c.bytes.size()));
    }
  }
}

// 40 bytes, carriage return and line feed included.
const std::string request_line = "GET /callback?token=T&state=S HTTP/1.1\r\n";
const std::string headers = "Host: 127.0.0.1:5000\r\nAccept: */*\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, ReadCallbackRequest,
    testing::Values(
        ReaderCase{"callback", request_line + headers + "body", false, SignInReply{"T", "S"},
                   request_line.size() + headers.size()},
        ReaderCase{"bare_line_feeds", "GET /callback?token=T&state=S\nHost: x\n\nbody", false,
                   SignInReply{"T", "S"}, 39},
        ReaderCase{"blank_line_of_spaces", request_line + "A: b\r\n \t\r\nbody", false,
                   SignInReply{"T", "S"}, request_line.size() + 10},
        ReaderCase{"line_without_feed_then_end", "GET /callback?token=T&state=S HTTP/1.1", false,
                   SignInReply{"T", "S"}},
        ReaderCase{"headers_end_with_stream", request_line + "Host: x\r\n", false, SignInReply{"T", "S"}},
        ReaderCase{"headers_end_with_failure", request_line + "Host: x\r\n", true, SignInReply{"T", "S"}},
        ReaderCase{"nothing", "", false, std::nullopt},
        ReaderCase{"failure_before_anything", "", true, std::nullopt},
        ReaderCase{"failure_mid_line", "GET /callback?token=T&state=S", true, std::nullopt},
        ReaderCase{"invalid_utf8_line", "GET /callback?token=\xFF&state=S HTTP/1.1\r\nHost: x\r\n\r\nbody",
                   false, std::nullopt, 51},
        // Draining stops at a header line that is not UTF-8, as at any failed read.
        ReaderCase{"invalid_utf8_header", request_line + "A: \xC3\r\nB: c\r\n\r\n", false,
                   SignInReply{"T", "S"}, request_line.size() + 6},
        ReaderCase{"long_token", "GET /callback?token=" + std::string(100'000, 'x') + "&state=S HTTP/1.1\r\n\r\n",
                   false, SignInReply{std::string(100'000, 'x'), "S"}}),
    [](const testing::TestParamInfo<ReaderCase>& param_info) { return param_info.param.name; });

TEST(ReadCallbackRequest, GivesUpOnALineWithoutEnd) {
  // A peer that sends request-line bytes and never a line feed.
  std::size_t consumed = 0;
  // Fills every buffer with 'a' and never sends a line feed; past 64 times the line limit it ends
  // the stream, so a reader without a limit would still stop, fail the bound and not hang.
  ByteSource endless = [&consumed](std::span<char> buffer) -> std::optional<std::size_t> {
    if (consumed > 64 * max_request_line_bytes) return std::size_t{0};  // the test's own bound
    std::memset(buffer.data(), 'a', buffer.size());
    consumed += buffer.size();
    return buffer.size();
  };
  EXPECT_EQ(read_callback_request(endless), std::nullopt);
  // The request line and one header line, each cut off at the limit.
  EXPECT_LE(consumed, 2 * max_request_line_bytes + 2 * request_reader_buffer_bytes);
}

// With a chunk of 100, all bytes come in the first read, so later lines come from the reader's
// buffer; read_line appends to the line without clearing it.
TEST(LineReader, KeepsTheLineFeedAndLeavesTheRestBuffered) {
  ScriptedStream stream{"one\r\ntwo\nthree", 100};
  LineReader reader(stream.source());
  std::string line;
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "one\r\n");
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "one\r\ntwo\n");
  line.clear();
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::line);
  EXPECT_EQ(line, "three");
  // At end of stream nothing is added, and the last line without a line feed has already been
  // given back as a line.
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::end_of_stream);
  EXPECT_EQ(line, "three");
}

TEST(LineReader, LeavesTheLineUntouchedOnFailure) {
  // A chunk of 3 hands out part of "partial" before the failure, and none of those bytes reach the
  // caller's line.
  ScriptedStream stream{"partial", 3, true};
  LineReader reader(stream.source());
  std::string line = "kept";
  EXPECT_EQ(reader.read_line(line), LineReader::Outcome::failed);
  EXPECT_EQ(line, "kept");
}

struct LineCase {
  std::string line;
  std::optional<SignInReply> reply;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << testing::PrintToString(c.line); }

class ParseRequestLine : public testing::TestWithParam<LineCase> {};

TEST_P(ParseRequestLine, SplitsAtUnicodeWhiteSpace) {
  EXPECT_EQ(parse_request_line(GetParam().line), GetParam().reply);
}

// Multi-byte white-space characters and vertical tab or form feed split the fields, and leading
// white space is skipped; the value splits at its first '=', later '?' stay in values, a
// percent-encoded key is not decoded before matching, and a repeated state rejects the line.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseRequestLine,
    testing::Values(LineCase{"GET\xC2\xA0/callback?token=T&state=S\xE3\x80\x80HTTP/1.1\r\n", SignInReply{"T", "S"}},
                    LineCase{"\x0B\x0C GET\x0B/callback?token=T&state=S\x0C", SignInReply{"T", "S"}},
                    // U+200B ZERO WIDTH SPACE is not white space: it stays part of the method.
                    LineCase{"GET\xE2\x80\x8B /callback?token=T&state=S", std::nullopt},
                    LineCase{"GET", std::nullopt}, LineCase{"", std::nullopt},
                    LineCase{"GET /callback?", std::nullopt},
                    LineCase{"GET /callback?token==&state=%3D", SignInReply{"=", "="}},
                    LineCase{"GET /callback?token=T&state=S?x", SignInReply{"T", "S?x"}},
                    LineCase{"GET /callback??token=T&state=S", std::nullopt},
                    LineCase{"GET /callback?%74oken=T&state=S", std::nullopt},
                    LineCase{"GET /callback?token=%FF&state=S", SignInReply{"\xEF\xBF\xBD", "S"}},
                    LineCase{"GET /callback?token=T&state=S&state=", std::nullopt}));


// The longest line kept is 2 MiB, its line feed included: a callback of exactly that length is
// read, one byte more is given up on.
TEST(ReadCallbackRequest, TheLineCapIsTwoMebibytesLineFeedIncluded) {
  // 2 MiB, that is 2 × 1024 × 1024 bytes.
  constexpr std::size_t cap = 2'097'152;
  const std::string head = "GET /callback?token=";
  const std::string tail = "&state=S HTTP/1.1\r\n";
  struct Case {
    std::size_t line_bytes;
    bool read;
  };
  for (const Case c : {Case{cap - 1, true}, Case{cap, true}, Case{cap + 1, false}}) {
    SCOPED_TRACE(c.line_bytes);
    // The token fills whatever the 20-byte head and 19-byte tail leave, for example 2097113 bytes
    // at the cap.
    const std::string token(c.line_bytes - head.size() - tail.size(), 't');
    const std::string line = head + token + tail;
    ASSERT_EQ(line.size(), c.line_bytes);

    // Feeding whole reader buffers keeps a 2 MiB line to a few reads.
    ScriptedStream request{line + "Host: 127.0.0.1\r\n\r\n", request_reader_buffer_bytes};
    const auto reply = read_callback_request(request.source());
    if (c.read) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->token.size(), token.size());
      EXPECT_EQ(reply->state, "S");
    } else {
      EXPECT_EQ(reply, std::nullopt);
    }

    ScriptedStream plain{line, request_reader_buffer_bytes};
    LineReader reader(plain.source());
    std::string read_back;
    // Over the cap, LineReader reports a failure and appends nothing, so read_back stays empty.
    EXPECT_EQ(reader.read_line(read_back), c.read ? LineReader::Outcome::line : LineReader::Outcome::failed);
    EXPECT_EQ(read_back.size(), c.read ? line.size() : 0u);
  }
}

}  // namespace
}  // namespace murvane_desktop::loopback
