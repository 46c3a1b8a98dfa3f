// Update checks.
#pragma once

namespace murvane_desktop {
class App;
}

namespace murvane_desktop::updates {

// The update thread's loop: a first check after 20 seconds, then one six hours after each
// check has ended.
void update_check_loop(const App& app);
// A check started because the window was shown after a prompt had been held back.
void deferred_check_task(const App& app);
// "Check for updates…" from a menu.
void manual_check_task(const App& app);
// A check started because automatic installation was turned on.
void auto_enabled_check_task(const App& app);

}  // namespace murvane_desktop::updates
