/*
 * Checks the application context built from the embedded assets: its configuration values, the
 * exact content security policy, the updater plugin settings with their encoded public key, the
 * package metadata, and the counts of assets, icon pixels and permissions. context() builds the
 * object once in a function-local static, so every test reads the same instance whatever order the
 * tests run in. The public key test decodes Base64 twice with libsodium to check the layout of the
 * key file and of the key inside it.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <fstream>
#include <sstream>

#include "assets/embedded_assets.h"
#include "config/app_context.h"
#include "config/policy.h"

namespace murvane_desktop::config {
namespace {

const AppContext& context() {
  // Built on first use, with thread-safe initialization, then shared by every later test.
  static const AppContext built = build_app_context(embedded_assets());
  return built;
}

TEST(AppContextTest, PolicyIsSevenDirectivesOf189Characters) {
  const std::string& policy = context().config.content_security_policy;
  EXPECT_EQ(policy,
            "default-src 'none'; connect-src https://murvane.com https://www.murvane.com; img-src 'self' data:; "
            "style-src 'unsafe-inline'; script-src 'unsafe-inline'; form-action 'none'; base-uri 'none'");
  EXPECT_EQ(policy.size(), 189u);
  // The stored policy must also equal what content_security_policy() returns, so the two cannot
  // drift apart.
  EXPECT_EQ(policy, content_security_policy());
}

TEST(AppContextTest, ConfigurationValues) {
  const AppConfig& c = context().config;
  EXPECT_EQ(c.product_name, "Murvane");
  EXPECT_EQ(c.version, "0.2.0");
  EXPECT_EQ(c.identifier, "com.brevonta.murvane");
  EXPECT_TRUE(c.extend_asset_csp);
  EXPECT_FALSE(c.freeze_prototype);
  EXPECT_TRUE(c.declared_windows.empty());
  EXPECT_EQ(c.frontend_dir, "../shell");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                      "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(c.webview_install_mode.kind, WebviewInstallMode::Kind::DownloadBootstrapper);
  EXPECT_TRUE(c.webview_install_mode.silent);
}

TEST(AppContextTest, UpdaterSettingsHoldOneEndpointThePublicKeyAndPassiveMode) {
  const auto& plugins = context().config.plugins;
  // Only the updater plugin is set, and it holds exactly three keys: endpoints, windows and
  // pubkey.
  ASSERT_EQ(plugins.size(), 1u);
  const nlohmann::json& updater = plugins.at("updater");
  ASSERT_EQ(updater.size(), 3u);
  ASSERT_EQ(updater["endpoints"].size(), 1u);
  const std::string endpoint = updater["endpoints"][0];
  EXPECT_EQ(endpoint, "https://murvane.com/download/latest.json");
  EXPECT_EQ(endpoint.size(), 40u);
  EXPECT_EQ(updater["windows"], (nlohmann::json{{"installMode", "passive"}}));

  // The key: Base64 of a two-line minisign public-key file.
  const std::string pubkey = updater["pubkey"];
  // 152 Base64 characters make 114 bytes, and one '=' of padding leaves 113.
  ASSERT_EQ(pubkey.size(), 152u);
  EXPECT_EQ(pubkey.back(), '=');
  std::string file(113, '\0');
  size_t length = 0;
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), pubkey.data(), pubkey.size(),
                              nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  ASSERT_EQ(length, 113u);
  const size_t first_end = file.find('\n');
  // The comment line ends at byte 55, so the 56-character key line runs from 56 to 111 and byte
  // 112 is the final line feed.
  ASSERT_EQ(first_end, 55u);
  EXPECT_TRUE(file.starts_with("untrusted comment: "));
  const std::string key_line = file.substr(56, 56);
  EXPECT_EQ(file[112], '\n');
  // 56 Base64 characters with no padding decode to exactly 42 bytes, so the buffer is sized to
  // fit.
  unsigned char key[42];
  size_t key_length = 0;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &key_length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  EXPECT_EQ(key_length, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

TEST(AppContextTest, PackageInformation) {
  const PackageInfo& p = context().package_info;
  EXPECT_EQ(p.name, "Murvane");
  EXPECT_EQ(p.version.major, 0u);
  EXPECT_EQ(p.version.minor, 2u);
  EXPECT_EQ(p.version.patch, 0u);
  EXPECT_TRUE(p.version.pre_release.empty());
  EXPECT_TRUE(p.version.build.empty());
  EXPECT_EQ(p.authors, "Brevonta AI");
  EXPECT_EQ(p.description, "Murvane for the desktop");
  EXPECT_EQ(p.program_name, "murvane-desktop");
}

TEST(AppContextTest, AssetsIconAndPermissionsAreThere) {
  const AppContext& c = context();
  ASSERT_EQ(c.assets.assets.size(), 1u);
  EXPECT_EQ(c.assets.assets[0].key, "/index.html");
  EXPECT_EQ(c.default_window_icon.width, 16u);
  EXPECT_EQ(c.default_window_icon.height, 16u);
  // A 16 by 16 icon with 4 bytes per pixel gives 1024 bytes.
  EXPECT_EQ(c.default_window_icon.rgba.size(), 1024u);
  EXPECT_EQ(c.default_window_icon.rgba.data(), &default_window_icon_pixels[0]);  // referenced, not copied
  // Exact counts: 15 catalogue entries and 92 allowed commands, with nothing denied.
  EXPECT_EQ(c.permission_catalogue.size(), 15u);
  EXPECT_EQ(c.web_content_permissions.allowed_commands.size(), 92u);
  EXPECT_TRUE(c.web_content_permissions.denied_commands.empty());
}

}  // namespace
}  // namespace murvane_desktop::config
