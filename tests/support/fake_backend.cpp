/*
 * Stands in for the window system: events, window commands, dialogs, exit codes and restart
 * requests are written to a shared record under its mutex. The test reads the record through
 * accessors that lock the same mutex and return copies, so what it holds doesn't change under it.
 */
#include "support/fake_backend.h"

#include <variant>

namespace kelmo::testing {

std::vector<std::string> FakeBackend::Record::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> FakeBackend::Record::window_commands() const {
  std::lock_guard lock(mutex_);
  return window_commands_;
}

std::vector<shell::DialogRequest> FakeBackend::Record::dialogs() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

std::optional<int> FakeBackend::Record::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

int FakeBackend::Record::replacements_asked() const {
  std::lock_guard lock(mutex_);
  return replacements_asked_;
}

FakeBackend::FakeBackend() : FakeBackend(Options{}) {}

FakeBackend::FakeBackend(Options options)
    : options_(options), record_(std::make_shared<Record>()) {}

Result<int> FakeBackend::run(shell::AppHandle, std::function<Status()>) {
  std::lock_guard lock(record_->mutex_);
  // The code is read once, when run() is entered; an exit() after that changes the record but not
  // this result.
  return record_->exit_code_.value_or(0);
}

Status FakeBackend::deliver_event(std::string_view name, const nlohmann::ordered_json& payload) {
  // A refused event returns before the record is touched, so events() doesn't list it.
  if (options_.refuse_events) return fail("the webview is gone");
  std::lock_guard lock(record_->mutex_);
  record_->events_.push_back(std::string(name) + " " + payload.dump());
  return {};
}

void FakeBackend::exit(int code) {
  std::lock_guard lock(record_->mutex_);
  record_->exit_code_ = code;
}

Status FakeBackend::replace_process(const std::function<Status(int handover)>&) {
  std::lock_guard lock(record_->mutex_);
  // Counted before failing; the function passed in is not run.
  ++record_->replacements_asked_;
  return fail(std::string(kNotReplaced));
}

void FakeBackend::window_command(shell::Call call) {
  // Without windows the base class answers the call, and nothing is recorded.
  if (!options_.windows) return Backend::window_command(std::move(call));
  {
    // The lock ends with this block, before the call is answered: the answer can wake a test that
    // reads the record at once, and it should find the command there and the mutex free.
    std::lock_guard lock(record_->mutex_);
    const auto* arguments = std::get_if<shell::JsonArgs>(&call.payload);
    record_->window_commands_.push_back(call.name + " " +
                                        std::string(arguments ? arguments->text() : "<bytes>"));
  }
  call.responder.resolve("done");
}

void FakeBackend::show_dialog(shell::DialogRequest request, shell::Call call) {
  if (!options_.windows) return Backend::show_dialog(std::move(request), std::move(call));
  {
    std::lock_guard lock(record_->mutex_);
    record_->dialogs_.push_back(std::move(request));
  }
  call.responder.resolve(nullptr);
}

}  // namespace kelmo::testing
