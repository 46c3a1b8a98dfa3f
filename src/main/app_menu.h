// The application menu: attached to the main window with its bar hidden, so that only its
// key combinations act.
#pragma once

#include "core/result.h"
#include "platform/window.h"

namespace murvane_desktop {

class App;

[[nodiscard]] Status install_app_menu(const App& app, const Window& main);

}  // namespace murvane_desktop
