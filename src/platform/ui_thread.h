// The user-interface thread: posting work to it, and calls that wait for its answer.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "core/result.h"

namespace murvane_desktop {

class UiThread {
 public:
  virtual ~UiThread() = default;
  // Queues `fn` to run on the user-interface thread. False when the loop can no longer run
  // it; `fn` is then dropped without running.
  virtual bool post(std::function<void()> fn) = 0;
  [[nodiscard]] virtual bool is_main_thread() const = 0;
};

inline constexpr const char* kNotDelivered = "the request could not be delivered to the user-interface thread";

// Runs `fn` on the user-interface thread and hands back its result: at once when called
// there, else posted there while the caller waits. `fn` returns Result<T> or Status.
template <class F>
auto call_on_ui(UiThread& ui, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  if (ui.is_main_thread()) return fn();

  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<R> value;
  };
  // Fills the slot with the answer, or with "not delivered" when the queued work is
  // dropped without running.
  struct Job {
    Job(std::shared_ptr<Slot> s, F&& f) : slot(std::move(s)), work(std::forward<F>(f)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    ~Job() {
      if (!ran) finish(R(fail(kNotDelivered)));
    }
    void finish(R value) {
      std::lock_guard lock(slot->mutex);
      slot->value.emplace(std::move(value));
      slot->ready.notify_all();
    }
    std::shared_ptr<Slot> slot;
    std::decay_t<F> work;
    bool ran = false;
  };

  auto slot = std::make_shared<Slot>();
  auto job = std::make_shared<Job>(slot, std::forward<F>(fn));
  if (!ui.post([job] {
        job->ran = true;
        job->finish(job->work());
      })) {
    return R(fail(kNotDelivered));
  }
  job.reset();
  std::unique_lock lock(slot->mutex);
  slot->ready.wait(lock, [&] { return slot->value.has_value(); });
  return std::move(*slot->value);
}

// The same for handles (windows, tray icons, menu items) that must not keep the desktop
// alive: once it is gone, the request is not delivered.
template <class F>
auto call_on_ui(const std::weak_ptr<UiThread>& ui, F&& fn) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  auto alive = ui.lock();
  if (!alive) return R(fail(kNotDelivered));
  return call_on_ui(*alive, std::forward<F>(fn));
}

}  // namespace murvane_desktop
