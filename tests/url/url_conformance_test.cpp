// The parser against the URL Standard's shared test data (web-platform-tests) and the
// program's own cases in the same format. Each file is one table; every failing case is
// reported with its input, and the pass count is printed.

#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "url/wpt_cases.h"

namespace {

namespace cases = murvane_desktop::url::cases;

void run_case_file(const std::string& path, std::size_t minimum_cases) {
  auto file = cases::load(path);
  ASSERT_TRUE(file.has_value()) << file.error().message;
  auto summary = cases::run(*file);
  for (const auto& failure : summary.failures) {
    std::string text;
    for (const auto& mismatch : failure.mismatches) text += "\n  " + mismatch;
    ADD_FAILURE() << failure.label << text;
  }
  std::cout << path << ": " << summary.passed << " passed, " << summary.failed << " failed\n";
  // A truncated or emptied data file must not pass quietly.
  EXPECT_GE(summary.passed + summary.failed, minimum_cases);
}

TEST(UrlConformance, UrlTestData) { run_case_file(MURVANE_URL_TESTDATA_DIR "/urltestdata.json", 800); }

TEST(UrlConformance, ToAscii) { run_case_file(MURVANE_URL_TESTDATA_DIR "/toascii.json", 80); }

TEST(UrlConformance, PercentEncodingUtf8) { run_case_file(MURVANE_URL_TESTDATA_DIR "/percent-encoding.json", 7); }

TEST(UrlConformance, OwnCases) { run_case_file(MURVANE_URL_OWN_CASES, 20); }

}  // namespace
