/*
 * Chooses the tray image from the main window's theme.
 */
#include "main/tray.h"

#include "main/main_window.h"
#include "main/tray_images.h"

namespace murvane_desktop {

ImageRef tray_icon_image(const App& app) {
  auto window = get_main_window(app);
  // Without a main window, or when the theme can't be read or isn't Light, the dark image is used.
  if (!window) return dark_tray_image();
  auto theme = window->theme();
  return theme && *theme == Theme::Light ? light_tray_image() : dark_tray_image();
}

}  // namespace murvane_desktop
