// A process-wide set-up that runs once, on whichever thread needs it first, unless the gate was
// closed before: a process about to end through exit() closes it, so that no set-up is still
// running, or starts later, while the exit handlers undo what a set-up did.
//
// Thread-safety: enter and close from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "support/result.h"

namespace kelmo {

template <class T>
class SetupGate {
 public:
  explicit SetupGate(std::string closed_text) : closed_text_(std::move(closed_text)) {}

  // Answers the result of the one set-up, running `set_up` when no caller has (the others wait
  // for it). A failure is kept like a success: the set-up is not tried again. Once the gate is
  // closed, a set-up that has not run fails with the closed text instead.
  template <class SetUp>
  Result<T> enter(SetUp&& set_up) {
    std::lock_guard lock(mutex_);
    if (!result_) {
      if (closed_) return fail(closed_text_);
      result_.emplace(std::forward<SetUp>(set_up)());
    }
    return *result_;
  }

  // Waits for a set-up in progress to end; no set-up runs from now on.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  bool closed_ = false;
  std::optional<Result<T>> result_;
  const std::string closed_text_;
};

}  // namespace kelmo
