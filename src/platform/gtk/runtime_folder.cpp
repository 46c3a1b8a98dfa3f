/*
 * Works out, without GLib, the per-user runtime folder and a key for the current login session,
 * both read from environment variables. The folder takes the first absolute path among
 * XDG_RUNTIME_DIR, XDG_CACHE_HOME and "<home>/.cache", where the home folder comes from HOME or
 * the user database. The session key takes the first set value among XDG_SESSION_ID, DISPLAY and
 * WAYLAND_DISPLAY.
 */
#include "platform/gtk/runtime_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace murvane_desktop::gtk {
namespace {

// An unset variable and one set to "" both give "", and callers treat either as absent.
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// HOME, else the user's entry in the user database.
std::string home_folder() {
  std::string home = environment("HOME");
  if (!home.empty()) return home;
  // sysconf returns -1 when it gives no size, so 16384 bytes are used instead. If the entry does
  // not fit, getpwuid_r fails and the result is "".
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir) {
    return found->pw_dir;
  }
  return {};
}

// The variable's value when it is an absolute path, else nothing.
std::string absolute_environment(const char* name) {
  std::string value = environment(name);
  // A relative value such as "run" gives "", so the next source in the order is tried.
  return std::filesystem::path(value).is_absolute() ? value : std::string();
}

}  // namespace

Result<std::filesystem::path> user_runtime_folder() {
  std::string folder = absolute_environment("XDG_RUNTIME_DIR");
  if (folder.empty()) folder = absolute_environment("XDG_CACHE_HOME");
  if (folder.empty()) {
    const std::string home = home_folder();
    if (std::filesystem::path(home).is_absolute()) folder = (std::filesystem::path(home) / ".cache").string();
  }
  if (folder.empty()) return fail("the runtime folder is not known");
  return std::filesystem::path(folder);
}

Result<std::string> user_session_key() {
  // For example, XDG_SESSION_ID=3 gives "session-3", and DISPLAY is then not read.
  if (std::string id = environment("XDG_SESSION_ID"); !id.empty()) return "session-" + id;
  if (std::string display = environment("DISPLAY"); !display.empty()) {
    // ":0" and ":0.0" are the same display.
    const auto colon = display.rfind(':');
    // The '.' is searched for only from the last ':' on, so a dot in the host name is kept.
    // "host.lan:10.1" becomes "host.lan:10", while a DISPLAY with no ':' is kept whole.
    if (const auto dot = display.find('.', colon == std::string::npos ? 0 : colon); colon != std::string::npos &&
                                                                                    dot != std::string::npos) {
      display.resize(dot);
    }
    return "display-" + display;
  }
  if (std::string wayland = environment("WAYLAND_DISPLAY"); !wayland.empty()) return "wayland-" + wayland;
  return fail("neither XDG_SESSION_ID nor a display is set");
}

}  // namespace murvane_desktop::gtk
