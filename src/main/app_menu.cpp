/*
 * Builds the application menu from four submenus and dispatches menu events by their string id.
 * Each item is created as a Result. entry carries an error through unchanged, and submenu stops at
 * the first error, so one failed item makes install_app_menu return that error with no menu
 * attached. The application menu and the tray share handle_menu_event, and ids it does not know
 * are ignored. Quitting sets the Quitting flag before exit, so the main window's close handler
 * lets the window close instead of hiding it.
 */
#include "main/app_menu.h"

#include <murvane/settings.h>

#include "main/main_window.h"
#include "main/navigation.h"
#include "main/states.h"
#include "updates/checks.h"
#include "updates/install.h"
#include "updates/preference.h"
#include "updates/state.h"

namespace murvane_desktop {

std::string docs_page_address() { return "https://" + std::string(settings::docs_host) + "/docs"; }
std::string company_page_address() { return "https://" + std::string(settings::company_host) + "/company"; }

namespace {

using Entries = std::vector<MenuEntry>;

// Entries are copied in order; the first failed one returns its error, and the submenu is never
// created.
Result<std::shared_ptr<const Submenu>> submenu(const MenuFactory& menus, std::string title,
                                               std::initializer_list<Result<MenuEntry>> made) {
  Entries entries;
  for (const auto& entry : made) {
    if (!entry) return std::unexpected(entry.error());
    entries.push_back(*entry);
  }
  return menus.new_submenu(std::move(title), std::move(entries), true);
}

// Wraps whatever item type a factory call returns into a MenuEntry, passing an error through
// unchanged.
template <class T>
Result<MenuEntry> entry(Result<T> made) {
  if (!made) return std::unexpected(made.error());
  return MenuEntry(std::move(*made));
}

void quit(const App& app) {
  // Set first: the main window's close handler only hides the window while this flag is false, so
  // exit can really close it.
  app.state<Quitting>().flag.exchange(true);
  bool waiting = false;
  {
    // The lock is held only to read whether an update is pending and is released before the
    // install call, so installing does not run under it.
    auto updates = app.state<updates::Updates>().lock();
    waiting = updates->pending.has_value();
  }
  const updater::BundleType kind = updates::bundle_type(app);
  // On quit, a pending update is installed without restart only for bundle types other than Deb
  // and Rpm; for those two the app simply exits.
  if (waiting && kind != updater::BundleType::Deb && kind != updater::BundleType::Rpm) {
    updates::install_pending_update(app, /*restart=*/false);
  }
  app.exit(0);
}

void toggle_auto_updates(const App& app) {
  std::optional<MenuItem> item;
  {
    auto updates = app.state<updates::Updates>().lock();
    item = updates->auto_item;
  }
  std::optional<bool> checked;
  if (item) {
    if (auto state = item->is_checked()) checked = *state;
  }
  // The item's check mark, when it can be read, is taken as the new setting; with no item or no
  // readable state, the stored preference is inverted. Turning updates on also starts a check task
  // at once.
  const bool automatic = checked ? *checked : !updates::read_auto_update_preference(app);
  updates::save_auto_update_preference(app, automatic);
  if (automatic) app.spawn_task([app] { updates::auto_enabled_check_task(app); });
}

}  // namespace

Status install_app_menu(const App& app, const Window& main) {
  const MenuFactory& m = app.menus();
  auto file = submenu(m, "File",
                      {entry(m.new_menu_item("new_chat", "New chat", true, "CmdOrCtrl+N")),
                       entry(m.new_menu_item("reconnect", "Reconnect", true, "CmdOrCtrl+R")),
                       entry(m.new_predefined_item(PredefinedKind::Separator)),
                       entry(m.new_menu_item("hide", "Hide to tray", true, "CmdOrCtrl+W")),
                       entry(m.new_menu_item("quit", "Quit Murvane", true, "CmdOrCtrl+Q"))});
  if (!file) return std::unexpected(file.error());
  auto edit = submenu(m, "Edit",
                      {entry(m.new_predefined_item(PredefinedKind::Undo)),
                       entry(m.new_predefined_item(PredefinedKind::Redo)),
                       entry(m.new_predefined_item(PredefinedKind::Separator)),
                       entry(m.new_predefined_item(PredefinedKind::Cut)),
                       entry(m.new_predefined_item(PredefinedKind::Copy)),
                       entry(m.new_predefined_item(PredefinedKind::Paste)),
                       entry(m.new_predefined_item(PredefinedKind::SelectAll))});
  if (!edit) return std::unexpected(edit.error());
  auto view = submenu(m, "View",
                      {entry(m.new_menu_item("zoom_in", "Zoom in", true, "CmdOrCtrl+Plus")),
                       entry(m.new_menu_item("zoom_out", "Zoom out", true, "CmdOrCtrl+-")),
                       entry(m.new_menu_item("zoom_reset", "Actual size", true, "CmdOrCtrl+0")),
                       entry(m.new_predefined_item(PredefinedKind::Separator)),
                       entry(m.new_predefined_item(PredefinedKind::Fullscreen))});
  if (!view) return std::unexpected(view.error());
  auto help = submenu(m, "Help",
                      {entry(m.new_menu_item("open_docs", "Developer docs", true, std::nullopt)),
                       entry(m.new_menu_item("open_company", "About Brevonta AI", true, std::nullopt)),
                       entry(m.new_predefined_item(PredefinedKind::Separator)),
                       entry(m.new_menu_item("check_updates", "Check for updates\u2026", true, std::nullopt))});
  if (!help) return std::unexpected(help.error());
  auto menu = m.new_menu({*file, *edit, *view, *help});
  if (!menu) return std::unexpected(menu.error());
  // An error from attaching is returned as it is; the listener is added only once the menu is in
  // place.
  if (auto attached = app.set_app_menu(*menu); !attached) return attached;
  app.add_menu_listener(handle_menu_event);
  (void)main.hide_menu();
  return {};
}

// Ids not matched below are ignored. new_chat goes to the application origin, and reconnect
// reloads the address kept in the Shell state.
void handle_menu_event(const App& app, const MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "new_chat") {
    navigate_main(app, app_origin());
  } else if (id == "reconnect") {
    navigate_main(app, std::string(app.state<Shell>().address));
  } else if (id == "hide") {
    if (auto window = get_main_window(app)) (void)window->hide();
  } else if (id == "quit") {
    quit(app);
  } else if (id == "zoom_in") {
    zoom_by(app, kZoomStepIn);
  } else if (id == "zoom_out") {
    zoom_by(app, kZoomStepOut);
  } else if (id == "zoom_reset") {
    reset_zoom(app);
  } else if (id == "open_docs") {
    open_link(app, docs_page_address());
  } else if (id == "open_company") {
    open_link(app, company_page_address());
  } else if (id == "check_updates") {
    // The check runs as a spawned task, so the menu handler returns at once.
    app.spawn_task([app] { updates::manual_check_task(app); });
  } else if (id == "auto_updates") {
    toggle_auto_updates(app);
  } else if (id == "tray_open") {
    show_main_window(app);
  }
}

}  // namespace murvane_desktop
