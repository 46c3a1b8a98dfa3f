// The per-session runtime folder of the Linux desktop, found without GLib so that the
// launcher and the desktop backend agree on it: XDG_RUNTIME_DIR when it is set, otherwise
// the user's cache folder (XDG_CACHE_HOME, else ".cache" in the home folder), as GLib's
// g_get_user_runtime_dir does.
#pragma once

#include <filesystem>

#include "core/result.h"

namespace murvane_desktop::gtk {

// An error when the folder is not known or not an absolute path.
[[nodiscard]] Result<std::filesystem::path> user_runtime_folder();

}  // namespace murvane_desktop::gtk
