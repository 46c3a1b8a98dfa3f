// The tray icon as a StatusNotifierItem on the session bus, with its menu exported as a
// com.canonical.dbusmenu object. The desktop's tray host (the StatusNotifierWatcher and the
// panels behind it) draws the icon, shows the tooltip and opens the menu; it tells the item
// about clicks (Activate, SecondaryActivate, ContextMenu) and menu choices (Event "clicked").
//
// The icon needs no bus to exist: without a session bus or a watcher it is simply not shown
// yet, and it registers as soon as a watcher appears.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace murvane_desktop::gtk {

// Straight-alpha RGBA rows (the menu layer's image form) as the ARGB32 pixels, in network
// byte order, of a StatusNotifierItem pixmap. An image whose byte count does not match its
// size is an error.
[[nodiscard]] Result<std::vector<std::uint8_t>> argb32_from_rgba(ImageRef image);

class StatusNotifierTray final : public TrayBackend {
 public:
  struct Impl;

  // Starts connecting to the session bus; never waits for it. `item_id` is the item's Id,
  // the name the tray host remembers the icon by. Events go to `host` on the
  // user-interface thread (the thread of the default main context).
  static Result<std::shared_ptr<StatusNotifierTray>> create(const TrayIconSpec& spec, BackendHost& host,
                                                            std::string item_id);
  explicit StatusNotifierTray(std::shared_ptr<Impl> impl);
  ~StatusNotifierTray() override;
  StatusNotifierTray(const StatusNotifierTray&) = delete;
  StatusNotifierTray& operator=(const StatusNotifierTray&) = delete;

  Status set_image(ImageRef image) override;
  Status set_tooltip(const std::string& tooltip) override;

  // The well-known bus name the item asks for ("org.kde.StatusNotifierItem-PID-N").
  [[nodiscard]] const std::string& bus_name() const;
  // Whether a watcher has accepted the item's registration.
  [[nodiscard]] bool registered() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace murvane_desktop::gtk
