// The updater's HTTPS client (libcurl): one GET with the body handed over piece by piece.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murvane_desktop::updater {

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  // A PEM bundle trusted besides the system's certificate authorities; empty for none.
  std::string extra_ca_file;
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

// Sets up the HTTP client (libcurl and its TLS library) for the whole process. Called once on
// the main thread at start, before any other thread exists: libcurl's global set-up is not
// safe to run beside other threads. Every later call does nothing.
void init_http_client();

[[nodiscard]] HttpOutcome http_get(const HttpGet& request, const BodySink& sink);

// Whether the text parses as an absolute URL; the error is the URL parser's message.
[[nodiscard]] Status check_url(std::string_view text);

// The standard reason phrase of a status code, or empty when the code has none.
[[nodiscard]] std::string_view reason_phrase(long status);

// The User-Agent of every updater request.
[[nodiscard]] std::string_view updater_user_agent();

}  // namespace murvane_desktop::updater
