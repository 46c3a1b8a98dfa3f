#include "updater/http.h"

#include <curl/curl.h>

#if defined(__linux__)
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "core/log.h"
#include "url/url.h"

#ifndef MURVANE_UPDATER_VERSION
#define MURVANE_UPDATER_VERSION "0.0.0"
#endif

namespace murvane_desktop::updater {
namespace {

std::atomic<bool> curl_ready{false};

// libcurl and its TLS library are set up once at start, on the main thread (init_http_client);
// a transfer before that is a fault of the program's start, not something to mend lazily on
// whichever thread comes first.
void ensure_curl() {
  if (!curl_ready.load(std::memory_order_acquire)) fatal("the HTTP client was used before init_http_client");
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

using Clock = std::chrono::steady_clock;

// The sockets of one transfer, with how many bytes each has received so far, so that any byte
// that arrives restarts the stall clock, also one that completes no head line and no piece.
class SocketWatch {
 public:
  // Whether any socket received something since the last call.
  bool received_more() {
    bool more = false;
    for (auto& [fd, seen] : sockets_) {
      const std::uint64_t now = bytes_received(fd);
      if (now != seen) more = true;
      seen = now;
    }
    return more;
  }

  static int on_open(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN) static_cast<SocketWatch*>(user)->sockets_.emplace_back(fd, 0);
    return CURL_SOCKOPT_OK;
  }
  static int on_close(void* user, curl_socket_t fd) {
    auto& sockets = static_cast<SocketWatch*>(user)->sockets_;
    std::erase_if(sockets, [fd](const auto& entry) { return entry.first == fd; });
    return ::close(fd);
  }

 private:
  static std::uint64_t bytes_received(int fd) {
#if defined(__linux__)
    tcp_info info{};
    socklen_t length = sizeof info;
    constexpr socklen_t needed = offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 && length >= needed) {
      return info.tcpi_bytes_received;
    }
#else
    (void)fd;
#endif
    return 0;
  }

  std::vector<std::pair<int, std::uint64_t>> sockets_;
};

struct Transfer {
  const BodySink* sink = nullptr;
  const HeadCheck* head_check = nullptr;
  HttpHead current;          // the head being read or last read (an interim's, a redirect's or the final one)
  bool current_ended = false;  // its blank line has arrived
  bool current_located = false;  // it named a Location (the first one counts)
  std::string location;      // the Location of the latest head that named one
  bool responded = false;    // the final head is known; later head lines are trailers
  HttpHead head;             // the final response's head
  bool stopped = false;
  std::optional<Error> sink_error;
  // The stall limit: when something last arrived, and whether the limit ended the transfer.
  std::chrono::milliseconds stall_limit{0};
  Clock::time_point last_arrival = Clock::now();
  bool stalled = false;
  SocketWatch* sockets = nullptr;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool is_redirect(long status) { return status >= 300 && status < 400; }

// The current head is the final response's: hand it to the head check. False to stop.
bool take_final_head(Transfer& t) {
  t.responded = true;
  t.head = t.current;
  if (t.head_check == nullptr || !*t.head_check) return true;
  bool go_on = false;
  try {
    go_on = (*t.head_check)(t.head);
  } catch (const std::exception& ex) {
    // Nothing may unwind through libcurl.
    t.sink_error = Error{std::string("the response could not be taken: ") + ex.what()};
  }
  if (!go_on) t.stopped = !t.sink_error;
  return go_on;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_arrival = Clock::now();
  // Once the final head is known, what comes here is a chunked body's trailer: never a head.
  if (t.responded) return n;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response: the head before it was an interim one or a redirect that was followed.
    t.current = HttpHead{};
    t.current_ended = false;
    t.current_located = false;
    std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t.current.status = status;
    }
    return n;
  }
  // After a head's blank line only a new status line counts.
  if (t.current_ended) return n;
  std::string_view body = trim(line);
  if (body.empty()) {
    t.current_ended = true;
    // An interim (1xx) head is never final. Whether a redirect is followed shows only in what
    // comes next: another head (followed), its body or the end of the transfer (final).
    const long s = t.current.status;
    if (s < 200 || is_redirect(s)) return n;
    return take_final_head(t) ? n : 0;
  }
  std::size_t colon = body.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view name = trim(body.substr(0, colon));
  std::string_view value = trim(body.substr(colon + 1));
  if (iequals(name, "content-length")) {
    std::uint64_t length = 0;
    auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (ec == std::errc{} && ptr == value.data() + value.size() && !value.empty()) {
      t.current.content_length = length;
    } else {
      t.current.content_length.reset();
    }
  } else if (iequals(name, "location") && !value.empty() && !t.current_located) {
    t.current_located = true;
    t.location = std::string(value);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  t.last_arrival = Clock::now();
  // The body of a redirect that is followed never comes here, so a redirect with a body is final.
  if (!t.responded && !take_final_head(t)) return CURL_WRITEFUNC_ERROR;
  bool go_on = false;
  try {
    go_on = (*t.sink)(t.head, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), n));
  } catch (const std::exception& ex) {
    // Nothing may unwind through libcurl.
    t.sink_error = Error{std::string("the response body could not be taken: ") + ex.what()};
  }
  if (!go_on) {
    t.stopped = !t.sink_error;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// Called by libcurl about once a second while nothing moves, and more often while data flows.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& t = *static_cast<Transfer*>(user);
  const auto now = Clock::now();
  if (t.sockets != nullptr && t.sockets->received_more()) t.last_arrival = now;
  if (now - t.last_arrival < t.stall_limit) return 0;
  t.stalled = true;
  return 1;
}

std::string duration_text(std::chrono::milliseconds limit) {
  const auto ms = limit.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " milliseconds";
}

Result<std::unique_ptr<CURLU, CurlDeleter>> parse_url(std::string_view text) {
  ensure_curl();
  std::unique_ptr<CURLU, CurlDeleter> url(curl_url());
  if (!url) fatal("out of memory");
  const std::string copy(text);
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0);
  if (rc != CURLUE_OK) return fail(std::string("invalid URL `") + copy + "`: " + curl_url_strerror(rc));
  return url;
}

}  // namespace

void init_http_client() {
  if (curl_ready.load(std::memory_order_acquire)) return;
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("libcurl could not be initialised");
  curl_ready.store(true, std::memory_order_release);
}

Result<std::string> parse_address(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) return fail("invalid URL `" + std::string(text) + "`: it is not an absolute URL");
  return parsed->href();
}

Error insecure_address_error(std::string_view address) {
  return Error{"error sending request for url (" + std::string(address) + "): the address does not use https"};
}

std::string_view updater_user_agent() { return "murvane-updater/" MURVANE_UPDATER_VERSION; }

HttpOutcome http_get(const HttpGet& request, const BodySink& sink, const HeadCheck& on_head) {
  HttpOutcome outcome;
  const auto address = url::parse(request.url);
  if (!address) {
    outcome.error = Error{"invalid URL `" + request.url + "`: it is not an absolute URL"};
    return outcome;
  }
  const std::string target = address->href();
  if (address->scheme() != "https") {
    outcome.error = insecure_address_error(target);
    return outcome;
  }
  auto url = parse_url(target);
  if (!url) {
    outcome.error = url.error();
    return outcome;
  }
  // Declared before the handle: the handle closes its sockets through it when it goes.
  SocketWatch sockets;
  std::unique_ptr<CURL, CurlDeleter> easy(curl_easy_init());
  if (!easy) fatal("out of memory");
  curl_slist* list = nullptr;
  for (const auto& h : request.headers) {
    list = curl_slist_append(list, h.c_str());
    if (!list) fatal("out of memory");
  }
  std::unique_ptr<curl_slist, CurlDeleter> headers(list);
  Transfer transfer;
  transfer.sink = &sink;
  transfer.head_check = &on_head;
  transfer.stall_limit = request.stall_limit;
  transfer.sockets = &sockets;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string user_agent(updater_user_agent());
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_CURLU, url->get());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Every request and every redirect stays on https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // No overall time-out; a transfer ends when it stalls, and connecting is bounded alike.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.stall_limit.count()));
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, SocketWatch::on_open);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &sockets);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, SocketWatch::on_close);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, &sockets);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.extra_ca_file.empty()) {
    // The file replaces libcurl's default bundle file; the system's certificate folder stays trusted.
    curl_easy_setopt(h, CURLOPT_CAINFO, request.extra_ca_file.c_str());
  }
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  // A redirect whose head was the last to arrive, in a transfer that ended well, was not followed
  // (it named no address): it is the final response.
  if (rc == CURLE_OK && !transfer.responded && transfer.current_ended && is_redirect(transfer.current.status)) {
    (void)take_final_head(transfer);
  }
  outcome.responded = transfer.responded;
  outcome.head = transfer.head;
  outcome.stopped = transfer.stopped;
  if (transfer.sink_error) {
    outcome.error = transfer.sink_error;
  } else if (rc != CURLE_OK && !transfer.stopped) {
    std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    if (transfer.stalled) {
      message = "nothing arrived for " + duration_text(request.stall_limit);
    } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && !transfer.location.empty()) {
      message = "the redirect to `" + transfer.location + "` was refused: it does not use https";
    }
    outcome.error = Error{"error sending request for url (" + target + "): " + message};
  }
  return outcome;
}

std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

}  // namespace murvane_desktop::updater
