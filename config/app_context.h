// The compiled-in application context: configuration, embedded assets, the default
// window icon, package information and the web-content permission data.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assets/embedded_assets.h"
#include "config/permissions/catalogue.h"
#include "config/permissions/permissions.h"
#include "config/icon/window_icon.h"
#include "config/identity.h"
#include "updater/semver.h"

namespace murvane_desktop::config {

struct WebviewInstallMode {
  enum class Kind { DownloadBootstrapper, EmbedBootstrapper, OfflineInstaller, FixedRuntime };
  Kind kind = Kind::DownloadBootstrapper;
  bool silent = true;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string content_security_policy;
  bool extend_asset_csp = true;
  bool freeze_prototype = false;
  std::vector<std::string> declared_windows;  // none: the main window is made in code
  std::string frontend_dir;
  std::vector<std::string> bundle_icons;
  WebviewInstallMode webview_install_mode;
  // Per-service settings by service name; exactly one entry, "updater".
  std::map<std::string, nlohmann::json, std::less<>> plugins;
};

struct PackageInfo {
  std::string name;
  updater::SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view program_name;
};

struct AppContext {
  AppConfig config;
  EmbeddedAssets assets;
  WindowIcon default_window_icon;
  PackageInfo package_info;
  PermissionCatalogue permission_catalogue;
  WebContentPermissions web_content_permissions;
};

// The updater's settings: {"endpoints": [...], "pubkey": "...", "windows": {"installMode": "passive"}}.
[[nodiscard]] nlohmann::json updater_settings();

// Builds the context from compiled-in constants. A broken invariant ends the process.
[[nodiscard]] AppContext build_app_context(EmbeddedAssets assets);

}  // namespace murvane_desktop::config
