// The clock every timed behaviour reads, so tests can replace it with a virtual one.
#pragma once

#include <chrono>

namespace murvane_desktop {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  // Monotonic time.
  [[nodiscard]] virtual TimePoint now() const = 0;
  // Blocks the calling thread for at least `duration` of this clock's time.
  virtual void sleep_for(Duration duration) = 0;
};

// The process-wide steady clock.
Clock& system_clock();

}  // namespace murvane_desktop
