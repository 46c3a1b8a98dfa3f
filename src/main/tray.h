// The tray icon "main".
#pragma once

#include <optional>

#include "platform/app.h"
#include "platform/main_handles.h"
#include "platform/types.h"

namespace murvane_desktop {

// The tray image for the main window's theme: light for a light theme, dark otherwise.
[[nodiscard]] ImageRef tray_icon_image(const App& app);

}  // namespace murvane_desktop
