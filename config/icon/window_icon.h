// The framework's default window icon.
#pragma once

#include <cstdint>
#include <span>

namespace murvane_desktop::config {

// An image as 4 bytes a pixel (red, green, blue, alpha; straight alpha), rows from the top.
struct WindowIcon {
  std::uint32_t width;
  std::uint32_t height;
  std::span<const std::uint8_t> rgba;  // width * height * 4 bytes
};

// The default window icon: 16 x 16, 1,024 bytes, the first image of the program's icon
// resource (icons/icon.ico). The pixels are read-only data of the program, not a copy.
[[nodiscard]] WindowIcon default_window_icon() noexcept;

// The embedded pixels themselves, which default_window_icon refers to.
extern const std::uint8_t default_window_icon_pixels[16 * 16 * 4];

}  // namespace murvane_desktop::config
