// A value behind a mutex that remembers when a holder failed while holding it ("poisoned"),
// so that later users can act on a value that may be half-written.
#pragma once

#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kelmo {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs fn(value&) under the lock. When fn throws, the lock counts as poisoned from then on
  // and the exception goes on.
  template <class Fn>
  decltype(auto) with_lock(Fn&& fn) {
    std::lock_guard lock(mutex_);
    return run(fn);
  }

  // Runs fn(value&) under the lock unless the lock is poisoned, checked under the same lock.
  // Answers fn's result, or none when poisoned (fn did not run); for a void fn, whether it ran.
  // This is the reaction every user of a poisoned state wants: leave the value alone and fall
  // back to its own default.
  template <class Fn>
  auto try_with_lock(Fn&& fn) {
    using R = std::invoke_result_t<Fn&, T&>;
    std::lock_guard lock(mutex_);
    if constexpr (std::is_void_v<R>) {
      if (poisoned_) return false;
      run(fn);
      return true;
    } else {
      if (poisoned_) return std::optional<R>();
      return std::optional<R>(run(fn));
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
  // Lock held by the caller.
  template <class Fn>
  decltype(auto) run(Fn& fn) {
    try {
      return fn(value_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

}  // namespace kelmo
