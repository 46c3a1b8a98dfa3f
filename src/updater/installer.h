// Installation of a verified update package: payload kinds, temporary folders, ZIP extraction,
// and the Windows installer programs with their command lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <murvane/settings.h>

#include "core/result.h"

namespace murvane_desktop::updater {

inline constexpr std::string_view kInvalidBinaryFormat = "invalid updater binary format";
inline constexpr std::string_view kBinaryNotFound = "binary for the current target not found in the archive";

enum class InstallMode { BasicUi, Quiet, Passive };

enum class PayloadKind { Zip, Nsis, Msi, Unknown };

enum class InstallerKind { Nsis, Msi };

// Decided by the first bytes: ZIP (50 4B 03 04 / 05 06 / 07 08, or 50 4B 30 30 50 4B 03 04),
// an executable (4D 5A: NSIS), a compound file (D0 CF 11 E0 A1 B1 1A E1: MSI).
[[nodiscard]] PayloadKind payload_kind(std::span<const std::uint8_t> bytes);

// Quoting of one argument for a Windows command line (what the NSIS installer is given).
[[nodiscard]] std::string quote_windows_argument(std::string_view arg);
// Quoting of one argument inside the MSI property LAUNCHAPPARGS.
[[nodiscard]] std::string quote_msi_argument(std::string_view arg);

// `process_args` are the program's own command-line arguments, the program path first (it is
// not passed on). The results are the installer's arguments in order, each in its final form.
[[nodiscard]] std::vector<std::string> nsis_arguments(InstallMode mode, bool restart,
                                                      std::span<const std::string> process_args,
                                                      std::span<const std::string> installer_args);
[[nodiscard]] std::vector<std::string> msi_arguments(InstallMode mode, bool restart, std::string_view package_path,
                                                     std::span<const std::string> process_args,
                                                     std::span<const std::string> installer_args);

// "{SYSTEMROOT}\System32\msiexec.exe" when SYSTEMROOT is set and is UTF-8 text, else "msiexec.exe".
[[nodiscard]] std::string msiexec_program();

// Everything the platform needs to start the installer through the Windows shell.
struct InstallerLaunch {
  InstallerKind kind = InstallerKind::Nsis;
  std::string program;                 // the NSIS installer's path, or the msiexec program
  std::vector<std::string> arguments;  // in their final, quoted form
  std::string command_line;            // the arguments joined with single blanks
  std::string verb = "open";           // shell verb; shown with SW_SHOW, no working folder
  std::filesystem::path installer_file;  // the NSIS installer or the MSI package on disk
};

// Starts the installer; an error carries the operating system's message.
using InstallerLauncher = std::function<Status(const InstallerLaunch&)>;

// Creates "<parent>/<prefix>XXXXXX" in one atomic call (random name, owner-only access).
[[nodiscard]] Result<std::filesystem::path> make_private_temp_dir(const std::filesystem::path& parent,
                                                                  std::string_view prefix);

// Removes a folder with everything in it, whatever access modes its entries have and however
// deep it goes; links are removed, never followed.
[[nodiscard]] Status remove_folder(const std::filesystem::path& dir);

// The longest entry path (and link target) an update archive may hold, in bytes, and the most
// names an entry path may have ("a/b/setup.exe" has three).
inline constexpr std::size_t kMaxEntryPathBytes = 1024;
inline constexpr std::size_t kMaxEntryDepth = 64;
// The most links one link may lead through (itself included) before it counts as a loop.
inline constexpr int kMaxLinkHops = 40;

struct ExtractLimits {
  std::uint64_t max_bytes = 0;    // the most all entries together may write
  std::uint64_t max_entries = 0;  // the most entries the archive may hold
};

// Extracts every entry of a ZIP archive into `dir` (which exists and is empty). An entry whose
// path or link would lead outside the folder (a link judged by where the system resolves it
// once everything is extracted, through other links, whether its target exists or not), whose
// path or link target is longer or deeper than the bounds above, or that is not a file, folder
// or link, fails the whole extraction, and so does an archive over the limits. Every file and
// folder it writes stays readable, writable and (folders) searchable by its owner.
[[nodiscard]] Status extract_zip(std::span<const std::uint8_t> bytes, const std::filesystem::path& dir,
                                 const ExtractLimits& limits);

struct FoundInstaller {
  InstallerKind kind;
  std::filesystem::path path;
};

// The first regular file of `dir`, in the order the file system lists them, whose extension is
// exactly "exe" (NSIS) or "msi" (MSI).
[[nodiscard]] Result<FoundInstaller> find_installer(const std::filesystem::path& dir);

struct InstallRequest {
  std::string app_name;  // names the temporary folder and file
  std::string version;   // the offered version
  InstallMode mode = InstallMode::Passive;
  bool restart = false;
  std::vector<std::string> process_args;
  std::vector<std::string> installer_args;
  std::filesystem::path temp_root;  // the system's temporary folder
  // Bounds of what extracting an archive package may write.
  std::uint64_t max_extracted_bytes = settings::max_package_bytes;
  std::uint64_t max_entries = settings::max_archive_entries;
};

// Puts the package on disk (extracted or written as one file) and works out how to start it.
[[nodiscard]] Result<InstallerLaunch> prepare_installer(std::span<const std::uint8_t> bytes,
                                                        const InstallRequest& request);

}  // namespace murvane_desktop::updater
