#include "config/icon/window_icon.h"

namespace murvane_desktop::config {
namespace {

constexpr std::uint32_t kSize = 16;

// Generated from icons/icon.ico when the program is built.
alignas(4) constexpr std::uint8_t kPixels[] = {
#include "default_window_icon_pixels.inc"
};
static_assert(sizeof kPixels == kSize * kSize * 4, "the default window icon is 16 x 16 RGBA");

}  // namespace

WindowIcon default_window_icon() noexcept {
  return WindowIcon{kSize, kSize, std::span<const std::uint8_t>(kPixels)};
}

}  // namespace murvane_desktop::config
