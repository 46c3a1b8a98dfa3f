#include "core/file_write.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace murvane_desktop {

namespace {

// As many links as the system follows in one path.
constexpr int kMaxLinks = 40;

// The file that writing `path` replaces or makes.
struct Target {
  std::filesystem::path path;
  std::optional<mode_t> mode;  // the permissions of the file there; none when there is none yet
};

Result<Target> resolve_target(const std::filesystem::path& path) {
  std::filesystem::path at = path;
  for (int links = 0;; ++links) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) {
      if (errno == ENOENT) return Target{at, std::nullopt};
      return fail(std::strerror(errno));
    }
    if (S_ISREG(info.st_mode)) return Target{at, info.st_mode & 0777};
    if (S_ISDIR(info.st_mode)) return fail(std::strerror(EISDIR));
    if (!S_ISLNK(info.st_mode)) return fail("Not a regular file");
    if (links == kMaxLinks) return fail(std::strerror(ELOOP));
    // The link's text; a relative one counts from the link's own folder.
    std::string text(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : 255) + 1, '\0');
    for (;;) {
      const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
      if (n < 0) return fail(std::strerror(errno));
      if (static_cast<std::size_t>(n) < text.size()) {
        text.resize(static_cast<std::size_t>(n));
        break;
      }
      text.resize(text.size() * 2);
    }
    const std::filesystem::path next(text);
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
}

}  // namespace

Status replace_file(const std::filesystem::path& path, std::string_view content) {
  auto target = resolve_target(path);
  if (!target) return std::unexpected(target.error());
  const std::filesystem::path& final_path = target->path;
  std::string temp = (final_path.parent_path() / ("." + final_path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(std::strerror(error));
  };
  const char* data = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
  // A file that is replaced keeps its permissions.
  if (::fchmod(fd, target->mode.value_or(0644)) != 0 || ::fsync(fd) != 0) return give_up(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(error));
  }
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int error = errno;
    ::unlink(temp.c_str());
    return fail(std::strerror(error));
  }
  return {};
}

}  // namespace murvane_desktop
