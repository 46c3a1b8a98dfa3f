/*
 * Exposes the two tray images as views over pixel arrays compiled into the program, each 64 by 64
 * with four bytes per pixel.
 */
#include "main/tray_images.h"

#include <cstdint>
#include <span>

namespace murvane_desktop {
namespace {

constexpr std::uint32_t kSize = 64;

// Generated from icons/tray-light.png and icons/tray-dark.png when the program is built.
alignas(4) constexpr std::uint8_t kLightPixels[] = {
#include "tray_light_pixels.inc"
};
alignas(4) constexpr std::uint8_t kDarkPixels[] = {
#include "tray_dark_pixels.inc"
};
// The build stops if either included pixel list has another length, so each span always covers 64
// × 64 × 4 = 16384 bytes.
static_assert(sizeof kLightPixels == kSize * kSize * 4, "the light tray image is 64 x 64 RGBA");
static_assert(sizeof kDarkPixels == kSize * kSize * 4, "the dark tray image is 64 x 64 RGBA");

}  // namespace

// The span views the static array without copying it, so the pixels outlive any caller.
ImageRef light_tray_image() {
  return ImageRef{std::span<const std::uint8_t>(kLightPixels), kSize, kSize};
}

ImageRef dark_tray_image() {
  return ImageRef{std::span<const std::uint8_t>(kDarkPixels), kSize, kSize};
}

}  // namespace murvane_desktop
