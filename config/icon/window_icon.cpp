#include "config/icon/window_icon.h"

namespace murvane_desktop::config {
namespace {

constexpr std::uint32_t kSize = 16;

}  // namespace

// Generated from icons/icon.ico when the program is built.
alignas(4) const std::uint8_t default_window_icon_pixels[] = {
#include "default_window_icon_pixels.inc"
};
static_assert(sizeof default_window_icon_pixels == kSize * kSize * 4, "the default window icon is 16 x 16 RGBA");

WindowIcon default_window_icon() noexcept {
  return WindowIcon{kSize, kSize, std::span<const std::uint8_t>(default_window_icon_pixels)};
}

}  // namespace murvane_desktop::config
