// Semantic versions (Semantic Versioning 2.0.0): parsing, ordering and the normal text form.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace murvane_desktop::updater {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // The dot-separated identifiers after "-" and after "+"; empty when the part is absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // Parses the whole text as "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nothing may precede or follow.
  [[nodiscard]] static Result<SemVer> parse(std::string_view text);

  // The normal form, e.g. "1.2.3-rc.1+build.5".
  [[nodiscard]] std::string to_string() const;
};

// Ordering: major, minor and patch numerically; then pre-release by the precedence rules of
// Semantic Versioning 2.0.0 (a version without one ranks higher); then build metadata, which
// the standard leaves out of precedence but which is ranked here so that the order is total:
// none ranks lower than any, identifiers compare like pre-release identifiers (numeric ones by
// value, then by their text).
[[nodiscard]] std::strong_ordering compare(const SemVer& a, const SemVer& b);

inline std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) { return compare(a, b); }
inline bool operator==(const SemVer& a, const SemVer& b) { return compare(a, b) == 0; }

}  // namespace murvane_desktop::updater
