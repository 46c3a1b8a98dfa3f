// Checking the parser against case files in the web-platform-tests URL format:
// urltestdata.json (input, base, failure or the expected components), toascii.json
// (input host, output host or null) and percent-encoding.json (input, output per encoding;
// only UTF-8 applies here).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/result.h"
#include "url/url.h"

namespace murvane_desktop::url::cases {

// The components of a parsed URL as the URL API shows them, in the order href, origin,
// protocol, username, password, host, hostname, port, pathname, search, hash.
nlohmann::ordered_json components(const Url& url);

// The mismatches of one case object, each a line of text; empty when the case passes.
// Objects of any of the three formats are told apart by their members; anything else
// (comments, malformed objects) gives one mismatch naming the problem.
std::vector<std::string> check(const nlohmann::json& test_case);

// A short label for a case, for failure reports: its input and base.
std::string label(const nlohmann::json& test_case);

// Whether an element of a case file is a case (the files mix in comment strings).
bool is_case(const nlohmann::json& element);

// Reads and parses a JSON file.
Result<nlohmann::json> load(const std::string& path);

struct Failure {
  std::string label;
  std::vector<std::string> mismatches;
};

struct Summary {
  std::size_t passed = 0;
  std::size_t failed = 0;
  std::vector<Failure> failures;
};

// Checks every case of a case file's array.
Summary run(const nlohmann::json& file);

}  // namespace murvane_desktop::url::cases
