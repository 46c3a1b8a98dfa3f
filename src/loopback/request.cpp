/*
 * Reads a sign-in callback request from a byte source one line at a time and takes the token and
 * state from its request line. LineReader keeps unread bytes in its buffer between calls, so the
 * request line and the header lines come in order from one reader. parse_request_line splits off
 * the method and target, checks the path, and decodes the two query values. read_callback_request
 * then reads and drops the headers up to the blank line.
 */
#include "loopback/request.h"

#include <utility>
#include <vector>

#include "loopback/query.h"
#include "core/utf8.h"

namespace murvane_desktop::loopback {

LineReader::LineReader(ByteSource source, std::size_t max_line_bytes)
    : source_(std::move(source)), max_line_bytes_(max_line_bytes), buffer_(request_reader_buffer_bytes, '\0') {}

LineReader::Outcome LineReader::read_line(std::string& line) {
  // Bytes are appended to line, and original_size lets a failure put line back as it was.
  const std::size_t original_size = line.size();
  std::size_t taken = 0;
  bool failed = false;
  for (;;) {
    if (begin_ == end_) {
      const std::optional<std::size_t> filled = source_(std::span<char>(buffer_.data(), buffer_.size()));
      if (!filled) {
        failed = true;
        break;
      }
      if (*filled == 0) break;  // end of stream
      begin_ = 0;
      // Caps the count at the buffer size in case the source reports more bytes than it was given
      // room for.
      end_ = *filled < buffer_.size() ? *filled : buffer_.size();
    }
    const std::string_view available(buffer_.data() + begin_, end_ - begin_);
    const std::size_t feed = available.find('\n');
    const std::size_t count = feed == std::string_view::npos ? available.size() : feed + 1;
    begin_ += count;
    // The limit counts every byte of this line, including its line feed. The chunk that crossed
    // the limit has already been taken out of the buffer.
    if (taken + count > max_line_bytes_) {
      // Longer than any request line a browser sends: give up on it.
      failed = true;
      break;
    }
    line.append(available.substr(0, count));
    taken += count;
    if (feed != std::string_view::npos) break;
  }

  // No bytes and no failure means the stream ended before this line began. A last line without a
  // line feed still comes back as a line.
  if (!failed && taken == 0) return Outcome::end_of_stream;
  if (failed || !is_valid_utf8(std::string_view(line).substr(original_size))) {
    line.resize(original_size);
    return Outcome::failed;
  }
  return Outcome::line;
}

namespace {

// The first `count` words of `text`, split at runs of Unicode white space.
std::vector<std::string_view> leading_words(std::string_view text, std::size_t count) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  std::size_t word_start = std::string_view::npos;
  // The loop stops once `count` words are found, so the rest of the line is never walked. An
  // ill-formed byte reads as U+FFFD, not white space, so it stays inside a word.
  while (at < text.size() && words.size() < count) {
    const CodeUnitStep step = next_code_point(text.substr(at));
    if (is_unicode_white_space(step.code_point)) {
      if (word_start != std::string_view::npos) {
        words.push_back(text.substr(word_start, at - word_start));
        word_start = std::string_view::npos;
      }
    } else if (word_start == std::string_view::npos) {
      word_start = at;
    }
    at += step.length;
  }
  if (word_start != std::string_view::npos && words.size() < count) {
    words.push_back(text.substr(word_start, at - word_start));
  }
  return words;
}

}  // namespace

std::optional<SignInReply> parse_request_line(std::string_view line) {
  const std::vector<std::string_view> words = leading_words(line, 2);
  if (words.empty() || words[0] != accepted_method) return std::nullopt;
  if (words.size() < 2) return std::nullopt;

  const std::string_view target = words[1];
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  if (target.substr(0, question) != callback_path) return std::nullopt;
  std::string_view query = target.substr(question + 1);

  std::optional<std::string> token;
  std::optional<std::string> state;
  // Pieces without "=" are skipped. A key seen twice keeps its last value, so "token=a&token=b"
  // gives "b".
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const std::size_t equals = piece.find('=');
    if (equals != std::string_view::npos) {
      const std::string_view key = piece.substr(0, equals);
      const std::string_view value = piece.substr(equals + 1);
      if (key == "token") {
        token = decode_query_value(value);
      } else if (key == "state") {
        state = decode_query_value(value);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }

  // Example: "token=a%2Bb&state=c" gives token "a+b" and state "c". An empty value for either key
  // rejects the line.
  if (!token || !state || token->empty() || state->empty()) return std::nullopt;
  return SignInReply{std::move(*token), std::move(*state)};
}

std::optional<SignInReply> read_callback_request(ByteSource source) {
  LineReader reader(std::move(source));
  std::string line;
  std::optional<SignInReply> reply;
  if (reader.read_line(line) == LineReader::Outcome::line) reply = parse_request_line(line);

  // The header lines are read and dropped, up to the blank line that ends them.
  for (;;) {
    // Cleared because read_line appends to whatever line already holds.
    line.clear();
    if (reader.read_line(line) != LineReader::Outcome::line) break;
    // trim_white_space makes a bare "\r\n" count as the blank line.
    if (trim_white_space(line).empty()) break;
  }
  return reply;
}

}  // namespace murvane_desktop::loopback
