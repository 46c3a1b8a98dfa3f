#include "services/window_placement.h"

namespace murvane_desktop::services {

Service window_placement_service(std::uint32_t /*flags*/) { return Service{"window-placement", nullptr, nullptr}; }

Status restore_window_placement(const App& /*app*/, const Window& /*window*/, std::uint32_t /*flags*/) {
  return {};
}

}  // namespace murvane_desktop::services
