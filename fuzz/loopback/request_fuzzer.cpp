// Drives the callback request reader, the request-line parser and the query value decoder
// with arbitrary bytes.
//
// Input: byte 0 picks how many bytes each read hands out (1..64, or a full buffer); bit 0 of
// byte 1 makes the stream end in a read failure instead of an end of stream; the rest is the
// stream.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback/query.h"
#include "loopback/request.h"
#include "core/utf8.h"

namespace {

using namespace murvane_desktop::loopback;
using namespace murvane_desktop;

void require(bool condition) {
  if (!condition) std::abort();
}

void check_reply(const std::optional<SignInReply>& reply) {
  if (!reply) return;
  require(!reply->token.empty() && !reply->state.empty());
  require(is_valid_utf8(reply->token) && is_valid_utf8(reply->state));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = data[0] == 0 ? request_reader_buffer_bytes : 1 + data[0] % 64;
  const bool fails_at_end = (data[1] & 1) != 0;
  // An exactly sized copy, so any read past the stream is a heap overflow.
  const std::vector<char> stream(data + 2, data + size);
  const std::string_view bytes(stream.data(), stream.size());

  const std::string decoded = decode_query_value(bytes);
  require(is_valid_utf8(decoded));
  require(is_valid_utf8(utf8_lossy(bytes)));
  check_reply(parse_request_line(bytes));

  std::size_t consumed = 0;
  const std::optional<SignInReply> reply =
      read_callback_request([&](std::span<char> buffer) -> std::optional<std::size_t> {
        if (consumed == stream.size()) {
          if (fails_at_end) return std::nullopt;
          return std::size_t{0};
        }
        const std::size_t n = std::min({chunk, buffer.size(), stream.size() - consumed});
        std::memcpy(buffer.data(), stream.data() + consumed, n);
        consumed += n;
        return n;
      });
  check_reply(reply);
  require(consumed <= stream.size());
  return 0;
}
