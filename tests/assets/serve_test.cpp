/*
 * Tests the expected behaviour of serve_embedded_asset: it looks up a key in an EmbeddedAssets
 * table and decompresses its Brotli bytes. For pages, it fills nonce placeholders and extends the
 * given content security policy with 'self', fresh nonces and stored hash sources. The StartPage
 * tests use the program's own table and policy. The other tests build small tables with Fixture,
 * which owns the compressed bytes and hash strings that the table's views point into. The helpers
 * parse_header, nonce_of, sha256_source, script_text and mask_nonces take served headers and
 * bodies apart so the tests can compare them piece by piece. A death test checks that damaged
 * stored data aborts the process.
 */
#include "assets/serve.h"

#include <brotli/encode.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <map>
#include <ostream>
#include <murvane/settings.h>
#include <string>
#include <vector>

#include "assets/embedded_assets.h"
#include "config/policy.h"

namespace murvane_desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

using Directives = std::map<std::string, std::vector<std::string>>;

// Splits a header value into directive name -> sources; fails the test on a name given twice.
Directives parse_header(const std::string& header) {
  Directives directives;
  std::size_t start = 0;
  // Directives are split on exactly "; " and sources on single spaces, so "a b; c" gives {a: [b],
  // c: []}. A doubled blank yields an empty source, and an empty header gives one directive named
  // "". After the last directive, start becomes size + 2, which ends the loop.
  while (start <= header.size()) {
    std::size_t end = header.find("; ", start);
    if (end == std::string::npos) end = header.size();
    std::string directive = header.substr(start, end - start);
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at <= directive.size()) {
      std::size_t blank = directive.find(' ', at);
      if (blank == std::string::npos) blank = directive.size();
      words.push_back(directive.substr(at, blank - at));
      at = blank + 1;
    }
    // words is never empty, because the inner loop runs at least once even for an empty directive,
    // so front() is always valid.
    EXPECT_FALSE(directives.contains(words.front())) << words.front() << " given twice";
    directives[words.front()] = std::vector<std::string>(words.begin() + 1, words.end());
    start = end + 2;
  }
  return directives;
}

std::string nonce_of(const std::string& source) {
  EXPECT_THAT(source, MatchesRegex("'nonce-[0-9]+'"));
  // After the regex check, dropping the 7 characters of 'nonce- and the closing quote leaves the
  // digits: 'nonce-42' (10 characters) gives substr(7, 2) = "42".
  std::string digits = source.substr(7, source.size() - 8);
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars reports result_out_of_range for numbers above 2^64 - 1, so this also bounds the
  // nonce to 64 bits.
  EXPECT_EQ(error, std::errc()) << digits << " is not an unsigned 64-bit number";
  EXPECT_EQ(end, digits.data() + digits.size());
  return digits;
}

std::string sha256_source(std::string_view text) {
  // sodium_init returns 0, returns 1 when already initialised and returns -1 on failure, so
  // calling it on every use is allowed.
  EXPECT_GE(sodium_init(), 0);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  // The encoded length includes the terminating NUL, which lets std::string read the buffer as a C
  // string.
  char base64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(base64) + "'";
}

// The text between the page's one script start tag and its end tag.
std::string script_text(const std::string& page) {
  std::size_t open = page.find("<script>");
  std::size_t close = page.find("</script>");
  EXPECT_NE(open, std::string::npos);
  EXPECT_NE(close, std::string::npos);
  // Searching from open + 1 for "<script" catches a second start tag, with or without attributes.
  EXPECT_EQ(page.find("<script", open + 1), std::string::npos) << "more than one script";
  // 8 is the length of "<script>".
  return page.substr(open + 8, close - open - 8);
}

ServedAsset serve_start_page() {
  std::optional<ServedAsset> served =
      serve_embedded_asset(embedded_assets(), "/index.html", config::content_security_policy());
  EXPECT_TRUE(served.has_value());
  // ASSERT cannot be used in a function that returns a value, so a missing asset records a failure
  // and returns an empty ServedAsset; the calling test then fails on its own checks instead of
  // crashing.
  return served.value_or(ServedAsset{});
}

TEST(StartPage, HeaderHasTheSevenDirectivesWithNonceAndHash) {
  ServedAsset served = serve_start_page();
  EXPECT_EQ(served.mime_type, "text/html");
  Directives directives = parse_header(served.content_security_policy);

  const std::string host(settings::service_host);
  // These five directives have fixed sources. style-src and script-src carry per-response or
  // hashed sources and are checked separately below, which makes seven in all.
  Directives expected_rest = {
      {"default-src", {"'none'"}},
      {"connect-src", {"https://" + host, "https://www." + host}},
      {"img-src", {"'self'", "data:"}},
      {"form-action", {"'none'"}},
      {"base-uri", {"'none'"}},
  };
  ASSERT_THAT(directives, SizeIs(7));
  // operator[] inserts an empty list for a missing name, so an absent directive shows up as a
  // mismatch against its expected sources; the size check has already run.
  for (const auto& [name, sources] : expected_rest) EXPECT_EQ(directives[name], sources) << name;

  const std::vector<std::string>& style = directives["style-src"];
  ASSERT_THAT(style, SizeIs(3));
  EXPECT_EQ(style[0], "'unsafe-inline'");
  EXPECT_EQ(style[1], "'self'");
  // The third style source must be a single nonce, after 'unsafe-inline' and 'self'.
  std::string nonce = nonce_of(style[2]);
  // The same number stands in the style element, and nothing is left to fill in.
  EXPECT_THAT(served.body, HasSubstr("<style nonce=\"" + nonce + "\">"));
  EXPECT_THAT(served.body, Not(HasSubstr(style_nonce_placeholder)));
  EXPECT_THAT(served.body, Not(HasSubstr("@MURVANE_")));

  const std::vector<std::string>& script = directives["script-src"];
  ASSERT_THAT(script, SizeIs(3));
  EXPECT_EQ(script[0], "'unsafe-inline'");
  EXPECT_EQ(script[1], "'self'");
  EXPECT_THAT(script[2], StartsWith("'sha256-"));
  // "'sha256-" (8 characters) plus 44 Base64 characters for the 32 digest bytes plus the closing
  // quote gives 53.
  EXPECT_THAT(script[2], SizeIs(53));
}

TEST(StartPage, EveryResponseHasANewNonce) {
  // Two separate serves of the same page must differ in nonce; .at(2) throws rather than read past
  // a short source list.
  std::string first = nonce_of(parse_header(serve_start_page().content_security_policy)["style-src"].at(2));
  std::string second = nonce_of(parse_header(serve_start_page().content_security_policy)["style-src"].at(2));
  EXPECT_NE(first, second);
}

TEST(StartPage, StoredHashIsTheHashOfTheServedScript) {
  ServedAsset served = serve_start_page();
  // The hash is taken over the exact script text between the tags, so a change to the page's
  // script that the stored table does not reflect fails here.
  std::string expected = sha256_source(script_text(served.body));

  EmbeddedAssets assets = embedded_assets();
  ASSERT_THAT(assets.csp_hashes.pages, SizeIs(1));
  EXPECT_EQ(assets.csp_hashes.pages[0].key, "/index.html");
  ASSERT_THAT(assets.csp_hashes.pages[0].sources, SizeIs(1));
  EXPECT_EQ(assets.csp_hashes.pages[0].sources[0].kind, CspSourceKind::Script);
  EXPECT_EQ(assets.csp_hashes.pages[0].sources[0].source, expected);
  // Only the start page has stored sources, and the every-page list is empty; the header's third
  // script source must be that same stored hash.
  EXPECT_TRUE(assets.csp_hashes.every_page.empty());
  EXPECT_EQ(parse_header(served.content_security_policy)["script-src"].at(2), expected);
}

TEST(StartPage, FallbackAddressIsTheServiceOrigin) {
  std::string script = script_text(serve_start_page().body);
  EXPECT_THAT(script, HasSubstr("var FALLBACK_URL = \"https://" + std::string(settings::service_host) + "\";"));
}

TEST(StartPage, ProgramTableHoldsOnlyTheStartPage) {
  EmbeddedAssets assets = embedded_assets();
  ASSERT_THAT(assets.assets, SizeIs(1));
  EXPECT_EQ(assets.assets[0].key, "/index.html");
  // Stored compressed: the stored bytes are fewer than the page's.
  EXPECT_LT(assets.assets[0].brotli.size(), assets.assets[0].size);
}

TEST(ServeEmbeddedAsset, UnknownPathIsNotServed) {
  // Lookup is by exact key: the root, an empty path, a missing leading slash, a trailing slash and
  // a different letter case are all rejected.
  for (std::string_view path : {"/", "", "/missing.html", "index.html", "/index.html/", "/INDEX.HTML"}) {
    EXPECT_FALSE(serve_embedded_asset(embedded_assets(), path, config::content_security_policy())) << path;
  }
}

// A small table of its own, for the cases that the program's page does not exercise.
class Fixture {
 public:
  void add(std::string key, std::string text) {
    // Compresses into a buffer of the worst-case size, then shrinks it to the size that
    // BrotliEncoderCompress writes back through size.
    std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string& data = compressed_.emplace_back(size, '\0');
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                      reinterpret_cast<std::uint8_t*>(data.data())));
    data.resize(size);
    keys_.push_back(std::move(key));
    // The uncompressed size is kept alongside, since serving checks the decompressed bytes against
    // it, as the death test shows.
    sizes_.push_back(text.size());
  }
  void add_hash(std::string key, CspSourceKind kind, std::string source) {
    hash_keys_.push_back(std::move(key));
    hash_texts_.push_back(std::move(source));
    hash_kinds_.push_back(kind);
  }
  void add_every_page_hash(CspSourceKind kind, std::string source) {
    every_texts_.push_back(std::move(source));
    every_kinds_.push_back(kind);
  }

  // Rebuilds the views on each call. Byte spans and per-page source spans point into this
  // fixture's vectors, so the returned table is usable only while the fixture lives and until the
  // next add, which may reallocate them.
  EmbeddedAssets table() {
    assets_.clear();
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      assets_.push_back(EmbeddedAsset{keys_[i],
                                      {reinterpret_cast<const unsigned char*>(compressed_[i].data()),
                                       compressed_[i].size()},
                                      sizes_[i]});
    }
    sources_.clear();
    for (std::size_t i = 0; i < hash_texts_.size(); ++i) sources_.push_back({hash_kinds_[i], hash_texts_[i]});
    pages_.clear();
    // pages_ is filled only after sources_ is complete, so later growth cannot invalidate the
    // &sources_[i] pointers. The i-th hash key owns exactly the i-th source, so the same key added
    // twice gives two page entries.
    for (std::size_t i = 0; i < hash_keys_.size(); ++i) pages_.push_back({hash_keys_[i], {&sources_[i], 1}});
    every_.clear();
    for (std::size_t i = 0; i < every_texts_.size(); ++i) every_.push_back({every_kinds_[i], every_texts_[i]});
    return EmbeddedAssets{assets_, CspHashes{pages_, every_}};
  }

 private:
  // These are parallel vectors: index i of keys_, compressed_ and sizes_ describes one asset, and
  // index i of hash_keys_, hash_texts_ and hash_kinds_ describes one page hash source.
  std::vector<std::string> keys_, compressed_, hash_keys_, hash_texts_, every_texts_;
  std::vector<std::size_t> sizes_;
  std::vector<CspSourceKind> hash_kinds_, every_kinds_;
  std::vector<EmbeddedAsset> assets_;
  std::vector<CspHashSource> sources_, every_;
  std::vector<CspPageHashes> pages_;
};

TEST(ServeEmbeddedAsset, PageWithoutPlaceholderOrHashKeepsThePolicy) {
  Fixture fixture;
  const std::string page = "<!DOCTYPE html><p>plain</p>";
  fixture.add("/plain.html", page);
  // A hash stored under another key must leave this page's policy unchanged.
  fixture.add_hash("/other.html", CspSourceKind::Script, "'sha256-other'");
  std::optional<ServedAsset> served =
      serve_embedded_asset(fixture.table(), "/plain.html", config::content_security_policy());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, page);
  EXPECT_EQ(served->mime_type, "text/html");
  EXPECT_EQ(served->content_security_policy, config::content_security_policy());
}

struct ExtendCase {
  const char* name;
  std::string page;
  std::string policy;
  // Stored hash sources of the page, and of every page.
  std::vector<std::pair<CspSourceKind, std::string>> page_hashes, every_page_hashes;
  // The expected header, with each nonce written as N.
  std::string header;
  // The expected page, with each nonce written as N.
  std::string body;
};

// gtest prints parameters through PrintTo; printing only the name keeps failure messages short.
void PrintTo(const ExtendCase& c, std::ostream* os) { *os << c.name; }

class ExtendPolicy : public ::testing::TestWithParam<ExtendCase> {};

// Replaces each nonce of `text` (digits after "'nonce-", or inside nonce="…") with N, and
// collects them.
std::string mask_nonces(std::string text, std::vector<std::string>& nonces) {
  // Each lead is scanned in its own pass, so nonces are collected in text order for each form. For
  // example, "'nonce-12' 'nonce-7'" becomes "'nonce-N' 'nonce-N'" and collects {"12", "7"}.
  for (std::string_view lead : {"'nonce-", "nonce=\""}) {
    std::size_t at = 0;
    while ((at = text.find(lead, at)) != std::string::npos) {
      std::size_t start = at + lead.size();
      std::size_t end = start;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
      // A lead followed by no digits, such as an unfilled placeholder, is left as it is, so the
      // masked text then differs from the expected text.
      if (end > start) {
        nonces.push_back(text.substr(start, end - start));
        text.replace(start, end - start, "N");
      }
      // Resuming just after the lead moves past the N just written, which is not a digit in any
      // case.
      at = start;
    }
  }
  return text;
}

TEST_P(ExtendPolicy, AddsSelfNoncesAndHashes) {
  const ExtendCase& c = GetParam();
  Fixture fixture;
  fixture.add("/page.html", c.page);
  for (const auto& [kind, source] : c.page_hashes) fixture.add_hash("/page.html", kind, source);
  for (const auto& [kind, source] : c.every_page_hashes) fixture.add_every_page_hash(kind, source);
  std::optional<ServedAsset> served = serve_embedded_asset(fixture.table(), "/page.html", c.policy);
  ASSERT_TRUE(served);

  std::vector<std::string> header_nonces, body_nonces;
  EXPECT_EQ(mask_nonces(served->content_security_policy, header_nonces), c.header);
  EXPECT_EQ(mask_nonces(served->body, body_nonces), c.body);
  // The numbers in the header are those of the page, in the page's order, and no two are
  // alike.
  EXPECT_EQ(header_nonces, body_nonces);
  std::vector<std::string> sorted = body_nonces;
  std::sort(sorted.begin(), sorted.end());
  // Sorting puts equal nonces next to each other, so adjacent_find finding no pair shows they are
  // all distinct.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
  // Each nonce is checked again in its header form, which also bounds it to an unsigned 64-bit
  // number.
  for (const std::string& nonce : header_nonces) nonce_of("'nonce-" + nonce + "'");
}

// Tags that hold the placeholder which serving replaces with a fresh number; after masking, the
// expected pages show it as N.
const std::string style_tag = "<style nonce=\"" + std::string(style_nonce_placeholder) + "\"></style>";
const std::string script_tag = "<script nonce=\"" + std::string(script_nonce_placeholder) + "\"></script>";

// The expected headers encode the extension rules. 'self' goes after a directive's existing
// sources unless already present, then come the nonces in page order, then the page's stored
// hashes, then those for every page. A missing directive is appended at the end, and stray blanks
// and empty directives in the input come out as single spaces and "; " separators.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtendPolicy,
    ::testing::Values(
        ExtendCase{"TwoStylePlaceholdersGetTwoNonces", style_tag + style_tag, "style-src 'unsafe-inline'",
                   {}, {}, "style-src 'unsafe-inline' 'self' 'nonce-N' 'nonce-N'",
                   "<style nonce=\"N\"></style><style nonce=\"N\"></style>"},
        ExtendCase{"MissingDirectiveIsCreated", script_tag, "default-src 'none'", {}, {},
                   "default-src 'none'; script-src 'self' 'nonce-N'", "<script nonce=\"N\"></script>"},
        ExtendCase{"SelfIsNotAddedTwice", style_tag, "style-src 'self' https://a.example", {}, {},
                   "style-src 'self' https://a.example 'nonce-N'", "<style nonce=\"N\"></style>"},
        ExtendCase{"HashesGoToTheirOwnDirectiveAfterTheNonces", script_tag + style_tag,
                   " script-src  'unsafe-inline' ;style-src 'unsafe-inline';; ",
                   {{CspSourceKind::Style, "'sha256-s'"}, {CspSourceKind::Script, "'sha256-a'"}},
                   {{CspSourceKind::Script, "'sha256-b'"}},
                   "script-src 'unsafe-inline' 'self' 'nonce-N' 'sha256-a' 'sha256-b'; "
                   "style-src 'unsafe-inline' 'self' 'nonce-N' 'sha256-s'",
                   "<script nonce=\"N\"></script><style nonce=\"N\"></style>"},
        ExtendCase{"StoredHashAloneAddsSelf", "<script>1</script>", "script-src 'unsafe-inline'",
                   {{CspSourceKind::Script, "'sha256-a'"}}, {},
                   "script-src 'unsafe-inline' 'self' 'sha256-a'", "<script>1</script>"},
        ExtendCase{"EmptyPolicy", style_tag, "", {}, {}, "style-src 'self' 'nonce-N'",
                   "<style nonce=\"N\"></style>"}),
    [](const ::testing::TestParamInfo<ExtendCase>& param) { return std::string(param.param.name); });

TEST(ServeEmbeddedAsset, FileThatIsNotAPageIsServedUnchangedWithoutPolicy) {
  Fixture fixture;
  // The placeholder inside a stylesheet must stay untouched, since only pages get nonces and a
  // policy.
  const std::string text = "body { color: red } /* " + std::string(style_nonce_placeholder) + " */";
  fixture.add("/style.css", text);
  std::optional<ServedAsset> served =
      serve_embedded_asset(fixture.table(), "/style.css", config::content_security_policy());
  ASSERT_TRUE(served);
  EXPECT_EQ(served->body, text);
  EXPECT_EQ(served->mime_type, "text/css");
  // A file that is not a page gets an empty policy, not the one passed in.
  EXPECT_EQ(served->content_security_policy, "");
}

// Stored bytes that do not decompress to the stored size are a broken build: the process
// ends with a message rather than serve a damaged page.
TEST(ServeEmbeddedAssetDeathTest, DamagedDataEndsTheProcess) {
  // The threadsafe style runs each death statement in a freshly started copy of the test binary
  // instead of only forking the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr unsigned char garbage[] = {0xff, 0x00, 0x13, 0x37};
  // Four arbitrary bytes claimed to decompress to 10 bytes; serving must abort with a message
  // naming the key.
  const EmbeddedAsset damaged[] = {{"/broken.html", garbage, 10}};
  EmbeddedAssets assets{damaged, {}};
  // The last argument is matched as a regular expression against what the dying process writes to
  // stderr.
  EXPECT_EXIT((void)serve_embedded_asset(assets, "/broken.html", ""), ::testing::KilledBySignal(SIGABRT),
              "embedded asset /broken.html does not decompress");

  Fixture fixture;
  fixture.add("/short.html", "twelve bytes");
  EmbeddedAssets table = fixture.table();
  // Valid Brotli data for the 12-byte text, claimed to be 13 bytes, shows that a size mismatch
  // alone also aborts.
  const EmbeddedAsset wrong_size[] = {{"/short.html", table.assets[0].brotli, 13}};
  EXPECT_EXIT((void)serve_embedded_asset(EmbeddedAssets{wrong_size, {}}, "/short.html", ""),
              ::testing::KilledBySignal(SIGABRT), "does not decompress");
}

}  // namespace
}  // namespace murvane_desktop
