// The program's one window and one tray icon, both labelled "main": every part of the program
// that reaches them looks them up here by that label.
#pragma once

#include <optional>

#include "platform/app.h"
#include "platform/window.h"

namespace murvane_desktop {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kTrayId = "main";

// The window labelled "main", if it exists.
[[nodiscard]] inline std::optional<Window> get_main_window(const App& app) { return app.get_window(kMainLabel); }

// The tray icon registered as "main", if any.
[[nodiscard]] inline std::optional<TrayIcon> find_main_tray(const App& app) { return app.find_tray(kTrayId); }

}  // namespace murvane_desktop
