/*
 * Runs one update check at a time and turns its result into dialogs, a download or a restart
 * prompt. check_for_updates first looks for an already downloaded update in the shared Updates
 * record and only asks for a restart if one is found. Otherwise it claims the record's checking
 * flag, runs run_full_check and clears the flag afterwards. run_full_check builds an updater,
 * fetches the update, and picks an offer through decide_offer_mode from the declined version, the
 * installer kind and the saved preference. Background checks keep prompts back while the main
 * window is hidden, and update_check_loop runs those checks on a timer through the runtime.
 */
#include "updates/checks.h"

#include <memory>
#include <utility>

#include <murvane/settings.h>

#include "config/app_context.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/app.h"
#include "updater/updater.h"
#include "updates/dialogs.h"
#include "updates/install.h"
#include "updates/preference.h"
#include "updates/state.h"

namespace murvane_desktop::updates {
namespace {

std::string current_version_text(const App& app) {
  // The running version comes from the app context's package info; it is used only in the dialog
  // texts.
  return app.context<std::shared_ptr<const config::AppContext>>()->package_info.version.to_string();
}

// A fresh updater from the one the updater service built at start.
Result<updater::Updater> build_updater(const App& app) {
  const auto& service = app.state<updater::Updater>();
  // The service's settings, version, name and options are passed to a new updater on every check,
  // so each check starts from the values captured at start.
  return updater::build_updater(service.settings, service.current_version, service.app_name, service.options);
}

void report_check_failure(const App& app, bool manual, const std::string& error) {
  log_line("updates", "check failed: " + error);
  // A background failure is only logged; only a manual check shows the warning dialog.
  if (!manual) return;
  message_dialog(app, "Could not check for updates",
                 "Murvane could not reach " + std::string(settings::service_host) +
                     ". Check your internet connection and try again.",
                 DialogKind::Warning);
}

// Steps from the manifest to the offer; runs while Updates.checking is held by this check.
void run_full_check(const App& app, bool manual) {
  const std::string current = current_version_text(app);
  auto built = build_updater(app);
  // Returning the void call keeps the error path to one line; the same pattern ends the next
  // failure too.
  if (!built) return report_check_failure(app, manual, built.error().message);

  // The result has three outcomes: an error, an empty value meaning no newer version, or the
  // update itself.
  auto checked = updater::check_update(*built);
  if (!checked) return report_check_failure(app, manual, checked.error().message);
  if (!*checked) {
    if (manual) {
      message_dialog(app, "Murvane is up to date", "You have the latest version, " + current + ".",
                     DialogKind::Info);
    }
    return;
  }

  // The update is moved out because it is later handed whole to download_update; its version is
  // copied first for the dialogs and the declined record.
  updater::Update update = std::move(**checked);
  const std::string offered = update.version;
  bool is_new = false;
  {
    auto updates = app.state<Updates>().lock();
    // The update counts as new unless it matches the declined version exactly. For example, after
    // the user declined "1.4.0", an offer of "1.4.0" gives false, and a background check then ends
    // in Skip.
    is_new = !updates->declined_version || *updates->declined_version != offered;
  }
  const OfferMode mode =
      decide_offer_mode(is_new, manual, built->options.bundle, read_auto_update_preference(app));

  // Only the two modes that ask the user are held back. Automatic still downloads while the window
  // is hidden, and Skip falls through to do nothing.
  if (!manual && (mode == OfferMode::DownloadPage || mode == OfferMode::Ask) && !main_window_visible(app)) {
    // Asked again when the window is next shown; not declined.
    defer_update_prompt(app);
    return;
  }

  // The notes section is built once and appended to whichever question is shown.
  const std::string notes = release_notes_section(update.notes);
  const std::string title = "Murvane " + offered + " is available";
  switch (mode) {
    case OfferMode::Skip:
      break;
    case OfferMode::DownloadPage:
      if (ask_dialog(app, title,
                     "You have " + current +
                         ". This copy of Murvane was not installed with the installer, so it cannot replace itself "
                         "\u2014 download the new version from " +
                         std::string(settings::service_host) + "." + notes,
                     "Open download page", "Not now")) {
        (void)app.open_in_browser(download_page_address());
      } else {
        // Declining records the version, so later background checks skip it until a different
        // version is offered.
        remember_declined_version(app, offered);
      }
      break;
    case OfferMode::Ask:
      if (ask_dialog(app, title, "You have " + current + ". Download and install the update now?" + notes, "Update",
                     "Not now")) {
        download_update(app, std::move(update), /*interactive=*/true);
      } else {
        remember_declined_version(app, offered);
      }
      break;
    case OfferMode::Automatic:
      // An automatic download is interactive only for a manual check, so a background download
      // reports failures only in the log and may hold its restart prompt back.
      download_update(app, std::move(update), /*interactive=*/manual);
      break;
  }
}

}  // namespace

OfferMode decide_offer_mode(bool is_new, bool manual, updater::BundleType bundle, bool automatic_preference) {
  // The declined test comes first, so a background check skips a declined version even for a copy
  // without an installer. A manual check never returns Skip.
  if (!is_new && !manual) return OfferMode::Skip;
  // Without an installer the copy is always sent to the download page, whatever the preference
  // says.
  if (bundle == updater::BundleType::None) return OfferMode::DownloadPage;
  return automatic_preference ? OfferMode::Automatic : OfferMode::Ask;
}

std::string release_notes_section(const std::optional<std::string>& notes) {
  if (!notes) return {};
  const std::string_view trimmed = trim_white_space(*notes);
  if (trimmed.empty()) return {};
  std::size_t end = 0;
  // The limit counts code points, not bytes, so a multi-byte character is never split. With 401
  // code points, end stops after the 400th, and the ellipsis is added because text remains.
  for (std::size_t count = 0; end < trimmed.size() && count < kReleaseNotesLimit; ++count) {
    end += next_code_point(trimmed.substr(end)).length;
  }
  std::string text(trimmed.substr(0, end));
  if (end < trimmed.size()) text += "\u2026";
  return "\n\nWhat's new:\n" + text;
}

std::string download_page_address() { return "https://" + std::string(settings::service_host) + "/download"; }

void check_for_updates(const App& app, bool manual) {
  // A downloaded update waits: ask for the restart instead of fetching the manifest.
  std::optional<std::string> waiting;
  {
    auto updates = app.state<Updates>().lock();
    // Only the version is copied out under the lock, so no dialog is shown while the record is
    // locked.
    if (updates->pending) waiting = updates->pending->update.version;
  }
  if (waiting) {
    // A manual check always asks; a background check asks only when the window is visible, and
    // otherwise sets prompt_deferred so the question waits for the window.
    if (manual || main_window_visible(app)) {
      prompt_restart(app, *waiting);
    } else {
      app.state<Updates>().lock()->prompt_deferred = true;
    }
    return;
  }

  bool already_checking = false;
  {
    auto updates = app.state<Updates>().lock();
    // Setting the flag and reading its old value happen under one lock, so of two concurrent
    // callers only one sees false and runs the check.
    already_checking = std::exchange(updates->checking, true);
  }
  if (already_checking) {
    if (manual) {
      message_dialog(app, "Checking for updates", "Murvane is already checking. It will say when it is done.",
                     DialogKind::Info);
    }
    return;
  }

  // Every dialog and download the check starts runs inside this call, so the flag stays set until
  // all of them have ended.
  run_full_check(app, manual);

  app.state<Updates>().lock()->checking = false;
}

void update_check_loop(const App& app) {
  Clock& clock = app.clock();
  clock.sleep_for(kFirstCheckDelay);
  while (true) {
    // block_on waits for the whole check, so checks from this loop never overlap, and each sleep
    // starts only after the previous check has finished.
    app.runtime().block_on([&app] { check_for_updates(app, /*manual=*/false); });
    clock.sleep_for(kCheckInterval);
  }
}

// Of the three tasks, only the menu task passes manual=true; the other two run as background
// checks.
void deferred_check_task(const App& app) { check_for_updates(app, /*manual=*/false); }
void manual_check_task(const App& app) { check_for_updates(app, /*manual=*/true); }
void auto_enabled_check_task(const App& app) { check_for_updates(app, /*manual=*/false); }

}  // namespace murvane_desktop::updates
