/*
 * Parses semantic version text into a SemVer by consuming it from left to right: three numeric
 * core parts joined by dots, then an optional pre-release part after "-" and an optional build
 * part after "+", each split into dot-separated identifiers. Every parse failure goes through bad,
 * which quotes the whole original text with the reason. to_string rebuilds the text from the
 * parsed fields. compare orders two versions field by field and hands identifier lists to
 * compare_identifiers, which in turn compares single identifiers with compare_identifier.
 */
#include "updater/semver.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace murvane_desktop::updater {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// Builds the error for every parse failure. The message quotes the full input rather than the
// unread remainder, so the caller sees exactly what was rejected.
std::unexpected<Error> bad(std::string_view text, std::string_view why) {
  std::string message = "invalid semantic version `";
  message += text;
  message += "`: ";
  message += why;
  return fail(std::move(message));
}

// Reads one numeric core part (no leading zeros, no overflow) from the front of `rest`.
Result<std::uint64_t> take_number(std::string_view whole, std::string_view& rest, std::string_view name) {
  // Counts the leading run of digits. A run of zero digits means the part is missing; for example,
  // "1..2" fails here when the minor number is read.
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) return bad(whole, std::string("expected the ") + std::string(name) + " version number");
  // A lone "0" passes because the check needs n > 1, while "01" is rejected.
  if (n > 1 && rest[0] == '0') {
    return bad(whole, std::string("the ") + std::string(name) + " version number has a leading zero");
  }
  std::uint64_t value = 0;
  // Only digits were counted, so from_chars can fail only when the value goes past 2^64-1, as a
  // 21-digit number does; that case becomes the too-large error.
  auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + n, value);
  if (ec != std::errc{} || ptr != rest.data() + n) {
    return bad(whole, std::string("the ") + std::string(name) + " version number is too large");
  }
  // The digits are removed only after success, so rest advances past exactly the digits that were
  // read.
  rest.remove_prefix(n);
  return value;
}

Result<std::vector<std::string>> take_identifiers(std::string_view whole, std::string_view part, bool pre_release) {
  std::vector<std::string> out;
  const std::string_view what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t dot = part.find('.', start);
    // With no further dot, the identifier runs to the end of the part. A leading, trailing or
    // doubled dot gives an empty identifier, so "1.0.0-a..b" fails.
    std::string_view id = part.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return bad(whole, std::string("empty identifier in the ") + std::string(what));
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return bad(whole, std::string("invalid character in the ") + std::string(what));
    }
    // Leading zeros are refused only in all-digit pre-release identifiers: "01" fails, while "0a",
    // and "01" in build metadata, pass.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return bad(whole, "a numeric pre-release identifier has a leading zero");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers rank below alphanumeric ones; numeric ones compare by value (compared as
// digit strings, so any length works), then by their text; alphanumeric ones in ASCII order.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  const bool na = all_digits(a);
  const bool nb = all_digits(b);
  if (na && nb) {
    // Leading zeros are trimmed; when a value is all zeros, find_first_not_of returns npos,
    // clamped to the size, which leaves an empty string. A longer trimmed string is the larger
    // number, and equal lengths compare digit by digit. Equal values then compare by full text, so
    // "01" ranks below "1".
    std::string_view ta = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view tb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (ta.size() != tb.size()) return ta.size() <=> tb.size();
    if (auto c = ta.compare(tb); c != 0) return c <=> 0;
    return a.compare(b) <=> 0;
  }
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the longer list ranks higher, so "alpha" < "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return bad(text, "empty text");
  SemVer v;
  std::string_view rest = text;
  auto major = take_number(text, rest, "major");
  if (!major) return std::unexpected(major.error());
  if (rest.empty() || rest[0] != '.') return bad(text, "expected \".\" after the major version number");
  rest.remove_prefix(1);
  auto minor = take_number(text, rest, "minor");
  if (!minor) return std::unexpected(minor.error());
  // "1.2" fails here, because nothing follows the minor number.
  if (rest.empty() || rest[0] != '.') return bad(text, "expected \".\" after the minor version number");
  rest.remove_prefix(1);
  auto patch = take_number(text, rest, "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;

  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    // The pre-release part stops at the first "+". Everything after that "+" is build metadata,
    // which may itself contain "-".
    std::string_view part = rest.substr(0, rest.find('+'));
    auto ids = take_identifiers(text, part, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre_release = std::move(*ids);
    rest.remove_prefix(part.size());
  }
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    auto ids = take_identifiers(text, rest, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
    // Build metadata takes everything that is left, so only a stray character straight after the
    // core or the pre-release part can reach the final check.
    rest = {};
  }
  // This is reached when something other than "-" or "+" follows the patch number, as in "1.2.3x"
  // or "1.2.3 ".
  if (!rest.empty()) return bad(text, "unexpected character after the version");
  return v;
}

std::string SemVer::to_string() const {
  // Numbers print without leading zeros and identifiers are joined as they were parsed, so parsing
  // any valid text and then calling to_string gives the same text back.
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) {
    out += i == 0 ? '-' : '.';
    out += pre_release[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += i == 0 ? '+' : '.';
    out += build[i];
  }
  return out;
}

std::strong_ordering compare(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A version with a pre-release part ranks below the same version without one.
  if (a.pre_release.empty() != b.pre_release.empty()) {
    return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
  // No build metadata ranks below any.
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_identifiers(a.build, b.build);
}

}  // namespace murvane_desktop::updater
