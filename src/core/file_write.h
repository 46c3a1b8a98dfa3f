// Replacing a file whole: a reader, or the next start after a crash, sees the old content or
// the new one, never a part of it.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace murvane_desktop {

// Writes `content` to a new file in the same folder, flushes it to disk and renames it over
// the file. When `path` is a symbolic link (or a chain of them) the file it ends in is the one
// replaced, in its own folder, and the links stay; a link that ends nowhere gets its file made.
// Only a regular file is replaced: a folder, a named pipe, a device or a socket at the name
// (or at the end of the links) fails the write, as does a loop of links. The error text is
// the operating system's.
[[nodiscard]] Status replace_file(const std::filesystem::path& path, std::string_view content);

}  // namespace murvane_desktop
