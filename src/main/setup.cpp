#include "main/setup.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "main/app_menu.h"
#include "main/main_window.h"
#include "main/navigation.h"
#include "main/shortcut.h"
#include "main/states.h"
#include "main/tray_menu.h"
#include "platform/app.h"
#include "services/window_placement.h"
#include "updates/checks.h"
#include "url/url.h"

namespace murvane_desktop {

std::string startup_script(std::string_view origin) {
  std::string script = "window.__MURVANE_APP_URL__ = \"";
  for (char ch : origin) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': script += "\\\""; break;
      case '\\': script += "\\\\"; break;
      case '\n': script += "\\n"; break;
      case '\r': script += "\\r"; break;
      default:
        if (c < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          script += escaped;
        } else {
          script += ch;
        }
    }
  }
  script += "\";";
  return script;
}

Status setup_app(const App& app, std::string origin, std::vector<std::string> allowed) {
  // 1. The main window on the start page.
  auto data_folder = app.local_data_dir();
  if (!data_folder) return std::unexpected(data_folder.error());
  WindowAttributes attributes;
  attributes.label = kMainLabel;
  attributes.address = "index.html";
  attributes.title = kWindowTitle;
  attributes.inner_size = {kWindowWidth, kWindowHeight};
  attributes.min_inner_size = LogicalSize{kWindowMinWidth, kWindowMinHeight};
  attributes.resizable = true;
  attributes.visible = true;
  attributes.main_frame_script = startup_script(origin);
  attributes.background = kStartPageBackground;
  // The window keeps its handlers and the application keeps the window, so the handlers
  // hold the application weakly.
  attributes.on_navigation = [weak = WeakApp(app), hosts = allowed](const std::string& address) {
    auto alive = weak.lock();
    return alive && on_navigation(*alive, hosts, address);
  };
  attributes.on_new_window = [weak = WeakApp(app), hosts = allowed](const std::string& address) {
    if (auto alive = weak.lock()) on_new_window(*alive, hosts, address);
  };
  attributes.on_credentials = [weak = WeakApp(app), hosts = std::move(allowed)](const std::string& address) {
    auto alive = weak.lock();
    return alive && on_credentials(*alive, hosts, address);
  };
  attributes.data_directory = *data_folder;
  auto window = app.build_webview_window(std::move(attributes));
  if (!window) return std::unexpected(window.error());

  // 2. The saved placement, once more.
  (void)services::restore_window_placement(app, *window, services::kAllPlacementFlags);

  // 3. The start page's address, the target of Reconnect.
  auto address = window->address();
  if (!address) return std::unexpected(address.error());
  auto parsed = url::parse(*address);
  if (!parsed) return fail("the main web view reported an address that does not parse: " + *address);
  app.manage<Shell>(Shell{parsed->href()});

  // 4. The application menu, its bar hidden.
  if (auto done = install_app_menu(app, *window); !done) return done;

  // 5 and 6. The tray menu's update items, the tray menu and the tray icon.
  if (auto done = install_tray(app); !done) return done;

  // 7. The global shortcut; its failures are logged and never stop set-up.
  install_toggle_shortcut(app);

  // 8. The update thread, never joined.
  try {
    std::thread([app] { updates::update_check_loop(app); }).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }

  // 9. The main window's events.
  (void)window->on_event([weak = WeakApp(app)](const Window& main, const WindowEvent& event, CloseRequest* close) {
    if (auto alive = weak.lock()) on_main_window_event(*alive, main, event, close);
  });
  return {};
}

}  // namespace murvane_desktop
