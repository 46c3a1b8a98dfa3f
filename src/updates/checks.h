// Update checks: when they run (the update thread and three tasks) and the one check
// procedure with its offers and prompts.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "updater/bundle_type.h"

namespace murvane_desktop {
class App;
}

namespace murvane_desktop::updates {

inline constexpr std::chrono::seconds kFirstCheckDelay{20};
inline constexpr std::chrono::seconds kCheckInterval{6 * 60 * 60};
// Release notes longer than this many characters are cut and end in "…".
inline constexpr std::size_t kReleaseNotesLimit = 400;

// How an available update is offered.
enum class OfferMode {
  Skip,          // nothing is shown
  DownloadPage,  // this copy cannot replace itself: offer the download page
  Ask,           // ask whether to download and install now
  Automatic,     // download without asking
};

// `is_new`: the offered version is not the one the user declined.
[[nodiscard]] OfferMode decide_offer_mode(bool is_new, bool manual, updater::BundleType bundle,
                                          bool automatic_preference);

// "\n\nWhat's new:\n" and the notes trimmed of white space, cut to 400 characters (with "…"
// when cut); empty without notes or with notes made only of white space.
[[nodiscard]] std::string release_notes_section(const std::optional<std::string>& notes);

// "https://" + the service's bare domain + "/download".
[[nodiscard]] std::string download_page_address();

// One check; `manual` for "Check for updates…". Every failure is handled inside. Returns when
// everything it started (dialogs, download, restart prompt) has ended.
void check_for_updates(const App& app, bool manual);

// The update thread's loop: a first check after 20 seconds, then one six hours after each
// check has ended. Never returns.
[[noreturn]] void update_check_loop(const App& app);
// A check started because the window was shown after a prompt had been held back.
void deferred_check_task(const App& app);
// "Check for updates…" from a menu.
void manual_check_task(const App& app);
// A check started because automatic installation was turned on.
void auto_enabled_check_task(const App& app);

}  // namespace murvane_desktop::updates
