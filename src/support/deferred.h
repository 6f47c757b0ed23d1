// An answer that arrives later. An operation that waits on the async runtime's sockets and
// timers returns one instead of holding a runtime thread until its answer is known: the
// receiver starts it with the function that takes the answer.
#pragma once

#include <functional>
#include <utility>

#include "support/result.h"

namespace kelmo {

template <class T>
struct Deferred {
  // Called exactly once, from any thread; never called when the runtime shuts down first.
  using Completion = std::function<void(Result<T>)>;

  std::function<void(Completion)> start;

  // A deferred answer that is known already (a failure found before any waiting began).
  static Deferred ready(Result<T> result) {
    return Deferred{
        [result = std::move(result)](Completion done) mutable { done(std::move(result)); }};
  }
};

template <class T>
inline constexpr bool is_deferred_v = false;
template <class T>
inline constexpr bool is_deferred_v<Deferred<T>> = true;

}  // namespace kelmo
