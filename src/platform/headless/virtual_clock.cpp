/*
 * Keeps a virtual time that moves only when `advance` is called: `now` is the clock's epoch plus
 * `elapsed_`. `sleep_for` blocks its caller until the virtual time reaches the caller's deadline.
 * Tests use `wait_for_sleeper` to learn that a thread sleeps before they advance the clock. All
 * state sits under `mutex_`, and every change notifies `changed_`.
 */
#include "platform/headless/virtual_clock.h"

#include <algorithm>

namespace murvane_desktop::headless {

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + elapsed_;
}

void VirtualClock::sleep_for(Duration duration) {
  std::unique_lock lock(mutex_);
  // The deadline is taken in virtual time: at 5s elapsed, a 2s sleep ends once the time reaches
  // 7s, and a zero sleep returns at once.
  const Duration until = elapsed_ + duration;
  auto self = sleepers_.insert(sleepers_.end(), Sleeper{duration, until});
  // `begun_` counts each sleep started for each length and never goes down.
  ++begun_[duration];
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= until; });
  sleepers_.erase(self);
  changed_.notify_all();
}

void VirtualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
  changed_.notify_all();
}

int VirtualClock::sleepers_locked(Duration length) const {
  // Counts only the sleepers whose deadline is still ahead, so a sleeper already released by
  // `advance` but not yet awake is left out; the caller holds `mutex_`.
  return static_cast<int>(std::ranges::count_if(
      sleepers_, [&](const Sleeper& s) { return s.length == length && s.until > elapsed_; }));
}

bool VirtualClock::wait_for_sleeper(Duration length, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The limit is in real time, and false means no sleeper of that length showed up within it.
  return changed_.wait_for(lock, limit, [&] { return sleepers_locked(length) > 0; });
}

bool VirtualClock::wait_for_sleeper(std::initializer_list<Duration> lengths, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return std::ranges::any_of(lengths, [&](Duration length) { return sleepers_locked(length) > 0; });
  });
}

int VirtualClock::sleepers(Duration length) const {
  std::lock_guard lock(mutex_);
  return sleepers_locked(length);
}

int VirtualClock::sleeps_begun(Duration length) const {
  std::lock_guard lock(mutex_);
  auto found = begun_.find(length);
  // A length that was never slept gives zero.
  return found == begun_.end() ? 0 : found->second;
}

}  // namespace murvane_desktop::headless
