#include "platform/gtk/runtime_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace murvane_desktop::gtk {
namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// HOME, else the user's entry in the user database.
std::string home_folder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

Result<std::filesystem::path> user_runtime_folder() {
  std::string folder = environment("XDG_RUNTIME_DIR");
  if (folder.empty()) folder = environment("XDG_CACHE_HOME");
  if (folder.empty()) {
    const std::string home = home_folder();
    if (!home.empty()) folder = (std::filesystem::path(home) / ".cache").string();
  }
  if (folder.empty()) return fail("the runtime folder is not known");
  std::filesystem::path path(folder);
  if (!path.is_absolute()) return fail("the runtime folder is not an absolute path: " + folder);
  return path;
}

}  // namespace murvane_desktop::gtk
