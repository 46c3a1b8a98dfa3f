/*
 * Registers Control+Shift+Space system-wide and toggles the main window with it.
 * install_toggle_shortcut adds the shortcut service with a handler that captures the combination,
 * then registers it. Each fired event goes through on_global_shortcut, which compares it with the
 * captured combination before hiding or showing.
 */
#include "main/shortcut.h"

#include "core/log.h"
#include "main/main_window.h"

namespace murvane_desktop {

Shortcut toggle_shortcut() { return Shortcut{kModifierControl | kModifierShift, "Space"}; }

void install_toggle_shortcut(const App& app) {
  const Shortcut own = toggle_shortcut();
  auto added = app.add_global_shortcut_service(
      [own](const App& a, const Shortcut& fired, ShortcutState state) { on_global_shortcut(own, a, fired, state); });
  if (!added) {
    log_line("shortcut", "plugin unavailable: " + added.error().message);
    return;
  }
  if (auto registered = app.register_global_shortcut(own); !registered) {
    log_line("shortcut", "Ctrl/Cmd+Shift+Space is taken by another app: " + registered.error().message);
  }
}

void on_global_shortcut(const Shortcut& own, const App& app, const Shortcut& fired, ShortcutState state) {
  if (state != ShortcutState::Pressed) return;
  // Events for any other combination reaching this handler are ignored; the id, modifiers and key
  // must all match.
  if (fired.id() != own.id() || fired.modifiers != own.modifiers || fired.key != own.key) return;
  auto window = get_main_window(app);
  if (!window) return;
  // A failed query counts as hidden or unfocused, so the window is then shown rather than hidden.
  const bool visible = window->is_visible().value_or(false);
  auto focused = window->is_focused();
  if (visible && focused && *focused) {
    (void)window->hide();
  } else {
    show_main_window(app);
  }
}

}  // namespace murvane_desktop
