// The application menu, attached to the main window with its bar hidden so that only its
// key combinations act, and the one dispatcher of every menu event.
#pragma once

#include <string>

#include "core/result.h"
#include "platform/app.h"
#include "platform/window.h"

namespace murvane_desktop {

// The Help menu's fixed addresses.
[[nodiscard]] std::string docs_page_address();
[[nodiscard]] std::string company_page_address();

// Builds the File, Edit, View and Help menus, makes them the application menu, adds the
// dispatcher and hides the main window's menu bar.
[[nodiscard]] Status install_app_menu(const App& app, const Window& main);

// Acts on a menu event by its id, for the application menu and the tray menu alike.
void handle_menu_event(const App& app, const MenuEvent& event);

}  // namespace murvane_desktop
