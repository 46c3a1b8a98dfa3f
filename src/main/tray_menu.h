// The tray icon and its menu.
#pragma once

#include "core/result.h"
#include "platform/app.h"

namespace murvane_desktop {

// Creates the tray menu's update items (kept in Updates), the rest of the menu and the
// tray icon "main".
[[nodiscard]] Status install_tray(const App& app);

// A left click (the button released over the icon) brings the main window forward.
void on_tray_icon_event(const App& app, const TrayEvent& event);

}  // namespace murvane_desktop
