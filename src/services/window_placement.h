// Window placement: restored when a window is created, saved when the event loop ends.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "platform/app.h"

namespace murvane_desktop::services {

enum PlacementFlags : std::uint32_t {
  kPlacementSize = 1,
  kPlacementPosition = 2,
  kPlacementMaximized = 4,
  kPlacementVisible = 8,
  kPlacementDecorations = 16,
  kPlacementFullscreen = 32,
};
inline constexpr std::uint32_t kAllPlacementFlags = 63;

inline constexpr const char* kPlacementFileName = ".window-state.json";

[[nodiscard]] Service window_placement_service(std::uint32_t flags);
[[nodiscard]] Status restore_window_placement(const App& app, const Window& window, std::uint32_t flags);

}  // namespace murvane_desktop::services
