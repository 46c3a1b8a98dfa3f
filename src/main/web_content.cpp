/*
 * Reacts to the end of the main window's content process by loading the start page again. A
 * sliding-window limit, kept in ContentRestarts, caps how often that happens.
 */
#include "main/web_content.h"

#include <string>

#include "core/log.h"
#include "main/states.h"
#include "platform/app.h"

namespace murvane_desktop {
namespace {

// Fallback text for a value outside the three enumerators.
const char* reason_text(ContentEnd reason) {
  switch (reason) {
    case ContentEnd::Crashed: return "it crashed or was killed";
    case ContentEnd::OutOfMemory: return "it ran out of memory";
    case ContentEnd::Ended: return "it was ended";
  }
  return "for no known reason";
}

}  // namespace

void on_content_ended(const App& app, const Window& window, ContentEnd reason) {
  const Clock::TimePoint now = app.clock().now();
  const std::string what = std::string("the web content process ended (") + reason_text(reason) + ")";
  {
    auto restarts = app.state<ContentRestarts>().lock();
    auto& times = restarts->times;
    while (!times.empty() && now - times.front() >= kContentRestartSpan) times.pop_front();
    if (times.size() >= static_cast<size_t>(kContentRestartLimit)) {
      log_line("web", what + " after " + std::to_string(times.size()) + " restarts within " +
                          std::to_string(kContentRestartSpan.count()) +
                          " s; it is not started again until Reconnect (Control+R)");
      // A refused restart records no time, so refusals don't extend the block.
      return;
    }
    times.push_back(now);
  }
  log_line("web", what + "; loading the start page again");
  (void)window.navigate(app.state<Shell>().address);
}

}  // namespace murvane_desktop
