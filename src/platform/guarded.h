// A value behind one mutex. A holder that leaves by an exception while it holds the lock
// poisons it; every later attempt to take the lock is then a fault named after the state.
#pragma once

#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

#include "core/log.h"

namespace murvane_desktop {

template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(Lock&&) = delete;
    Lock& operator=(Lock&&) = delete;
    ~Lock() {
      if (std::uncaught_exceptions() > exceptions_) owner_.poisoned_ = true;
    }
    T& operator*() { return owner_.value_; }
    T* operator->() { return &owner_.value_; }

   private:
    friend class Guarded;
    explicit Lock(Guarded& owner)
        : owner_(owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {
      if (owner_.poisoned_) fatal(owner_.fault_text_);
    }
    Guarded& owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Guarded(std::string_view fault_text, T value)
      : fault_text_(fault_text), value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Takes the lock; a poisoned lock ends the process with the state's fault text.
  [[nodiscard]] Lock lock() { return Lock(*this); }

 private:
  std::string_view fault_text_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace murvane_desktop
