// The tray icon and its menu.
#pragma once

#include "core/result.h"

namespace murvane_desktop {

class App;

// Creates the tray menu's update items (kept in Updates), the rest of the menu and the
// tray icon "main".
[[nodiscard]] Status install_tray(const App& app);

}  // namespace murvane_desktop
