#include "main/tray_images.h"

#include <array>
#include <cstdint>

namespace murvane_desktop {
namespace {

// Placeholder pixels until the tray images are drawn from the product mark.
constexpr std::array<std::uint8_t, 64 * 64 * 4> kBlank{};

}  // namespace

ImageRef light_tray_image() { return ImageRef{kBlank, 64, 64}; }
ImageRef dark_tray_image() { return ImageRef{kBlank, 64, 64}; }

}  // namespace murvane_desktop
