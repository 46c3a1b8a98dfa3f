// The tray icon "main".
#pragma once

#include <optional>

#include "platform/app.h"
#include "platform/types.h"

namespace murvane_desktop {

inline constexpr const char* kTrayId = "main";

// The tray icon registered as "main", if any.
[[nodiscard]] std::optional<TrayIcon> find_main_tray(const App& app);
// The tray image for the main window's theme: light for a light theme, dark otherwise.
[[nodiscard]] ImageRef tray_icon_image(const App& app);

}  // namespace murvane_desktop
