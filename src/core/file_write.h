// Replacing a file whole: a reader, or the next start after a crash, sees the old content or
// the new one, never a part of it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace murvane_desktop {

// Writes `content` to a new file in the same folder, flushes it to disk and renames it over
// `path`. The error text is the operating system's.
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace murvane_desktop
