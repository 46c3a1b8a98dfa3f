// Reading one of the program's own small files whole, whatever stands at its name: only a
// regular file is read, and only up to a bound, so a folder, a named pipe, a device or a file
// far too large for what it holds never blocks, crashes or swamps the program.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/result.h"

namespace murvane_desktop {

struct SmallFileRead {
  enum class Outcome {
    Read,        // `bytes` holds the whole file
    Missing,     // nothing at the name (or at the end of the links there)
    NotRegular,  // a folder, a named pipe, a device or a socket: not opened for reading
    TooLarge,    // a regular file beyond the bound: not read to its end
    Failed,      // the operating system refused (no access, a loop of links, ...)
  };
  Outcome outcome = Outcome::Missing;
  std::string bytes;
  // For every outcome but Read and Missing: what was found, as a phrase that follows the
  // file's path ("is a folder, not a regular file"; "is larger than 65536 bytes"; "could not
  // be read: Permission denied").
  std::string problem;
};

// Reads the regular file at `path` (links followed) when it holds at most `limit` bytes. It
// is opened without waiting, and at most `limit` + 1 bytes are read.
[[nodiscard]] SmallFileRead read_small_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace murvane_desktop
