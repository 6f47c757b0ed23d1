// The one-answer rule of the command bridge and the custom schemes: a sink that takes exactly
// one value. The first delivery goes through and later ones are dropped, so a caller that
// answers early (an error, a time-out) cannot be answered twice by the work it gave up on.
//
// Thread-safety: copies share one sink; any copy may deliver, from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace kelmo {

template <class T>
class ExactlyOnce {
 public:
  using Sink = std::function<void(T)>;

  ExactlyOnce() = default;  // delivers nowhere
  explicit ExactlyOnce(Sink sink) : shared_(std::make_shared<Shared>(std::move(sink))) {}

  void deliver(T value) const {
    if (!shared_ || shared_->done.exchange(true)) return;
    if (shared_->sink) shared_->sink(std::move(value));
  }
  bool delivered() const { return shared_ && shared_->done.load(); }

 private:
  struct Shared {
    explicit Shared(Sink s) : sink(std::move(s)) {}
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace kelmo
