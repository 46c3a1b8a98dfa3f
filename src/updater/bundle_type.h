// The installer kind this copy of the program was packaged with (a build setting).
#pragma once

#include <optional>
#include <string_view>

#include <murvane/settings.h>

namespace murvane_desktop::updater {

enum class BundleType { None, Deb, Rpm, AppImage, Msi, Nsis };

// "none", "deb", "rpm", "appimage", "msi", "nsis"; anything else is not a kind.
[[nodiscard]] constexpr std::optional<BundleType> parse_bundle_type(std::string_view text) {
  if (text == "none") return BundleType::None;
  if (text == "deb") return BundleType::Deb;
  if (text == "rpm") return BundleType::Rpm;
  if (text == "appimage") return BundleType::AppImage;
  if (text == "msi") return BundleType::Msi;
  if (text == "nsis") return BundleType::Nsis;
  return std::nullopt;
}

static_assert(parse_bundle_type(settings::installer_kind).has_value(),
              "MURVANE_INSTALLER_KIND must be one of none, deb, rpm, appimage, msi, nsis");

// The installer kind recorded by the build.
[[nodiscard]] constexpr BundleType bundle_type() { return *parse_bundle_type(settings::installer_kind); }

// The kind's installer name ("deb", "rpm", "appimage", "msi", "nsis"); none has no name.
[[nodiscard]] constexpr std::optional<std::string_view> installer_name(BundleType type) {
  switch (type) {
    case BundleType::Deb: return "deb";
    case BundleType::Rpm: return "rpm";
    case BundleType::AppImage: return "appimage";
    case BundleType::Msi: return "msi";
    case BundleType::Nsis: return "nsis";
    case BundleType::None: break;
  }
  return std::nullopt;
}

}  // namespace murvane_desktop::updater
