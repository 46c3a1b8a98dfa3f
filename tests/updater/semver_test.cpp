/*
 * Checks SemVer::parse against texts it must accept and texts it must refuse, that to_string
 * writes an accepted text back exactly as it was given, and that the comparison operators rank
 * versions in the order the precedence test lists.
 */
#include "updater/semver.h"

#include <gtest/gtest.h>

namespace murvane_desktop::updater {
namespace {

TEST(UpdaterSemVer, ParsesAndWritesTheNormalForm) {
  struct Case {
    const char* text;
    std::uint64_t major, minor, patch;
    std::vector<std::string> pre, build;
  };
  // The last case is the largest std::uint64_t value, so a number right at the limit must parse;
  // the refusal test holds the same text plus one.
  const Case cases[] = {
      {"0.2.0", 0, 2, 0, {}, {}},
      {"1.2.3-rc.1", 1, 2, 3, {"rc", "1"}, {}},
      {"1.2.3+build.007", 1, 2, 3, {}, {"build", "007"}},
      {"10.20.30-alpha-1.x-y+meta-data.5", 10, 20, 30, {"alpha-1", "x-y"}, {"meta-data", "5"}},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, {}, {}},
  };
  for (const auto& c : cases) {
    auto v = SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error().message;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre_release, c.pre);
    EXPECT_EQ(v->build, c.build);
    // The round trip keeps build identifiers such as "007" exactly as written, leading zeros
    // included, while the same zeros in a core number or a numeric pre-release identifier are
    // refused.
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(UpdaterSemVer, RefusesTextsThatAreNotSemanticVersions) {
  for (const char* text : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", " 1.2.3", "1.2.3 ",
                           "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "1.2.3+ä",
                           "18446744073709551616.0.0", "-1.2.3", "1.2.3-rc+", "a.b.c"}) {
    auto v = SemVer::parse(text);
    EXPECT_FALSE(v) << "\"" << text << "\" was accepted";
    if (!v) {
      // Every refusal must carry this phrase in its message, whatever the reason for it.
      EXPECT_NE(v.error().message.find("invalid semantic version"), std::string::npos);
    }
  }
}

TEST(UpdaterSemVer, OrdersByPrecedence) {
  // Each version ranks strictly above the one before it.
  const char* ascending[] = {
      "0.2.0-alpha",      "0.2.0-alpha.1",    "0.2.0-alpha.beta", "0.2.0-beta",  "0.2.0-beta.2",
      "0.2.0-beta.11",    "0.2.0-rc.1",       "0.2.0",            "0.2.0+1",     "0.2.0+2",
      "0.2.0+10",         "0.2.0+a",          "0.2.0+a.1",        "0.2.1",       "0.10.0",
      "1.0.0-0",          "1.0.0",            "2.0.0",            "10.0.0",
  };
  // Only neighbouring pairs are compared, and each pair is checked with <, > and != together.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = SemVer::parse(ascending[i]);
    auto b = SemVer::parse(ascending[i + 1]);
    ASSERT_TRUE(a && b) << ascending[i] << " / " << ascending[i + 1];
    // Build metadata ranks here too: 0.2.0 < 0.2.0+1 < 0.2.0+2 < 0.2.0+10 < 0.2.0+a, numeric parts
    // by value and text after numbers.
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*b, *a);
    EXPECT_NE(*a, *b);
  }
  // Equal texts compare equal, the build part included.
  EXPECT_EQ(*SemVer::parse("1.2.3-rc.1+x"), *SemVer::parse("1.2.3-rc.1+x"));
  // Numeric identifiers compare by value whatever their length.
  EXPECT_LT(*SemVer::parse("1.0.0-99999999999999999999999"), *SemVer::parse("1.0.0-100000000000000000000000"));
}

}  // namespace
}  // namespace murvane_desktop::updater
