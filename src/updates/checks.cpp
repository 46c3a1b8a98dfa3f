#include "updates/checks.h"

namespace murvane_desktop::updates {

void update_check_loop(const App& /*app*/) {}
void deferred_check_task(const App& /*app*/) {}
void manual_check_task(const App& /*app*/) {}
void auto_enabled_check_task(const App& /*app*/) {}

}  // namespace murvane_desktop::updates
