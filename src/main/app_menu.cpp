#include "main/app_menu.h"

namespace murvane_desktop {

Status install_app_menu(const App& /*app*/, const Window& /*main*/) { return {}; }

}  // namespace murvane_desktop
