// A clock that only moves when a test moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"

namespace murvane_desktop::headless {

class VirtualClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override;
  // Blocks until the clock has been advanced past now() + duration.
  void sleep_for(Duration duration) override;

  void advance(Duration duration);
  // Waits (in real time, at most `limit`) until at least `count` threads sleep on the clock.
  bool wait_for_sleepers(int count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  [[nodiscard]] int sleepers() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Duration elapsed_{};
  int sleepers_ = 0;
};

}  // namespace murvane_desktop::headless
