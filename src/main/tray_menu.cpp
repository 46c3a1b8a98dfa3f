/*
 * Builds the tray icon with its menu and reacts to clicks on it. install_tray first creates the
 * two update items and stores them in the Updates state, then the remaining items, the menu in a
 * fixed order, and the icon, whose image follows the main window's theme. Any failure ends set-up
 * by returning its error.
 */
#include "main/tray_menu.h"

#include "main/main_window.h"
#include "main/tray.h"
#include "updates/preference.h"
#include "updates/state.h"

namespace murvane_desktop {

Status install_tray(const App& app) {
  const MenuFactory& m = app.menus();
  auto check_item = m.new_menu_item("check_updates", "Check for updates\u2026", true, std::nullopt);
  if (!check_item) return std::unexpected(check_item.error());
  // The check item starts ticked or not according to the stored auto-update preference.
  auto auto_item = m.new_check_menu_item("auto_updates", "Install updates automatically", true,
                                         updates::read_auto_update_preference(app));
  if (!auto_item) return std::unexpected(auto_item.error());
  {
    // Stored before the rest of the menu exists, so a later failure leaves these items in Updates.
    auto updates = app.state<updates::Updates>().lock();
    updates->check_item = *check_item;
    updates->auto_item = *auto_item;
  }

  auto open = m.new_menu_item("tray_open", "Open Murvane", true, std::nullopt);
  auto new_chat = m.new_menu_item("new_chat", "New chat", true, std::nullopt);
  auto reconnect = m.new_menu_item("reconnect", "Reconnect", true, std::nullopt);
  auto separator_1 = m.new_predefined_item(PredefinedKind::Separator);
  auto docs = m.new_menu_item("open_docs", "Developer docs", true, std::nullopt);
  auto separator_2 = m.new_predefined_item(PredefinedKind::Separator);
  auto separator_3 = m.new_predefined_item(PredefinedKind::Separator);
  auto quit = m.new_menu_item("quit", "Quit Murvane", true, std::nullopt);
  // All items are created before any is checked, so the error returned is the first failure in
  // this listing order.
  if (!open) return std::unexpected(open.error());
  if (!new_chat) return std::unexpected(new_chat.error());
  if (!reconnect) return std::unexpected(reconnect.error());
  if (!separator_1) return std::unexpected(separator_1.error());
  if (!docs) return std::unexpected(docs.error());
  if (!separator_2) return std::unexpected(separator_2.error());
  if (!separator_3) return std::unexpected(separator_3.error());
  if (!quit) return std::unexpected(quit.error());

  // Open, new chat and reconnect; a separator; docs; a separator; the two update items; a
  // separator; quit.
  auto menu = m.new_menu({*open, *new_chat, *reconnect, *separator_1, *docs, *separator_2, *check_item,
                          *auto_item, *separator_3, *quit});
  if (!menu) return std::unexpected(menu.error());

  TrayIconSpec spec;
  spec.id = kTrayId;
  spec.image = tray_icon_image(app);
  spec.tooltip = "Murvane";
  spec.menu = std::move(*menu);
  // A left click doesn't open the menu, which leaves it to on_tray_icon_event.
  spec.menu_on_left_click = false;
  auto tray = app.build_tray(std::move(spec), on_tray_icon_event);
  if (!tray) return std::unexpected(tray.error());
  return {};
}

void on_tray_icon_event(const App& app, const TrayEvent& event) {
  // Only the release of the left button counts, so one click shows the window once; presses, other
  // buttons and other event kinds are ignored.
  if (event.kind == TrayEvent::Kind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up) {
    show_main_window(app);
  }
}

}  // namespace murvane_desktop
