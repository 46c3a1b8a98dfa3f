/*
 * Writes log lines and fatal messages straight to standard error, one write sequence per line, and
 * fatal then aborts the process.
 */
#include "core/log.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace murvane_desktop {
namespace {

void write_all(const std::string& text) {
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    // A failed or empty write drops the rest of the line, EINTR included, so logging never retries
    // or reports an error.
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void log_line(std::string_view area, std::string_view message) {
  std::string line;
  line.reserve(area.size() + message.size() + 4);
  line += '[';
  line += area;
  line += "] ";
  line += message;
  line += '\n';
  write_all(line);
}

void fatal(std::string_view message) {
  std::string line(message);
  line += '\n';
  write_all(line);
  std::abort();
}

}  // namespace murvane_desktop
