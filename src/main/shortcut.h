// The system-wide Control+Shift+Space toggle of the main window.
#pragma once

#include "platform/app.h"
#include "platform/shortcut.h"

namespace murvane_desktop {

// Control and Shift, nothing else, and Space.
[[nodiscard]] Shortcut toggle_shortcut();

// Adds the global-shortcut service and registers the combination; failures are logged.
void install_toggle_shortcut(const App& app);

// Hides the main window when it is visible and focused, brings it forward otherwise.
void on_global_shortcut(const Shortcut& own, const App& app, const Shortcut& fired, ShortcutState state);

}  // namespace murvane_desktop
