// Downloading an update with its progress in the tray tooltip, the restart prompt, and
// installing the waiting update now (with a restart) or when the user quits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "updater/updater.h"

namespace murvane_desktop {
class App;
}

namespace murvane_desktop::updates {

inline constexpr std::string_view kTooltipAtRest = "Murvane";
inline constexpr std::string_view kTooltipDownloading = "Murvane \u2014 downloading an update";
inline constexpr std::string_view kCheckItemText = "Check for updates\u2026";

// "Murvane — downloading an update, {p}%".
[[nodiscard]] std::string download_percent_tooltip(std::uint64_t percent);
// "Restart to update to {v}".
[[nodiscard]] std::string restart_item_text(std::string_view version);

// The progress of one download as the tooltip shows it: whole percentages of the announced
// total, at most 100, and a new text only when the percentage changes.
class DownloadTooltips {
 public:
  // The tooltip to show after a piece of `length` bytes, or none when it stays as it is.
  [[nodiscard]] std::optional<std::string> piece(std::size_t length, std::optional<std::uint64_t> total);

 private:
  std::uint64_t received_ = 0;
  std::optional<std::uint64_t> last_percent_;
};

// Downloads and verifies the update's package, keeps it as the waiting update, changes the
// tray's update item, and asks for a restart (when the user asked for the download or the
// main window is visible) or holds the question back until the window is shown. Failures are
// logged, and reported in a dialog when the download is interactive.
void download_update(const App& app, updater::Update update, bool interactive);

// Asks whether to restart now and install the waiting update; "Later" leaves it waiting.
void prompt_restart(const App& app, const std::string& version);

// Installs the update waiting in Updates.pending, if any. A successful installation ends the
// process; a failed one returns after it has been logged and Quitting cleared.
void install_pending_update(const App& app, bool restart);

// The installer kind of the running copy, as the updater service holds it (from the build's
// setting, at start). The quit command and the update checks read it only here.
[[nodiscard]] updater::BundleType bundle_type(const App& app);

// Tells the user that an installation started with "Restart now" failed.
void report_install_failure(const App& app, const std::string& version);

// Sets the tray tooltip, waiting for the user-interface thread; failures are ignored.
void set_tray_tooltip(const App& app, std::string_view text);
// Sets the text of the tray's update item, waiting for the user-interface thread; failures are
// ignored.
void set_update_menu_text(const App& app, std::string_view text);
// Whether the main window is visible; no window, or a window that cannot answer, is not.
[[nodiscard]] bool main_window_visible(const App& app);

}  // namespace murvane_desktop::updates
