// The automatic-install preference, kept in "updates.json" in the configuration folder, and
// the two small operations on the update state that the checks use.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace murvane_desktop {
class App;
}

namespace murvane_desktop::updates {

inline constexpr const char* kPreferenceFileName = "updates.json";
// The file holds 19 or 20 bytes; a larger one than this is not read.
inline constexpr std::size_t kPreferenceFileLimit = 64 * 1024;

// The path of "updates.json", or none when the configuration folder cannot be resolved.
[[nodiscard]] std::optional<std::filesystem::path> preference_path(const App& app);
// Read anew each time; every problem gives true (automatic installation on). Anything at the
// file's name but a regular file of at most kPreferenceFileLimit bytes is not read and logged.
[[nodiscard]] bool read_auto_update_preference(const App& app);
// Writes {"automatic":true} or {"automatic":false} and a line feed; a failed write is logged.
void save_auto_update_preference(const App& app, bool automatic);

void defer_update_prompt(const App& app);
void remember_declined_version(const App& app, const std::string& version);

}  // namespace murvane_desktop::updates
