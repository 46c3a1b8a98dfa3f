// The application updater: settings, the update check, the package download with signature
// verification, and the installation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <murvane/settings.h>
#include <nlohmann/json.hpp>

#include "core/result.h"
#include "updater/bundle_type.h"
#include "updater/installer.h"
#include "updater/semver.h"

namespace murvane_desktop::updater {

inline constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
inline constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
inline constexpr std::string_view kNoExtractPath = "Failed to determine updater package extract path.";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// The `updater` settings object: {"endpoints":[...], "pubkey":"...", "windows":{"installMode":
// "passive", "installerArgs":[...]}}.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;  // Base64 of a minisign public-key file
  InstallMode install_mode = InstallMode::Passive;
  std::vector<std::string> installer_args;
};

// Reads and checks the settings once, at start. Every endpoint must use https.
[[nodiscard]] Result<UpdaterSettings> read_updater_settings(const nlohmann::json& settings);

// The target and architecture of this build: "linux"/"windows"/"macos", "x86_64"/"aarch64"/...
[[nodiscard]] std::string_view build_target();
[[nodiscard]] std::string_view build_arch();

struct UpdaterOptions {
  // A PEM bundle trusted besides the system's certificate authorities (tests only); empty for none.
  std::string extra_ca_file{settings::test_ca_file};
  // Largest package accepted; a larger body stops the download. Extracting an archive package
  // may write no more than this either.
  std::uint64_t max_package_bytes = settings::max_package_bytes;
  // Largest manifest body accepted; a larger one ends the check.
  std::uint64_t max_manifest_bytes = settings::max_manifest_bytes;
  // Most entries an archive package may hold.
  std::uint64_t max_archive_entries = settings::max_archive_entries;
  // A check or download that receives nothing for this long (or cannot connect in it) fails.
  std::chrono::milliseconds stall_limit{std::chrono::seconds(settings::transfer_stall_seconds)};
  std::string target{build_target()};
  std::string arch{build_arch()};
  BundleType bundle = bundle_type();
  // The process's command-line arguments, the program path first (for a restart).
  std::vector<std::string> process_args;
  // Where installation folders are made; empty for the system's temporary folder.
  std::filesystem::path temp_dir;
  // Starts the installer (the platform's seam); without one, installation fails.
  InstallerLauncher launch;
  // The application's pre-exit clean-up, run just before the installer is started.
  std::function<void()> pre_exit_cleanup;
  // Ends the process once the installer has started; by default at once, with the given code.
  std::function<void(int)> exit_process;
};

struct Updater {
  UpdaterSettings settings;
  SemVer current_version;
  std::string app_name;  // PackageInfo.name: names the temporary installer folder and file
  UpdaterOptions options;
  std::filesystem::path executable_path;
  std::filesystem::path extract_path;  // the folder of the executable
};

[[nodiscard]] Result<Updater> build_updater(const UpdaterSettings& settings, const SemVer& current_version,
                                            std::string app_name, UpdaterOptions options = {});
// Reads the settings object first (read_updater_settings), then builds.
[[nodiscard]] Result<Updater> build_updater(const nlohmann::json& settings, const SemVer& current_version,
                                            std::string app_name, UpdaterOptions options = {});

// An offered update. It keeps the updater it came from, for the download and installation.
struct Update {
  std::string version;          // the offered version, normal form without leading "v"
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string platform_key;     // the key whose entry is used
  std::string download_url;
  std::string signature;        // Base64 of the minisign signature file
  nlohmann::json raw_json;      // the manifest as received
  bool restart_after_install = false;
  Updater updater;
};

// The endpoint text with its placeholders filled in ({{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}, plain and percent-encoded).
[[nodiscard]] std::string endpoint_url(const Updater& updater, std::string_view endpoint);

// Control characters, "+" and bytes above 0x7F become "%XX"; everything else stays.
[[nodiscard]] std::string percent_encode_version(std::string_view text);

// The platform keys tried, in order ("windows-x86_64-nsis", "windows-x86_64").
[[nodiscard]] std::vector<std::string> platform_keys(const Updater& updater);

// Asks the endpoints in order. None when nothing newer is offered.
[[nodiscard]] Result<std::optional<Update>> check_update(const Updater& updater);

// Called once per received piece with its length and the Content-Length total, when sent.
using DownloadProgress = std::function<void(std::size_t piece, std::optional<std::uint64_t> total)>;

// Downloads the package into memory and verifies its signature; only verified bytes come back.
[[nodiscard]] Result<std::vector<std::uint8_t>> download_update_package(const Update& update,
                                                                        const DownloadProgress& on_piece,
                                                                        const std::function<void()>& on_finish = {});

// Puts the package on disk, runs the pre-exit clean-up, starts the installer through the launch
// seam and ends the process with exit code 0. Returns only on failure, or with success when
// an `exit_process` seam returns.
[[nodiscard]] Status install_update_package(const Update& update, std::span<const std::uint8_t> package);

}  // namespace murvane_desktop::updater
