#include "platform/runtime.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.h"

namespace murvane_desktop {

// Threads are started as work arrives and no idle thread is free; idle threads end after
// a while. Threads are detached and share the pool's state, so the pool may go away first.
class ThreadPool : public std::enable_shared_from_this<ThreadPool> {
 public:
  void run(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    ++busy_;
    // Every queued job needs a thread of its own: a job may block until another one ends.
    if (queue_.size() <= static_cast<size_t>(idle_)) {
      wake_.notify_one();
      return;
    }
    lock.unlock();
    try {
      std::thread([self = shared_from_this()] { self->work(); }).detach();
    } catch (const std::system_error& e) {
      fatal(std::string("failed to start a runtime thread: ") + e.what());
    }
  }

  void wait_idle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return busy_ == 0; });
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      if (queue_.empty()) {
        ++idle_;
        bool woke = wake_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke) return;
      }
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      job = nullptr;
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<std::function<void()>> queue_;
  int idle_ = 0;
  int busy_ = 0;
};

Runtime::Runtime()
    : workers_(std::make_shared<ThreadPool>()), blocking_(std::make_shared<ThreadPool>()) {}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { workers_->run(std::move(task)); }

void Runtime::run_blocking(std::function<void()> job) { blocking_->run(std::move(job)); }

void Runtime::wait_idle() const {
  // A task may start a blocking job and the other way round: wait until both stay idle.
  workers_->wait_idle();
  blocking_->wait_idle();
  workers_->wait_idle();
}

}  // namespace murvane_desktop
