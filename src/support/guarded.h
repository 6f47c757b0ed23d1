// A value behind a mutex that remembers when a holder failed while holding it ("poisoned"),
// so that later users can act on a value that may be half-written.
#pragma once

#include <mutex>
#include <utility>

namespace kelmo {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  // Runs fn(value&) under the lock. When fn throws, the lock counts as poisoned from then on
  // and the exception goes on.
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    try {
      return std::forward<Fn>(fn)(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  // Tests only: mark the lock poisoned as a failed holder would.
  void poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kelmo
