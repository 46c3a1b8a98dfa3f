// The main window's everyday behaviour: bringing it forward, sending it somewhere,
// hiding instead of closing, following the theme, and zoom.
#pragma once

#include <optional>
#include <string>

#include "platform/main_handles.h"
#include "platform/window.h"

namespace murvane_desktop {

class App;

inline constexpr double kZoomStepIn = 1.1;
inline constexpr double kZoomStepOut = 0.9090909090909091;  // nearest double to 1/1.1
inline constexpr double kZoomMin = 0.5;
inline constexpr double kZoomMax = 3.0;

// Shows, unminimizes and focuses the main window, then starts an update check that was
// held back until the window is visible.
void show_main_window(const App& app);
// Sends the main web view to `address` (when it parses) and shows the window.
void navigate_main(const App& app, const std::string& address);
// Close requests hide the window unless the program is quitting; a theme change updates
// the tray image; an ended content process is started again on the start page.
void on_main_window_event(const App& app, const Window& window, const WindowEvent& event,
                          CloseRequest* close);
void zoom_by(const App& app, double factor);
void reset_zoom(const App& app);
void open_link(const App& app, const std::string& address);

}  // namespace murvane_desktop
