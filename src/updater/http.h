// The updater's HTTPS client (libcurl): one GET with the body handed over piece by piece.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <murvane/settings.h>

#include "core/result.h"

namespace murvane_desktop::updater {

struct HttpGet {
  std::string url;  // an https address; the request goes to its URL Standard serialisation
  std::vector<std::string> headers;  // "Name: value"
  // A PEM bundle trusted besides the system's certificate authorities; empty for none.
  std::string extra_ca_file;
  // The transfer ends with an error when no byte arrives for this long, and when connecting
  // (name resolution, TCP and TLS) takes longer. There is no overall time-out.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(settings::transfer_stall_seconds)};
};

struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;  // the Content-Length header, when it is a decimal number
};

struct HttpOutcome {
  bool responded = false;  // the final response's status line and headers arrived
  HttpHead head;
  bool stopped = false;    // the body sink asked to stop; the transfer was abandoned
  std::optional<Error> error;  // the client's message when the transfer failed (not set when stopped)
};

// Receives the final response's head and each piece of its body; returns false to stop reading.
using BodySink = std::function<bool(const HttpHead& head, std::span<const std::uint8_t> piece)>;
// Sees the final response's head as soon as it is complete, before any of the body is read;
// returns false to stop there.
using HeadCheck = std::function<bool(const HttpHead& head)>;

// Sets up the HTTP client (libcurl and its TLS library) for the whole process. Called once on
// the main thread at start, before any other thread exists: libcurl's global set-up is not
// safe to run beside other threads. Every later call does nothing.
void init_http_client();

// Redirects are followed to https addresses only; a redirect anywhere else is an error. A
// redirect that names no address (an empty Location) is not followed: it is the final response.
[[nodiscard]] HttpOutcome http_get(const HttpGet& request, const BodySink& sink, const HeadCheck& on_head = {});

// The serialisation of an absolute URL as the URL Standard parses it (surrounding blanks
// trimmed, blanks inside percent-encoded); an error when the text does not parse.
[[nodiscard]] Result<std::string> parse_address(std::string_view text);

// Why a request to an address that is not https is refused (before any of it is sent), the same
// wherever the address is judged.
[[nodiscard]] Error insecure_address_error(std::string_view address);

// The standard reason phrase of a status code, or empty when the code has none.
[[nodiscard]] std::string_view reason_phrase(long status);

// The User-Agent of every updater request.
[[nodiscard]] std::string_view updater_user_agent();

}  // namespace murvane_desktop::updater
