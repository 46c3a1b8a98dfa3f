// url-parse: parses one URL and prints its components as JSON, or runs a case file in the
// web-platform-tests URL format.
//
//   url-parse INPUT [BASE]       components as a JSON object, or "failure" (exit status 1)
//   url-parse --cases FILE.json  per-case failures and "N passed, N failed"

#include <cstdio>
#include <iostream>
#include <string>

#include "url/url.h"
#include "url/wpt_cases.h"

namespace {

namespace url = murvane_desktop::url;

int usage() {
  std::cerr << "usage: url-parse INPUT [BASE]\n       url-parse --cases FILE.json\n";
  return 2;
}

int run_cases(const std::string& path) {
  auto file = url::cases::load(path);
  if (!file) {
    std::cerr << "url-parse: " << file.error().message << "\n";
    return 2;
  }
  auto summary = url::cases::run(*file);
  for (const auto& failure : summary.failures) {
    std::cout << "FAIL " << failure.label << "\n";
    for (const auto& mismatch : failure.mismatches) std::cout << "  " << mismatch << "\n";
  }
  std::cout << summary.passed << " passed, " << summary.failed << " failed\n";
  return summary.failed == 0 ? 0 : 1;
}

int run_one(const std::string& input, const std::string* base_text) {
  std::optional<url::Url> base;
  if (base_text != nullptr) {
    base = url::parse(*base_text);
    if (!base) {
      std::cout << "failure\n";
      return 1;
    }
  }
  auto parsed = url::parse(input, base ? &*base : nullptr);
  if (!parsed) {
    std::cout << "failure\n";
    return 1;
  }
  std::cout << url::cases::components(*parsed).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  std::string first = argv[1];
  if (first == "--cases") {
    if (argc != 3) return usage();
    return run_cases(argv[2]);
  }
  if (argc == 3) {
    std::string base = argv[2];
    return run_one(first, &base);
  }
  return run_one(first, nullptr);
}
