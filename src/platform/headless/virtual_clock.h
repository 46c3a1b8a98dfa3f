// A clock that only moves when a test moves it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <list>
#include <map>
#include <mutex>

#include "core/clock.h"

namespace murvane_desktop::headless {

// A sleeper is known by the length of its sleep, which names what it waits for: the
// sign-in listener's 80 ms between two accept attempts, the update thread's 20 s before its
// first check and six hours between two checks. A test waits for the sleeper it means,
// never for "any" thread that happens to sleep on the clock.
class VirtualClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override;
  // Blocks until the clock has been advanced past now() + duration.
  void sleep_for(Duration duration) override;

  void advance(Duration duration);

  // Waits (in real time, at most `limit`) until a thread sleeps for `length` and the clock
  // has not yet reached the end of that sleep.
  bool wait_for_sleeper(Duration length, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for a thread that sleeps for one of `lengths` (a thread whose sleeps differ).
  bool wait_for_sleeper(std::initializer_list<Duration> lengths,
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The threads that sleep for `length` and are not yet due.
  [[nodiscard]] int sleepers(Duration length) const;
  // The sleeps of `length` begun since the clock was made.
  [[nodiscard]] int sleeps_begun(Duration length) const;

 private:
  struct Sleeper {
    Duration length;
    Duration until;  // the elapsed time at which it wakes
  };
  [[nodiscard]] int sleepers_locked(Duration length) const;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Duration elapsed_{};
  std::list<Sleeper> sleepers_;
  std::map<Duration, int> begun_;
};

}  // namespace murvane_desktop::headless
