/*
 * Shows, navigates and zooms the main window and handles its window events. Showing also reads and
 * clears the deferred-prompt flag and, when it was set, starts the deferred update check.
 */
#include "main/main_window.h"

#include <algorithm>

#include "main/states.h"
#include "main/tray.h"
#include "main/web_content.h"
#include "platform/app.h"
#include "updates/checks.h"
#include "updates/state.h"
#include "url/url.h"

namespace murvane_desktop {

void show_main_window(const App& app) {
  if (auto window = get_main_window(app)) {
    (void)window->show();
    (void)window->unminimize();
    (void)window->focus();
  }
  bool deferred = false;
  {
    auto updates = app.state<updates::Updates>().lock();
    // Exchanging under one lock reads and clears the flag together, so two showings cannot both
    // start the check.
    deferred = std::exchange(updates->prompt_deferred, false);
  }
  if (deferred) {
    app.spawn_task([app] { updates::deferred_check_task(app); });
  }
}

void navigate_main(const App& app, const std::string& address) {
  auto window = get_main_window(app);
  if (!window) return;
  // An address that fails to parse is skipped, but the window is still shown.
  if (auto parsed = url::parse(address)) (void)window->navigate(parsed->href());
  show_main_window(app);
}

void on_main_window_event(const App& app, const Window& window, const WindowEvent& event,
                          CloseRequest* close) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      // While quitting, the close goes ahead; otherwise it is prevented and the window is only
      // hidden.
      if (app.state<Quitting>().flag.load()) return;
      if (close) close->prevent();
      (void)window.hide();
      return;
    case WindowEvent::Kind::ThemeChanged:
      if (auto tray = find_main_tray(app)) (void)tray->set_image(tray_icon_image(app));
      return;
    case WindowEvent::Kind::ContentEnded:
      on_content_ended(app, window, event.content_end);
      return;
    default:
      return;
  }
}

void zoom_by(const App& app, double factor) {
  auto window = get_main_window(app);
  if (!window) return;
  auto zoom = app.state<ZoomLevel>().lock();
  // The product of factor and step is clamped to kZoomMin..kZoomMax, so repeated steps stop at the
  // nearer bound.
  zoom->factor = std::min(std::max(zoom->factor * factor, kZoomMin), kZoomMax);
  // Applied while the lock is held, so the stored and the applied factor change together.
  (void)window->set_zoom(zoom->factor);
}

void reset_zoom(const App& app) {
  auto window = get_main_window(app);
  if (!window) return;
  {
    auto zoom = app.state<ZoomLevel>().lock();
    // Unlike zoom_by, the reset is applied to the window after the lock is released.
    zoom->factor = 1.0;
  }
  (void)window->set_zoom(1.0);
}

void open_link(const App& app, const std::string& address) { (void)app.open_in_browser(address); }

}  // namespace murvane_desktop
