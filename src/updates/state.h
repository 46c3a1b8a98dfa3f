// The update state shared by the shell and the updates subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/guarded.h"
#include "platform/menu.h"
#include "updater/updater.h"

namespace murvane_desktop::updates {

// A downloaded update waiting to be installed: the update the check returned and the whole
// package, verified against the update's signature. Moved in and out whole.
struct PendingUpdate {
  updater::Update update;
  std::vector<std::uint8_t> bytes;
};

struct UpdatesRecord {
  std::optional<PendingUpdate> pending;
  std::optional<std::string> declined_version;
  std::optional<MenuItem> check_item;  // the tray menu's "Check for updates…"
  std::optional<MenuItem> auto_item;   // the tray menu's "Install updates automatically"
  bool checking = false;
  bool prompt_deferred = false;
};

// One lock around the whole record; a lock that cannot be taken ends the process with
// "update state".
class Updates : public Guarded<UpdatesRecord> {
 public:
  Updates() : Guarded("update state", UpdatesRecord{}) {}
};

}  // namespace murvane_desktop::updates
