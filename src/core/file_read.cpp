#include "core/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "core/unique_fd.h"

namespace murvane_desktop {

namespace {

const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a file";
}

SmallFileRead not_regular(mode_t mode) {
  return {SmallFileRead::Outcome::NotRegular, {}, std::string("is ") + kind_of(mode) + ", not a regular file"};
}

SmallFileRead too_large(std::size_t limit) {
  return {SmallFileRead::Outcome::TooLarge, {}, "is larger than " + std::to_string(limit) + " bytes"};
}

SmallFileRead failed(int error) {
  if (error == ENOENT) return {SmallFileRead::Outcome::Missing, {}, {}};
  return {SmallFileRead::Outcome::Failed, {}, std::string("could not be read: ") + std::strerror(error)};
}

}  // namespace

SmallFileRead read_small_file(const std::filesystem::path& path, std::size_t limit) {
  // What stands at the name is looked at before it is opened: opening a device alone may
  // act on it.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  if (static_cast<std::uintmax_t>(info.st_size) > limit) return too_large(limit);

  // Something else may have taken the name since: opened without waiting (a named pipe
  // would wait for a writer), then looked at again through the descriptor.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return failed(errno);
  if (::fstat(fd.get(), &info) != 0) return failed(errno);
  if (!S_ISREG(info.st_mode)) return not_regular(info.st_mode);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return failed(errno);

  // A file that grows while it is read is cut at the bound; the one byte beyond it tells.
  SmallFileRead read{SmallFileRead::Outcome::Read, {}, {}};
  read.bytes.reserve(std::min(static_cast<std::size_t>(info.st_size), limit + 1));
  char chunk[16384];
  while (read.bytes.size() <= limit) {
    const std::size_t wanted = std::min(sizeof chunk, limit + 1 - read.bytes.size());
    const ssize_t n = ::read(fd.get(), chunk, wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    read.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  if (read.bytes.size() > limit) return too_large(limit);
  return read;
}

}  // namespace murvane_desktop
