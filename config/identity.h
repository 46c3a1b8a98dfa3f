// The program's compiled-in identity: product name, version and application identifier.
// Kept apart from the rest of the context so that the launcher, which hands a second launch
// over to the running instance, needs nothing else of it.
#pragma once

#include <string_view>

namespace murvane_desktop::config {

inline constexpr std::string_view kProductName = "Murvane";
inline constexpr std::string_view kVersion = "0.2.0";
inline constexpr std::string_view kIdentifier = "com.brevonta.murvane";

}  // namespace murvane_desktop::config
