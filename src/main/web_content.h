// The main web view's content process: when it ends, the window would keep the last
// picture of a page that no longer runs. The start page is loaded again instead (it probes
// the service and forwards to it, as Reconnect does), a few times a minute at most.
#pragma once

#include <chrono>
#include <deque>

#include "core/clock.h"
#include "platform/guarded.h"
#include "platform/window.h"

namespace murvane_desktop {

class App;

// At most this many restarts within any such stretch of time; a content process that ends
// more often than that is left ended until the user chooses Reconnect.
inline constexpr int kContentRestartLimit = 3;
inline constexpr std::chrono::seconds kContentRestartSpan{60};

struct ContentRestartTimes {
  std::deque<Clock::TimePoint> times;  // oldest first, none older than the span
};

// When the main web view's content process was started again, recently.
class ContentRestarts : public Guarded<ContentRestartTimes> {
 public:
  ContentRestarts() : Guarded("content restarts", ContentRestartTimes{}) {}
};

// The main window's content process ended: loads the start page again unless the limit is
// reached. Either way one line on standard error says what happened.
void on_content_ended(const App& app, const Window& window, ContentEnd reason);

}  // namespace murvane_desktop
