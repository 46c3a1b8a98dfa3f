// The two compiled-in tray images: 64 x 64 RGBA, straight alpha, rows from the top.
#pragma once

#include "platform/types.h"

namespace murvane_desktop {

[[nodiscard]] ImageRef light_tray_image();
[[nodiscard]] ImageRef dark_tray_image();

}  // namespace murvane_desktop
