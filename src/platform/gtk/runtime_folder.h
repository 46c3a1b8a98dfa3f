// The per-user runtime folder and the login session of the Linux desktop, found without GLib
// so that the launcher and the desktop backend agree on them. The folder is XDG_RUNTIME_DIR
// when it is set, otherwise the user's cache folder (XDG_CACHE_HOME, else ".cache" in the
// home folder), as GLib's g_get_user_runtime_dir does; a value that is not an absolute path
// is not used, as the XDG base directory rules say.
#pragma once

#include <filesystem>
#include <string>

#include "core/result.h"

namespace murvane_desktop::gtk {

// An error when no folder is known.
[[nodiscard]] Result<std::filesystem::path> user_runtime_folder();

// The login session, as a key that names it among the user's sessions: "session-<id>" from
// XDG_SESSION_ID, otherwise the display the process shows on, "display-<host:number>" from
// DISPLAY (the screen number left out) or "wayland-<name>" from WAYLAND_DISPLAY. An error
// when none of them is set.
[[nodiscard]] Result<std::string> user_session_key();

}  // namespace murvane_desktop::gtk
