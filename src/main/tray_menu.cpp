#include "main/tray_menu.h"

namespace murvane_desktop {

Status install_tray(const App& /*app*/) { return {}; }

}  // namespace murvane_desktop
