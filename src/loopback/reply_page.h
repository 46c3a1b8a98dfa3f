// The page the browser shows when the sign-in comes back, and the HTTP response around it.
#pragma once

#include <string>
#include <string_view>

namespace murvane_desktop::loopback {

enum class ReplyPage { success, failure };

// The complete HTML document of a variant, in UTF-8.
[[nodiscard]] std::string reply_page_html(ReplyPage variant);

// "HTTP/1.1 200 OK" with Content-Type, Content-Length, Cache-Control and Connection headers,
// an empty line, then `page`.
[[nodiscard]] std::string http_response(std::string_view page);

}  // namespace murvane_desktop::loopback
