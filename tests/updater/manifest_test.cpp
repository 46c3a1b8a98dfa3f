/*
 * Checks read_update_manifest, which turns an update response body into a manifest holding a
 * version, optional notes and pub_date, per-platform entries and the raw JSON, and find_platform,
 * which looks up an entry by platform key. Two body shapes are covered: a `platforms` map, and a
 * flat form whose single url and signature answer every key. Failures carry a kind, NotJson for
 * bodies that do not parse and NotManifest for valid JSON of the wrong shape, plus a message the
 * tests match. The cases also cover the depth bound on nesting, URL normalisation and the RFC 3339
 * checker used for pub_date.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

#include "support.h"

namespace murvane_desktop::updater {
namespace {

TEST(UpdaterManifest, ReadsThePlatformsForm) {
  // The version carries two leading `v` letters and the test expects both gone; the unknown
  // `something` member is not an error.
  auto m = read_update_manifest(R"({
    "version": "vv0.3.0-rc.1", "notes": "Faster start", "pub_date": "2024-05-01T12:30:00.5+02:00",
    "platforms": {
      "windows-x86_64": {"signature": "c2ln", "url": "https://murvane.com/download/Murvane_0.3.0_x64-setup.exe"},
      "linux-x86_64": {"signature": "bGlu", "url": "https://murvane.com/download/murvane.AppImage"}
    },
    "something": {"else": [1, 2, 3]}
  })");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "0.3.0-rc.1");
  EXPECT_EQ(m->notes, "Faster start");
  // pub_date is kept exactly as written, fraction and offset included, not rewritten to another
  // form.
  EXPECT_EQ(m->pub_date, "2024-05-01T12:30:00.5+02:00");
  auto win = find_platform(*m, "windows-x86_64");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->signature, "c2ln");
  EXPECT_EQ(win->url, "https://murvane.com/download/Murvane_0.3.0_x64-setup.exe");
  // In the platforms form the lookup is by exact key, so a key with an extra suffix finds nothing.
  EXPECT_FALSE(find_platform(*m, "windows-x86_64-nsis"));
  // raw keeps the whole parsed body, so members the reader ignores can still be reached.
  EXPECT_EQ(m->raw["something"]["else"][2], 3);
}

TEST(UpdaterManifest, TheFlatFormServesEveryKeyAndNameStandsForVersion) {
  // The flat form may give the version under `name`.
  auto m = read_update_manifest(R"({"name": "v1.0.0", "url": "https://h.example/p.zip", "signature": "c2ln"})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version.to_string(), "1.0.0");
  // Absent notes and pub_date test false rather than holding empty text.
  EXPECT_FALSE(m->notes);
  EXPECT_FALSE(m->pub_date);
  // Any key, even one no platform uses, gets the single flat entry.
  for (const char* key : {"windows-x86_64-nsis", "linux-x86_64", "anything"}) {
    auto entry = find_platform(*m, key);
    ASSERT_TRUE(entry) << key;
    EXPECT_EQ(entry->url, "https://h.example/p.zip");
  }
}

TEST(UpdaterManifest, AddressesAreKeptInTheirUrlStandardSerialisation) {
  // Each pair is an address as given and as stored: spaces are percent-encoded, surrounding
  // whitespace is trimmed, scheme and host are lowercased, the default port and dot segments are
  // dropped, a non-ASCII host gets its ASCII form, and an unknown scheme is left alone.
  const std::pair<std::string, std::string> table[] = {
      {"https://h.example/Murvane Setup 0.3.0.exe", "https://h.example/Murvane%20Setup%200.3.0.exe"},
      {"  https://h.example/p.exe\n", "https://h.example/p.exe"},
      {"HTTPS://H.Example:443/a/./b/../p.exe?x y#f", "https://h.example/a/p.exe?x%20y#f"},
      {"https://b\u00fccher.example/p", "https://xn--bcher-kva.example/p"},
      {"s3://bucket/p.zip", "s3://bucket/p.zip"},
  };
  for (const auto& [given, kept] : table) {
    // Every address goes through both the flat form and a platforms entry, and both must store the
    // same text.
    const nlohmann::json body{{"version", "1.0.0"}, {"url", given}, {"signature", "s"}};
    auto flat = read_update_manifest(body.dump());
    ASSERT_TRUE(flat) << given << ": " << flat.error().message;
    // `any` works here only because the flat form serves every key.
    EXPECT_EQ(find_platform(*flat, "any")->url, kept);
    const nlohmann::json nested{{"version", "1.0.0"}, {"platforms", {{"windows-x86_64", {{"url", given}, {"signature", "s"}}}}}};
    auto m = read_update_manifest(nested.dump());
    ASSERT_TRUE(m) << given << ": " << m.error().message;
    EXPECT_EQ(find_platform(*m, "windows-x86_64")->url, kept);
  }
  // An entry of another platform with an unusual scheme is still a URL.
  auto m = read_update_manifest(R"({"version": "1.0.0", "platforms": {
      "windows-x86_64": {"url": "https://h.example/p.exe", "signature": "s"},
      "linux-x86_64": {"url": "ipfs://bafy/murvane.AppImage", "signature": "s"}}})");
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(find_platform(*m, "linux-x86_64")->url, "ipfs://bafy/murvane.AppImage");
  // One that is no URL at all fails the manifest, whichever platform it is for.
  m = read_update_manifest(R"({"version": "1.0.0", "platforms": {
      "windows-x86_64": {"url": "https://h.example/p.exe", "signature": "s"},
      "linux-x86_64": {"url": "https://exa mple.com/p", "signature": "s"}}})");
  // One entry that is not an absolute URL fails the whole manifest, even when the other platform's
  // entry is fine.
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "invalid URL `https://exa mple.com/p`: it is not an absolute URL");
}

TEST(UpdaterManifest, WrongShapesAreNotManifests) {
  struct Case {
    const char* body;
    // The test checks only that this text appears somewhere in the error.
    const char* message;  // a part of the message
  };
  // Every case is valid JSON, so each must fail as NotManifest; `name` next to `version` counts as
  // a duplicate of the same field, and the flat form reports a missing url or signature in other
  // words than a platforms entry does.
  const Case cases[] = {
      {R"({"url": "https://h/p", "signature": "s"})", "missing field `version`"},
      {R"({"version": 3, "url": "https://h/p", "signature": "s"})", "invalid type: integer `3`, expected a string"},
      {R"({"version": "1.0", "url": "https://h/p", "signature": "s"})", "invalid semantic version `1.0`"},
      {R"({"version": "1.0.0", "signature": "s"})", "the `url` field was not set on the updater response"},
      {R"({"version": "1.0.0", "url": "https://h/p"})", "the `signature` field was not set on the updater response"},
      {R"({"version": "1.0.0", "pub_date": "2024-13-01T00:00:00Z", "url": "https://h/p", "signature": "s"})",
       "invalid value for `pub_date`: "},
      {R"({"version": "1.0.0", "pub_date": "yesterday", "url": "https://h/p", "signature": "s"})",
       "invalid value for `pub_date`: "},
      {R"({"version": "1.0.0", "url": "not a url", "signature": "s"})", "invalid URL `not a url`"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://h/p"}}})", "missing field `signature`"},
      {R"({"version": "1.0.0", "platforms": []})", "expected a map"},
      {R"({"version": "1.0.0", "version": "2.0.0", "url": "https://h/p", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "1.0.0", "name": "2.0.0", "url": "https://h/p", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"version": "1.0.0", "platforms": {"a": {"url": "https://h/p", "signature": "s", "url": "https://x/y"}}})",
       "duplicate field `url`"},
      {R"([1, 2])", "expected the update manifest map"},
  };
  for (const auto& c : cases) {
    auto m = read_update_manifest(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error().kind, ManifestError::Kind::NotManifest) << c.body;
    EXPECT_NE(m.error().message.find(c.message), std::string::npos) << c.body << " gave: " << m.error().message;
  }
}

TEST(UpdaterManifest, BodiesThatAreNotJson) {
  // Empty text, markup, a trailing comma, text after the value and an invalid UTF-8 byte inside a
  // string must all fail as NotJson.
  for (const char* body : {"", "<html>", R"({"version": "1.0.0",})", R"({"version": "1.0.0"} x)", "{\"a\": \"\xff\"}"}) {
    auto m = read_update_manifest(body);
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().kind, ManifestError::Kind::NotJson) << body;
    EXPECT_FALSE(m.error().message.empty());
  }
  // The whole body is one value: a NUL byte ends nothing, wherever it stands.
  const std::string good = R"({"version": "1.0.0", "url": "https://h/p", "signature": "s"})";
  // A NUL after the value, at the very end or in the middle of the body must be refused, and the
  // error must name it.
  for (const std::string& body : {good + std::string("\0", 1) + "garbage", good + std::string("\0", 1),
                                  good.substr(0, 10) + std::string("\0", 1) + good.substr(10)}) {
    auto m = read_update_manifest(body);
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().kind, ManifestError::Kind::NotJson) << body;
    EXPECT_NE(m.error().message.find("a NUL byte"), std::string::npos) << m.error().message;
  }
  // Whitespace after the value is allowed.
  ASSERT_TRUE(read_update_manifest(good + " \r\n\t"));
  // A syntax error after a duplicate member still counts as not JSON.
  auto m = read_update_manifest(R"({"version": "1", "version": "2",)");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ManifestError::Kind::NotJson);
}

// An ignored member nested as deep as the limit allows, around the real fields.
std::string nested_manifest(std::size_t depth, char open = '[', char close = ']') {
  // The top object is level one and the member adds depth - 1 arrays, so the body reaches exactly
  // `depth` levels; depth 3 gives `"x": [[]]`.
  return R"({"version": "1.0.0", "url": "https://h/p", "signature": "s", "x": )" + std::string(depth - 1, open) +
         std::string(depth - 1, close) + "}";
}

TEST(UpdaterManifest, NestingIsBounded) {
  auto at_limit = read_update_manifest(nested_manifest(kMaxManifestDepth));
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_EQ(at_limit->version.to_string(), "1.0.0");
  std::string objects = R"({"version": "1.0.0", "url": "https://h/p", "signature": "s", "x": )";
  // The top object plus kMaxManifestDepth - 1 nested objects reach the limit; the closing run
  // needs kMaxManifestDepth braces, one of them for the top object.
  for (std::size_t i = 1; i < kMaxManifestDepth; ++i) objects += R"({"a": )";
  objects += "1" + std::string(kMaxManifestDepth, '}');
  EXPECT_TRUE(read_update_manifest(objects));

  // Both bodies go one level past the limit: one more array, or the whole objects body wrapped in
  // one more object.
  for (const std::string& body : {nested_manifest(kMaxManifestDepth + 1), "{\"a\": " + objects + "}"}) {
    auto m = read_update_manifest(body);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, ManifestError::Kind::NotJson);
    EXPECT_EQ(m.error().message, "the body nests objects and arrays deeper than 128 levels");
  }
}

// The bound is on depth, not on how many objects and arrays there are: each one that closes
// gives its level back, so any number of them side by side is read, and the full depth is
// still there after them.
TEST(UpdaterManifest, SiblingsSideBySideDoNotAddUpToDepth) {
  // `times` copies of `one`, separated by commas.
  const auto side_by_side = [](std::string_view one, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) {
      if (i) out += ", ";
      out += one;
    }
    return out;
  };
  // `levels` arrays, each inside the one before.
  const auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // Each member adds two arrays under the top object, three levels in all, closed again before the
  // next.
  std::string members;  // 1000 members of the top object, each an array holding an array
  for (int i = 0; i < 1000; ++i) members += "\"m" + std::to_string(i) + "\": [[]], ";
  const std::string too_deep = "the body nests objects and arrays deeper than 128 levels";
  struct Case {
    std::string members;  // of the top object, which is the first level
    std::string refused;  // the error, or empty when the body is read
  };
  // Arrays inside `x` start at level three, so nested(kMaxManifestDepth - 2) there reaches the
  // limit and one more is over it, after a thousand siblings that did not add up.
  const Case cases[] = {
      {R"("x": [)" + side_by_side("[]", 1000) + "]", ""},
      {R"("x": [)" + side_by_side("{}", 1000) + "]", ""},
      {R"("x": [)" + side_by_side(R"({"a": [1, {"b": []}]})", 1000) + "]", ""},
      // After all of them, the member nested to exactly the bound is read, one more is not.
      {members + R"("x": )" + nested(kMaxManifestDepth - 1), ""},
      {members + R"("x": )" + nested(kMaxManifestDepth), too_deep},
      {R"("x": [)" + side_by_side("[]", 1000) + ", " + nested(kMaxManifestDepth - 2) + "]", ""},
      {R"("x": [)" + side_by_side("{}", 1000) + ", " + nested(kMaxManifestDepth - 1) + "]", too_deep},
  };
  for (const auto& c : cases) {
    const std::string body = R"({"version": "1.0.0", "url": "https://h/p", "signature": "s", )" + c.members + "}";
    // Bodies run to thousands of bytes, so the trace shows only the head and tail.
    SCOPED_TRACE(body.substr(0, 100) + " ... " + body.substr(body.size() - 60));
    auto m = read_update_manifest(body);
    if (c.refused.empty()) {
      ASSERT_TRUE(m) << m.error().message;
      EXPECT_EQ(m->version.to_string(), "1.0.0");
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().kind, ManifestError::Kind::NotJson);
      EXPECT_EQ(m.error().message, c.refused);
    }
  }
}

TEST(UpdaterManifest, ADeeplyNestedBodyTakesLittleMemory) {
  // 4 MiB, the largest manifest body accepted, nearly all of it nested arrays.
  const std::string body = nested_manifest(2'097'000);
  ASSERT_LE(body.size(), 4u << 20);
  const auto run = murvane_test::run_measured([&body] {
    auto m = read_update_manifest(body);
    // The outcome is one string, so a body that was read shows up as `read` rather than as an
    // error.
    return m ? std::string("read") : m.error().message;
  });
  EXPECT_EQ(run.outcome, "the body nests objects and arrays deeper than 128 levels");
  ASSERT_GE(run.peak_growth_kib, 0);
  // Refusing this body must not need memory in proportion to its nesting; the growth must stay
  // under 8 MiB.
  EXPECT_LT(run.peak_growth_kib, 8 * 1024) << "KiB";
}

TEST(UpdaterManifest, Rfc3339DateTimes) {
  // Accepted forms include a leap second, lowercase `t` and `z`, a space as separator, a
  // nine-digit fraction, a +14:00 offset and February 29 in a year divisible by 400.
  for (const char* ok : {"2024-05-01T12:30:00Z", "2024-02-29T23:59:60z", "2024-05-01t00:00:00-00:00",
                         "2024-05-01 12:30:00.123456789+14:00", "2000-02-29T00:00:00Z"}) {
    EXPECT_TRUE(check_rfc3339(ok)) << ok;
  }
  // Refused: no time, no seconds, no offset, February 29 outside leap years including a century
  // year, day 31 of a 30-day month, hour 24, an empty fraction, a one-digit or out-of-range offset
  // hour, trailing text and a two-digit year.
  for (const char* bad : {"2024-05-01", "2024-05-01T12:30Z", "2024-05-01T12:30:00", "2023-02-29T00:00:00Z",
                          "1900-02-29T00:00:00Z", "2024-04-31T00:00:00Z", "2024-05-01T24:00:00Z",
                          "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+2:00", "2024-05-01T12:30:00+24:00",
                          "2024-05-01T12:30:00Zjunk", "24-05-01T12:30:00Z"}) {
    EXPECT_FALSE(check_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace murvane_desktop::updater
