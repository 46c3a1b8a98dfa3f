/*
 * Assembles the application context from compiled-in constants: the configuration with its
 * security policy and updater settings, the embedded assets passed in, the default window icon,
 * package information whose version is parsed from kVersion, and the permission catalogue with the
 * web-content permissions derived from it. The catalogue is built before the web-content
 * permissions because they are computed from it.
 */
#include "config/app_context.h"

#include <murvane/settings.h>

#include "config/icon/window_icon.h"
#include "config/policy.h"
#include "core/log.h"

namespace murvane_desktop::config {

// The only endpoint is /download/latest.json on the compiled-in service host, over https.
nlohmann::json updater_settings() {
  return nlohmann::json{
      {"endpoints", nlohmann::json::array({"https://" + std::string(settings::service_host) + "/download/latest.json"})},
      {"pubkey", std::string(settings::updater_pubkey)},
      {"windows", {{"installMode", "passive"}}},
  };
}

AppContext build_app_context(EmbeddedAssets assets) {
  AppContext context;
  AppConfig& config = context.config;
  config.product_name = kProductName;
  config.version = kVersion;
  config.identifier = kIdentifier;
  config.content_security_policy = content_security_policy();
  config.extend_asset_csp = true;
  config.freeze_prototype = false;
  config.frontend_dir = "../shell";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.webview_install_mode = WebviewInstallMode{WebviewInstallMode::Kind::DownloadBootstrapper, true};
  config.plugins.emplace("updater", updater_settings());

  context.assets = assets;
  context.default_window_icon = default_window_icon();

  auto version = updater::SemVer::parse(kVersion);
  // kVersion is a constant, so this can only fail if that text is not a semantic version; the
  // process then ends instead of running without a version.
  if (!version) fatal("the package version does not parse as a semantic version: " + version.error().message);
  context.package_info = PackageInfo{std::string(kProductName), std::move(*version), "Brevonta AI",
                                     "Murvane for the desktop", "murvane-desktop"};

  context.permission_catalogue = build_permission_catalogue();
  context.web_content_permissions = build_web_content_permissions(context.permission_catalogue);
  return context;
}

}  // namespace murvane_desktop::config
