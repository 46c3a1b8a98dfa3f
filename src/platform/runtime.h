// The async runtime: tasks on worker threads, blocking jobs on a pool of their own.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

namespace murvane_desktop {

class ThreadPool;

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a task on a worker thread without waiting for it.
  void spawn(std::function<void()> task);

  // Runs a task to completion on the calling thread.
  template <class F>
  auto block_on(F&& task) -> std::invoke_result_t<F&> {
    return task();
  }

  // Runs a blocking job on a pool thread; the future gives its result, or holds the
  // failure when the job did not complete.
  template <class F>
  auto spawn_blocking(F&& job) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto packaged = std::make_shared<std::packaged_task<R()>>(std::forward<F>(job));
    auto future = packaged->get_future();
    run_blocking([packaged] { (*packaged)(); });
    return future;
  }

  // Waits until no task or blocking job is running or queued (for tests and shutdown).
  void wait_idle() const;

 private:
  void run_blocking(std::function<void()> job);
  std::shared_ptr<ThreadPool> workers_;
  std::shared_ptr<ThreadPool> blocking_;
};

}  // namespace murvane_desktop
