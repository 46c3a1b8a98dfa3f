/*
 * Builds the browser's closing page by joining fixed HTML fragments around one of two constant
 * title-and-text pairs. It also wraps any page in a minimal HTTP/1.1 response. The title and text
 * are inserted as they are, with no HTML escaping.
 */
#include "loopback/reply_page.h"

namespace murvane_desktop::loopback {
namespace {

constexpr std::string_view page_head =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
    "<title>Murvane</title>\n"
    "<style>\n"
    ":root{--paper:#09090B;--ink:#F5F7F2;--stone:#A8ADA5;--turmeric:#D6FF4B;color-scheme:dark}\n"
    "html,body{height:100%;margin:0}\n"
    "body{background:var(--paper);color:var(--ink);display:grid;place-items:center;"
    "font-weight:400;font-size:15px;line-height:1.6;"
    "font-family:-apple-system,BlinkMacSystemFont,'Segoe UI',Roboto,sans-serif;text-align:center}\n"
    "main{max-width:340px;padding:24px}\n"
    "svg{width:40px;height:40px;margin-bottom:18px}\n"
    "h1{font-size:17px;font-weight:500;margin:0 0 6px}\n"
    "p{margin:0;font-size:13.5px;color:var(--stone)}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<main>\n"
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 100 100\" aria-label=\"Murvane\" role=\"img\">"
    "<rect x=\"9\" y=\"16\" width=\"82\" height=\"9\" rx=\"4.5\" fill=\"currentColor\"/>"
    "<path d=\"M30 29 C30 41, 42 58, 50 70\" stroke=\"currentColor\" stroke-width=\"8.5\" "
    "stroke-linecap=\"round\" fill=\"none\"/>"
    "<path d=\"M70 29 C70 41, 58 58, 50 70\" stroke=\"currentColor\" stroke-width=\"8.5\" "
    "stroke-linecap=\"round\" fill=\"none\"/>"
    "<path d=\"M50 69 L50 85\" stroke=\"#D6FF4B\" stroke-width=\"10\" stroke-linecap=\"round\" "
    "fill=\"none\"/>"
    "</svg>\n"
    "<h1>";
// Closes the heading and opens the paragraph. The title goes between page_head and this fragment,
// and the text goes between this fragment and page_tail.
constexpr std::string_view page_between = "</h1>\n<p>";
constexpr std::string_view page_tail =
    "</p>\n"
    "</main>\n"
    "</body>\n"
    "</html>\n";

struct PageTexts {
  std::string_view title;
  std::string_view text;
};

constexpr PageTexts success_texts{"You're signed in", "Murvane has it from here. You can close this tab."};
constexpr PageTexts failure_texts{"That didn't complete",
                                  "Nothing was signed in. Try again from the Murvane window."};

}  // namespace

std::string reply_page_html(ReplyPage variant) {
  // Any variant other than success gets the failure texts.
  const PageTexts& texts = variant == ReplyPage::success ? success_texts : failure_texts;
  std::string page;
  // Reserves the sum of the five pieces' lengths, which is the finished size, so the appends below
  // need no reallocation.
  page.reserve(page_head.size() + page_between.size() + page_tail.size() + texts.title.size() +
               texts.text.size());
  page += page_head;
  page += texts.title;
  page += page_between;
  page += texts.text;
  page += page_tail;
  return page;
}

std::string http_response(std::string_view page) {
  std::string response =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: text/html; charset=utf-8\r\n"
      "Content-Length: ";
  // Content-Length counts bytes, not characters. page.size() of a UTF-8 page is its byte length,
  // and the browser uses it to find where the body ends.
  response += std::to_string(page.size());
  // Connection: close tells the browser the connection ends after this one response, and no-store
  // keeps the page out of its cache.
  response +=
      "\r\n"
      "Cache-Control: no-store\r\n"
      "Connection: close\r\n"
      "\r\n";
  response += page;
  return response;
}

}  // namespace murvane_desktop::loopback
