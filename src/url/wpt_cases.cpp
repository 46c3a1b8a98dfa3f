/*
 * Runs web-platform-tests URL case files against parse. load reads a file into JSON, and run walks
 * its array and skips non-object elements. For each object, check picks one of three checkers by
 * the members the object has and collects their mismatch lines; run then counts the case as passed
 * or failed and keeps the label of each failure. Each checker builds URL text, calls parse and
 * compares accessors with the expected strings through compare, which JSON-quotes both sides. JSON
 * lookup and type errors inside check become a single mismatch and do not propagate.
 */
#include "url/wpt_cases.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

namespace murvane_desktop::url::cases {
namespace {

using nlohmann::json;

// Dumps the text as a JSON string literal, with quotes and escapes, and replaces ill-formed UTF-8
// with U+FFFD instead of throwing, so any parser output can go into a report.
std::string quoted(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

void compare(std::vector<std::string>& out, const char* what, const std::string& actual, const std::string& expected) {
  // Each mismatch reads like href: got "a", want "b"; equal values add nothing.
  if (actual != expected) out.push_back(std::string(what) + ": got " + quoted(actual) + ", want " + quoted(expected));
}

// A urltestdata.json case: `new URL(input, base)`, then every component; with
// "failure": true the constructor must throw, which includes a base that does not parse.
std::vector<std::string> check_url_case(const json& c) {
  std::vector<std::string> out;
  const std::string input = c.at("input").get<std::string>();
  std::optional<Url> base;
  bool base_failed = false;
  // A missing or null base means parsing without one. A base that fails to parse leaves url empty,
  // so such a case passes only when it expects failure.
  if (c.contains("base") && !c.at("base").is_null()) {
    base = parse(c.at("base").get<std::string>());
    base_failed = !base.has_value();
  }
  std::optional<Url> url;
  if (!base_failed) url = parse(input, base ? &*base : nullptr);
  // A failure case passes whenever nothing parsed, whatever the reason, and its expected
  // components are never read.
  const bool want_failure = c.value("failure", false);
  if (want_failure) {
    if (url) out.push_back("parsed as " + quoted(url->href()) + ", want failure");
    return out;
  }
  if (!url) {
    out.push_back(base_failed ? "base failed to parse" : "failed to parse");
    return out;
  }
  compare(out, "href", url->href(), c.at("href").get<std::string>());
  // Origin is compared only when the case lists it. Every other component must be present, or at()
  // throws and check reports the case as malformed.
  if (c.contains("origin")) compare(out, "origin", url->origin(), c.at("origin").get<std::string>());
  compare(out, "protocol", url->protocol(), c.at("protocol").get<std::string>());
  compare(out, "username", url->username(), c.at("username").get<std::string>());
  compare(out, "password", url->password(), c.at("password").get<std::string>());
  compare(out, "host", url->host(), c.at("host").get<std::string>());
  compare(out, "hostname", url->hostname(), c.at("hostname").get<std::string>());
  compare(out, "port", url->port(), c.at("port").get<std::string>());
  compare(out, "pathname", url->pathname(), c.at("pathname").get<std::string>());
  compare(out, "search", url->search(), c.at("search").get<std::string>());
  compare(out, "hash", url->hash(), c.at("hash").get<std::string>());
  return out;
}

// A toascii.json case: the host goes into "https://{input}/x"; with a null output that
// must fail, otherwise host and hostname are the output and nothing else moves.
std::vector<std::string> check_toascii_case(const json& c) {
  std::vector<std::string> out;
  const std::string input = c.at("input").get<std::string>();
  // The host sits between a scheme and a fixed path, and pathname and href are checked too, so a
  // host that changes the rest of the URL fails the case.
  auto url = parse("https://" + input + "/x");
  if (c.at("output").is_null()) {
    if (url) out.push_back("parsed as " + quoted(url->href()) + ", want failure");
    return out;
  }
  const std::string expected = c.at("output").get<std::string>();
  if (!url) {
    out.push_back("failed to parse");
    return out;
  }
  compare(out, "host", url->host(), expected);
  compare(out, "hostname", url->hostname(), expected);
  compare(out, "pathname", url->pathname(), "/x");
  compare(out, "href", url->href(), "https://" + expected + "/x");
  return out;
}

// A percent-encoding.json case: the input as query and as fragment of an https URL; the
// fragment is always UTF-8 and, for a UTF-8 document, so is the query.
std::vector<std::string> check_percent_encoding_case(const json& c) {
  std::vector<std::string> out;
  const std::string input = c.at("input").get<std::string>();
  const json& outputs = c.at("output");
  // Cases without a UTF-8 output pass with no checks.
  if (!outputs.contains("utf-8")) return out;
  const std::string expected = outputs.at("utf-8").get<std::string>();
  // The same input fills both query and fragment, and both must encode to the single UTF-8 output,
  // with search and hash adding their leading '?' and '#'.
  auto url = parse("https://doesnotmatter.invalid/?" + input + "#" + input);
  if (!url) {
    out.push_back("failed to parse");
    return out;
  }
  compare(out, "search", url->search(), "?" + expected);
  compare(out, "hash", url->hash(), "#" + expected);
  return out;
}

}  // namespace

nlohmann::ordered_json components(const Url& url) {
  // ordered_json keeps insertion order, so the object lists the components in the order of this
  // initializer.
  return nlohmann::ordered_json{
      {"href", url.href()},         {"origin", url.origin()},     {"protocol", url.protocol()},
      {"username", url.username()}, {"password", url.password()}, {"host", url.host()},
      {"hostname", url.hostname()}, {"port", url.port()},         {"pathname", url.pathname()},
      {"search", url.search()},     {"hash", url.hash()}};
}

bool is_case(const json& element) { return element.is_object(); }

std::string label(const json& c) {
  try {
    // A non-string input or base makes get throw; the catch falls back to the whole object dumped
    // with replacement, so labelling never throws a json exception.
    std::string text = c.contains("input") ? quoted(c.at("input").get<std::string>()) : c.dump();
    if (c.contains("base") && !c.at("base").is_null()) text += " against " + quoted(c.at("base").get<std::string>());
    return text;
  } catch (const json::exception&) {
    return c.dump(-1, ' ', false, json::error_handler_t::replace);
  }
}

std::vector<std::string> check(const json& c) {
  try {
    // Non-objects and objects without input count as one mismatch here; run filters out
    // non-objects before calling.
    if (!c.is_object() || !c.contains("input")) return {"not a test case"};
    // An object output marks a percent-encoding.json case, any other output (string or null) a
    // toascii.json case, and no output a urltestdata.json case.
    if (c.contains("output")) {
      if (c.at("output").is_object()) return check_percent_encoding_case(c);
      return check_toascii_case(c);
    }
    return check_url_case(c);
  } catch (const json::exception& e) {
    // Missing members and wrong types inside any checker surface as json exceptions and become
    // this single mismatch.
    return {std::string("malformed test case: ") + e.what()};
  }
}

Result<json> load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open " + path);
  std::stringstream text;
  text << in.rdbuf();
  // With allow_exceptions false, malformed JSON gives a discarded value instead of an exception,
  // which the next line turns into a failure.
  json parsed = json::parse(text.str(), nullptr, false);
  if (parsed.is_discarded()) return fail("not valid JSON: " + path);
  return parsed;
}

Summary run(const json& file) {
  Summary summary;
  if (!file.is_array()) {
    summary.failed = 1;
    // A file that is not an array counts as one failed case labelled (file).
    summary.failures.push_back({"(file)", {"the case file is not a JSON array"}});
    return summary;
  }
  for (const json& element : file) {
    // Comment strings and other non-objects are counted neither as passed nor as failed.
    if (!is_case(element)) continue;
    auto mismatches = check(element);
    if (mismatches.empty()) {
      ++summary.passed;
    } else {
      ++summary.failed;
      summary.failures.push_back({label(element), std::move(mismatches)});
    }
  }
  return summary;
}

}  // namespace murvane_desktop::url::cases
