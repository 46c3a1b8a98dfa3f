#include "main/shortcut.h"

namespace murvane_desktop {

void install_toggle_shortcut(const App& /*app*/) {}

}  // namespace murvane_desktop
