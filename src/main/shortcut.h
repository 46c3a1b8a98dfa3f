// The system-wide Control+Shift+Space toggle of the main window.
#pragma once

namespace murvane_desktop {

class App;

// Adds the global-shortcut service and registers the combination; failures are logged.
void install_toggle_shortcut(const App& app);

}  // namespace murvane_desktop
