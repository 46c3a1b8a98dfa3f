// What the library offers beyond the URL API's string components: the scheme and flags,
// null versus empty query and fragment, the port number, byte input that is not UTF-8,
// and re-parsing a serialisation.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "url/url.h"

namespace {

namespace url = murvane_desktop::url;

TEST(UrlApi, SchemeAndFlags) {
  struct Row {
    const char* input;
    const char* scheme;
    bool has_host;
    bool opaque_path;
    bool special;
  };
  const Row rows[] = {
      {"HTTPS://murvane.com/x", "https", true, false, true},
      {"murvane://localhost/index.html", "murvane", true, false, false},
      {"mailto:someone@example.com", "mailto", false, true, false},
      {"web+demo:/a/b", "web+demo", false, false, false},
      {"file:///C:/x", "file", true, false, true},
      {"sc://", "sc", true, false, false},
  };
  for (const auto& row : rows) {
    auto parsed = url::parse(row.input);
    // Each check streams its input so that a failure names the row.
    ASSERT_TRUE(parsed) << row.input;
    EXPECT_EQ(parsed->scheme(), row.scheme) << row.input;
    EXPECT_EQ(parsed->has_host(), row.has_host) << row.input;
    EXPECT_EQ(parsed->has_opaque_path(), row.opaque_path) << row.input;
    EXPECT_EQ(parsed->is_special(), row.special) << row.input;
  }
}

// search() and hash() return "" both for a missing and an empty part. Only the optional views,
// href and == tell them apart, while case in scheme and host must not matter to ==.
TEST(UrlApi, NullAndEmptyQueryAndFragmentDiffer) {
  auto none = url::parse("https://h/p");
  auto empty = url::parse("https://h/p?#");
  auto full = url::parse("https://h/p?a=1#f");
  ASSERT_TRUE(none && empty && full);
  EXPECT_FALSE(none->query_view().has_value());
  EXPECT_FALSE(none->fragment_view().has_value());
  EXPECT_EQ(empty->query_view(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->fragment_view(), std::optional<std::string_view>(""));
  EXPECT_EQ(empty->search(), "");
  EXPECT_EQ(empty->hash(), "");
  EXPECT_EQ(empty->href(), "https://h/p?#");
  EXPECT_EQ(full->query_view(), std::optional<std::string_view>("a=1"));
  EXPECT_EQ(full->fragment_view(), std::optional<std::string_view>("f"));
  EXPECT_FALSE(*none == *empty);
  EXPECT_TRUE(*none == *url::parse("HTTPS://H/p"));
}

// The scheme's default port reads as nullopt, and 0 is kept as a real port. Anything above 65535,
// even a number far past 64 bits, makes parsing fail.
TEST(UrlApi, PortNumber) {
  EXPECT_EQ(url::parse("http://h:8080/")->port_number(), std::optional<std::uint16_t>(8080));
  EXPECT_EQ(url::parse("http://h:80/")->port_number(), std::nullopt);
  EXPECT_EQ(url::parse("https://h:0/")->port_number(), std::optional<std::uint16_t>(0));
  EXPECT_EQ(url::parse("http://h:65535/")->port_number(), std::optional<std::uint16_t>(65535));
  EXPECT_FALSE(url::parse("http://h:65536/"));
  EXPECT_FALSE(url::parse("http://h:99999999999999999999/"));
}

TEST(UrlApi, IllFormedUtf8CountsAsReplacementCharacter) {
  // The literal is split because a hex escape takes every following hex digit, so "\xFFb" would be
  // one escape.
  auto path = url::parse(
      "https://h/a\xFF"
      "b\xE2\x82");
  ASSERT_TRUE(path);
  // The lone 0xFF and the truncated three-byte sequence each become one U+FFFD, written as its
  // UTF-8 bytes percent-encoded.
  EXPECT_EQ(path->pathname(), "/a%EF%BF%BDb%EF%BF%BD");
  // U+FFFD is not allowed in a domain.
  EXPECT_FALSE(url::parse("https://a\xC0.com/"));
  // In an opaque host it is percent-encoded like any other non-ASCII code point.
  EXPECT_EQ(url::parse("sc://a\xC0/")->hostname(), "a%EF%BF%BD");
}

TEST(UrlApi, BaseWithDotSlashPathPrefix) {
  // A path starting with an empty segment is serialised behind "/." so that it does not
  // read as a host; the base's real path is still what a relative reference works on.
  auto base = url::parse("web+demo:/.//a/b");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->href(), "web+demo:/.//a/b");
  // pathname drops the "/." prefix that href keeps.
  EXPECT_EQ(base->pathname(), "//a/b");
  auto resolved = url::parse("c", &*base);
  ASSERT_TRUE(resolved);
  // "c" replaces the last segment "b" of the real path, and the prefix is added again on output.
  EXPECT_EQ(resolved->href(), "web+demo:/.//a/c");
  EXPECT_EQ(resolved->pathname(), "//a/c");
}

TEST(UrlApi, BlobOrigin) {
  // Only an inner http(s) URL lends its origin, port included; any other inner scheme, or text
  // that does not parse, gives "null".
  EXPECT_EQ(url::parse("blob:https://murvane.com:8443/uuid")->origin(), "https://murvane.com:8443");
  EXPECT_EQ(url::parse("blob:murvane://localhost/uuid")->origin(), "null");
  EXPECT_EQ(url::parse("blob:not a url")->origin(), "null");
}

TEST(UrlApi, SerialisationParsesBackToItself) {
  const char* inputs[] = {
      "web+demo:/.//not-a-host/",
      "non-special:opaque  ?hi",
      "file://localhost/C|/x/../..",
      "http://[0:0:0:0:0:ffff:127.0.0.1]/",
      "http://0x7f.1/",
      "https://user:pa:ss@h/%2e%2E/a/./b",
      "sc://%41@/",
      "https://xn--a.ß/",
  };
  for (const char* input : inputs) {
    auto first = url::parse(input);
    // Inputs the parser rejects are skipped, so only accepted ones must round-trip.
    if (!first) continue;
    auto second = url::parse(first->href());
    ASSERT_TRUE(second) << input << " -> " << first->href();
    EXPECT_EQ(second->href(), first->href()) << input;
  }
}

TEST(UrlApi, LongAndHostileInputGetsAnAnswer) {
  std::string long_path = "https://h/" + std::string(100000, 'a');
  ASSERT_TRUE(url::parse(long_path));
  // The path is "/" plus 100000 characters, so its size is 100001.
  EXPECT_EQ(url::parse(long_path)->pathname().size(), 100001u);
  std::string many_dots = "https://h/";
  for (int i = 0; i < 10000; ++i) many_dots += "../";
  // Dot segments past the root are dropped, so ten thousand of them leave "/".
  EXPECT_EQ(url::parse(many_dots)->pathname(), "/");
  // The length argument keeps the embedded NUL that a plain C string would end at. A NUL in the
  // scheme fails, while one in the path becomes %00.
  EXPECT_FALSE(url::parse(std::string("ht\0tp://h/", 10)));
  EXPECT_EQ(url::parse(std::string("https://h/\0x", 12))->pathname(), "/%00x");
  EXPECT_FALSE(url::parse(""));
  // Input that is empty once outer white space is removed fails to parse.
  EXPECT_FALSE(url::parse("   \t\n"));
}

}  // namespace
