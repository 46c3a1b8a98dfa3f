/*
 * Tests the text helpers used in sign-in: decoding a query value into UTF-8, percent-encoding a
 * token into an address, building the link address, forming random state tokens in the UUID
 * version 4 layout, and building the HTTP reply around the result page. Most checks are tables of
 * exact input and output pairs, and each line is named by its input when gtest prints it. The
 * random token is checked only for its shape and for 64 distinct values, while its formatting from
 * fixed bytes is checked exactly. The page tests show that the success and failure pages differ
 * only in their heading and paragraph.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "loopback/addresses.h"
#include "loopback/query.h"
#include "loopback/reply_page.h"
#include "loopback/state_token.h"

namespace murvane_desktop::loopback {
namespace {

// The UTF-8 encoding of U+FFFD, which the decoder puts in place of ill-formed bytes.
constexpr std::string_view replacement = "\xEF\xBF\xBD";

struct DecodeCase {
  std::string input;
  std::string expected;
};
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << testing::PrintToString(c.input); }

class DecodeQueryValue : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeQueryValue, DecodesLikeTheBrowserSentIt) {
  EXPECT_EQ(decode_query_value(GetParam().input), GetParam().expected);
}

// '+' becomes a space but %2B stays '+', hex digits may be either case, and a '%' without two
// valid digits after it stays as it is; "%%41" keeps the first '%' and decodes the rest to 'A',
// while "%+5" gives byte 5 and "%-5" stays unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeQueryValue,
    testing::Values(DecodeCase{"plain-Text_0.~", "plain-Text_0.~"}, DecodeCase{"", ""},
                    DecodeCase{"a+b", "a b"}, DecodeCase{"%2B", "+"}, DecodeCase{"%41%4a", "AJ"},
                    DecodeCase{"%zz", "%zz"}, DecodeCase{"%4", "%4"}, DecodeCase{"ab%", "ab%"},
                    DecodeCase{"x%4", "x%4"}, DecodeCase{"%+5", std::string("\x05", 1)},
                    DecodeCase{"%-5", "%-5"}, DecodeCase{"%%41", "%A"}, DecodeCase{"%+g", "% g"},
                    DecodeCase{"%00", std::string("\0", 1)}, DecodeCase{"%C3%A9", "\xC3\xA9"},
                    DecodeCase{"\xC3\xA9", "\xC3\xA9"},
                    // Bytes that are not UTF-8 become U+FFFD, one per maximal ill-formed part.
                    DecodeCase{"%FF", std::string(replacement)},
                    DecodeCase{"a%E2%82b", "a" + std::string(replacement) + "b"},
                    DecodeCase{"%ED%A0%80", std::string(replacement) + std::string(replacement) +
                                                std::string(replacement)},
                    DecodeCase{"%C0%AF", std::string(replacement) + std::string(replacement)},
                    DecodeCase{"%F0%9F%98%80", "\xF0\x9F\x98\x80"}));

struct EncodeCase {
  std::string token;
  std::string encoded;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << testing::PrintToString(c.token); }

class HandOverAddress : public testing::TestWithParam<EncodeCase> {};

TEST_P(HandOverAddress, PercentEncodesTheToken) {
  EXPECT_EQ(percent_encode(GetParam().token), GetParam().encoded);
  // The encoded token is appended as the token value after the fixed enter path of the given base
  // address.
  EXPECT_EQ(hand_over_address("https://murvane.com", GetParam().token),
            "https://murvane.com/auth/enter?token=" + GetParam().encoded);
}

// Only A–Z, a–z, 0–9 and "-._~" pass through; every other byte, NUL and multi-byte parts included,
// becomes '%' with two uppercase hex digits.
INSTANTIATE_TEST_SUITE_P(
    Table, HandOverAddress,
    testing::Values(EncodeCase{"a b", "a%20b"}, EncodeCase{"a/b", "a%2Fb"},
                    EncodeCase{"AZaz09-._~", "AZaz09-._~"}, EncodeCase{"", ""},
                    EncodeCase{"+&=%?#", "%2B%26%3D%25%3F%23"},
                    EncodeCase{"\xC3\xA9", "%C3%A9"},  // each byte on its own
                    EncodeCase{"\xEF\xBF\xBD", "%EF%BF%BD"},
                    EncodeCase{std::string("\0\x7F", 2), "%00%7F"}));

// State and port go in exactly as given and the provider is fixed, so a caller must pass a state
// that needs no encoding.
TEST(SignInLinkAddress, CarriesProviderStateAndPortUnencoded) {
  EXPECT_EQ(sign_in_link_address("https://murvane.com", "0123456789abcdef0123456789abcdef", 54321),
            "https://murvane.com/auth/link?provider=google&state=0123456789abcdef0123456789abcdef"
            "&port=54321");
  EXPECT_EQ(sign_in_link_address("http://127.0.0.1:8080", "ab", 1),
            "http://127.0.0.1:8080/auth/link?provider=google&state=ab&port=1");
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Checks 32 lowercase hex digits, with '4' at index 12 for the version and one of 8, 9, a or b at
// index 16 for the variant.
void expect_uuid_v4_form(const std::string& token) {
  ASSERT_EQ(token.size(), 32u) << token;
  for (char c : token) EXPECT_TRUE(is_lower_hex(c)) << token;
  EXPECT_EQ(token[12], '4') << token;
  EXPECT_NE(std::string_view("89ab").find(token[16]), std::string_view::npos) << token;
}

// Whatever the bytes, byte 6 keeps its low half with 4 on top and byte 8 keeps its low six bits
// with 10 on top: 0xFF becomes 4f and bf, zeros become 40 and 80, and 0xcd and 0x01 become 4d and
// 81.
TEST(StateToken, SetsVersionAndVariantBitsOverAnyBytes) {
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xFF);
  EXPECT_EQ(format_state_token(ones), "ffffffffffff4fffbfffffffffffffff");
  EXPECT_EQ(format_state_token({}), "00000000000040008000000000000000");
  EXPECT_EQ(format_state_token({0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x01, 0x23, 0x45,
                                0x67, 0x89, 0xab, 0xcd, 0xef}),
            "0123456789ab4def8123456789abcdef");
}

TEST(StateToken, RandomTokensHaveTheFormAndDiffer) {
  std::set<std::string> seen;
  // With 122 random bits per token, any repeat among 64 points to a bad source, so all 64 must
  // differ.
  for (int i = 0; i < 64; ++i) {
    const std::string token = make_state_token();
    expect_uuid_v4_form(token);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 64u);
}

TEST(HttpResponse, ContentLengthIsThePageLengthForBothVariants) {
  for (ReplyPage variant : {ReplyPage::success, ReplyPage::failure}) {
    const std::string page = reply_page_html(variant);
    // The header order and text are fixed, and Content-Length is the page's byte count.
    EXPECT_EQ(http_response(page),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page.size()) +
                  "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + page);
  }
  // A multi-byte character counts by its bytes.
  EXPECT_NE(http_response("\xC3\xA9").find("Content-Length: 2\r\n"), std::string::npos);
}

TEST(ReplyPage, VariantsDifferOnlyInTheirTwoTexts) {
  const std::string success = reply_page_html(ReplyPage::success);
  const std::string failure = reply_page_html(ReplyPage::failure);
  EXPECT_NE(success.find("<h1>You're signed in</h1>\n<p>Murvane has it from here. You can close this tab.</p>"),
            std::string::npos);
  EXPECT_NE(failure.find("<h1>That didn't complete</h1>\n"
                         "<p>Nothing was signed in. Try again from the Murvane window.</p>"),
            std::string::npos);

  // Removes the first match of the heading and of the paragraph text; what is left of the two
  // pages must be identical.
  const auto strip = [](std::string page, std::string_view title, std::string_view text) {
    page.erase(page.find(title), title.size());
    page.erase(page.find(text), text.size());
    return page;
  };
  EXPECT_EQ(strip(success, "You're signed in", "Murvane has it from here. You can close this tab."),
            strip(failure, "That didn't complete",
                  "Nothing was signed in. Try again from the Murvane window."));

  // rfind with start 0 only matches at the beginning, so the page must open with the doctype and
  // the html tag.
  EXPECT_EQ(success.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  EXPECT_NE(success.find("<title>Murvane</title>"), std::string::npos);
  EXPECT_NE(success.find("aria-label=\"Murvane\" role=\"img\""), std::string::npos);
}

}  // namespace
}  // namespace murvane_desktop::loopback
