// The update manifest that the update endpoint returns, and the platform entries in it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "updater/semver.h"

namespace murvane_desktop::updater {

inline constexpr std::string_view kUrlNotSet = "the `url` field was not set on the updater response";
inline constexpr std::string_view kSignatureNotSet = "the `signature` field was not set on the updater response";

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct UpdateManifest {
  SemVer version;                       // leading "v"s removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // as given; checked to be an RFC 3339 date-time
  // "platforms" when present; otherwise the flat form's "url" and "signature" serve every key.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> flat;
  nlohmann::json raw;                   // the manifest as received
};

// Objects and arrays nested deeper than this are not read: a real manifest nests three deep,
// and the reader's memory grows with the depth.
inline constexpr std::size_t kMaxManifestDepth = 128;

// Why a body did not give a manifest: it is not JSON at all, or not JSON this reader takes (a
// NUL byte anywhere, nesting deeper than kMaxManifestDepth), and the check ends at once; or it
// is JSON of the wrong shape, and the check moves on to the next endpoint.
struct ManifestError {
  enum class Kind { NotJson, NotManifest };
  Kind kind;
  std::string message;
};

// Reads a response body, which must be one JSON value with nothing after it but white space.
// A member that occurs twice in any object makes the body NotManifest.
[[nodiscard]] std::expected<UpdateManifest, ManifestError> read_update_manifest(std::string_view body);

// Checks an already parsed JSON value (no duplicate detection: the value has none left).
[[nodiscard]] Result<UpdateManifest> manifest_from_json(nlohmann::json value);

// The entry for one platform key: from "platforms", or the flat form for every key.
[[nodiscard]] std::optional<PlatformEntry> find_platform(const UpdateManifest& manifest, std::string_view key);

// RFC 3339 date-time ("2024-05-01T12:30:00Z", "2024-05-01T12:30:00.5+02:00"); the error is
// the reason it does not parse.
[[nodiscard]] Status check_rfc3339(std::string_view text);

}  // namespace murvane_desktop::updater
