#include "platform/headless/virtual_clock.h"

namespace murvane_desktop::headless {

Clock::TimePoint VirtualClock::now() const {
  std::lock_guard lock(mutex_);
  return TimePoint{} + elapsed_;
}

void VirtualClock::sleep_for(Duration duration) {
  std::unique_lock lock(mutex_);
  const Duration until = elapsed_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= until; });
  --sleepers_;
  changed_.notify_all();
}

void VirtualClock::advance(Duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
  changed_.notify_all();
}

bool VirtualClock::wait_for_sleepers(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

int VirtualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_;
}

}  // namespace murvane_desktop::headless
