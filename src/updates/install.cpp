/*
 * Downloads an update, shows its progress in the tray, and installs it. download_update streams
 * the package through the updater with a callback that feeds DownloadTooltips, then stores the
 * bytes as PendingUpdate in the shared Updates record. It then renames the tray item and either
 * prompts for a restart or sets prompt_deferred. prompt_restart leads to install_pending_update,
 * which takes the pending update out under the lock and sets Quitting before installing. If the
 * install fails, it clears Quitting again and restores the menu text.
 */
#include "updates/install.h"

#include <limits>
#include <utility>

#include <murvane/settings.h>

#include "core/log.h"
#include "platform/app.h"
#include "platform/main_handles.h"
#include "updates/dialogs.h"
#include "updates/quitting.h"
#include "updates/state.h"

namespace murvane_desktop::updates {
namespace {

std::uint64_t whole_percent(std::uint64_t received, std::uint64_t total) {
  // A received count at or past the total always gives 100, even when the total is smaller than
  // announced.
  if (received >= total) return 100;
  // This branch is exact whenever the product cannot overflow. For example, 50 of 200 bytes gives
  // 5000 / 200 = 25.
  if (received <= std::numeric_limits<std::uint64_t>::max() / 100) return received * 100 / total;
  return received / (total / 100);  // only for totals beyond any real package
}

}  // namespace

std::string download_percent_tooltip(std::uint64_t percent) {
  return std::string(kTooltipDownloading) + ", " + std::to_string(percent) + "%";
}

std::string restart_item_text(std::string_view version) { return "Restart to update to " + std::string(version); }

std::optional<std::string> DownloadTooltips::piece(std::size_t length, std::optional<std::uint64_t> total) {
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - received_;
  // The running count saturates at the largest 64-bit value instead of wrapping around.
  received_ += length < room ? length : room;
  // Without a total, or with a total of zero, no percentage can be computed, and the tooltip stays
  // as the download started.
  if (!total || *total == 0) return std::nullopt;
  const std::uint64_t percent = whole_percent(received_, *total);
  // The first piece always produces a text because last_percent_ starts empty. After that, a new
  // text appears only when the whole percent changes. With a total of 1000 bytes, that happens
  // every 10 bytes.
  if (last_percent_ == percent) return std::nullopt;
  last_percent_ = percent;
  return download_percent_tooltip(percent);
}

void set_tray_tooltip(const App& app, std::string_view text) {
  auto tray = find_main_tray(app);
  if (!tray) return;
  (void)tray->set_tooltip(std::string(text));
}

void set_update_menu_text(const App& app, std::string_view text) {
  std::optional<MenuItem> item;
  {
    auto updates = app.state<Updates>().lock();
    // The item is copied out under the lock and changed after the lock is released.
    item = updates->check_item;
  }
  if (!item) return;
  (void)item->set_text(std::string(text));
}

bool main_window_visible(const App& app) {
  auto window = get_main_window(app);
  if (!window) return false;
  auto visible = window->is_visible();
  // A failed visibility query counts as not visible, the same as no window.
  return visible && *visible;
}

void download_update(const App& app, updater::Update update, bool interactive) {
  const std::string version = update.version;
  // The callback captures tooltips by reference. This holds only because the download call runs to
  // its end before this frame returns.
  DownloadTooltips tooltips;
  set_tray_tooltip(app, kTooltipDownloading);
  auto bytes = updater::download_update_package(
      update, [&](std::size_t length, std::optional<std::uint64_t> total) {
        if (auto text = tooltips.piece(length, total)) set_tray_tooltip(app, *text);
      });
  // The resting tooltip is restored after both success and failure.
  set_tray_tooltip(app, kTooltipAtRest);

  if (!bytes) {
    log_line("updates", "download failed: " + bytes.error().message);
    if (interactive) {
      message_dialog(app, "The update could not be downloaded",
                     "Nothing was changed. Murvane will try again later, or you can download the new version from " +
                         std::string(settings::service_host) + "/download.",
                     DialogKind::Warning);
    }
    return;
  }

  {
    auto updates = app.state<Updates>().lock();
    // The package replaces any earlier pending update, so only the latest download waits.
    updates->pending = PendingUpdate{std::move(update), std::move(*bytes)};
  }
  set_update_menu_text(app, restart_item_text(version));
  // The user is asked when they started the download or can see the window. Otherwise
  // prompt_deferred holds the question until the window is shown.
  if (interactive || main_window_visible(app)) {
    prompt_restart(app, version);
  } else {
    app.state<Updates>().lock()->prompt_deferred = true;
  }
}

void prompt_restart(const App& app, const std::string& version) {
  const bool now = ask_dialog(app, "Murvane " + version + " is ready",
                              "Restart Murvane to finish updating. It takes a few seconds, and your conversations are "
                              "kept.\n\nChoose Later and the update is installed the next time you quit Murvane.",
                              "Restart now", "Later");
  // Choosing Later leaves the pending update in place for the quit path.
  if (now) install_pending_update(app, /*restart=*/true);
}

void install_pending_update(const App& app, bool restart) {
  std::optional<PendingUpdate> pending;
  {
    auto updates = app.state<Updates>().lock();
    // Taking the update out under the lock means a second caller finds none and returns at once.
    pending = std::exchange(updates->pending, std::nullopt);
  }
  if (!pending) return;

  auto& quitting = app.state<Quitting>().flag;
  // Quitting is set before installing, so a close of the main window during the install is not
  // turned into hiding it.
  quitting.store(true);
  const std::string version = pending->update.version;
  // The restart choice travels with the update into the install call.
  pending->update.restart_after_install = restart;
  auto installed = updater::install_update_package(pending->update, pending->bytes);
  if (installed) {
    // Only where installing does not end the process by itself.
    if (restart) app.restart();
    return;
  }

  log_line("updates", "install failed: " + installed.error().message);
  pending.reset();  // nothing waits any more: a later check starts afresh
  // Clearing Quitting and restoring the check item put the app back to its state before the
  // install began.
  quitting.store(false);
  set_update_menu_text(app, kCheckItemText);
  if (restart) {
    // The failure dialog runs from a separate task that holds its own copies of app and version.
    // It is shown only after a Restart now; an install started on quit (restart false) is only
    // logged.
    app.spawn_task([app, version] { report_install_failure(app, version); });
  }
}

updater::BundleType bundle_type(const App& app) { return app.state<updater::Updater>().options.bundle; }

void report_install_failure(const App& app, const std::string& version) {
  message_dialog(app, "The update could not be installed",
                 "Murvane " + version +
                     " was downloaded but could not be installed. Your current version still works; you can install "
                     "the new one from " +
                     std::string(settings::service_host) + "/download.",
                 DialogKind::Warning);
}

}  // namespace murvane_desktop::updates
