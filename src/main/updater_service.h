// The updater service: reads the updater settings when the application is built and keeps
// the updater as a shared state.
#pragma once

#include <vector>
#include <string>

#include "platform/app.h"

namespace murvane_desktop {

// `arguments` are the process's command-line arguments, the program first.
[[nodiscard]] Service updater_service(std::vector<std::string> arguments);

}  // namespace murvane_desktop
