#include "shell/call.h"

namespace kelmo::shell {

Responder::Responder(Sink sink) : shared_(std::make_shared<Shared>()) {
  shared_->sink = std::move(sink);
}

void Responder::answer(Answer answer) const {
  if (!shared_) return;
  if (shared_->done.exchange(true)) return;
  if (shared_->sink) shared_->sink(std::move(answer));
}

bool Responder::answered() const { return shared_ && shared_->done.load(); }

}  // namespace kelmo::shell
