// The set-up step: the main window on the start page and everything that hangs off it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/types.h"

namespace murvane_desktop {

class App;

inline constexpr const char* kWindowTitle = "Murvane";
inline constexpr double kWindowWidth = 1120;
inline constexpr double kWindowHeight = 800;
inline constexpr double kWindowMinWidth = 380;
inline constexpr double kWindowMinHeight = 480;
// The start page's background (its "--bg"), which the main window shows until the page's
// first frame, so that the window never flashes another colour while the page starts.
inline constexpr Rgb kStartPageBackground{0x09, 0x09, 0x0b};

// "window.__MURVANE_APP_URL__ = " followed by `origin` as a double-quoted script string and ";".
[[nodiscard]] std::string startup_script(std::string_view origin);

// Runs once on the user-interface thread when the event loop starts.
[[nodiscard]] Status setup_app(const App& app, std::string origin, std::vector<std::string> allowed);

}  // namespace murvane_desktop
