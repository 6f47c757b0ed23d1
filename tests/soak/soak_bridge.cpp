/*
 * Sends numbered JSON requests from many threads over one program's input and hands each answer
 * back to the thread that asked. A caller registers its id in the pending map, sends, and sleeps;
 * a single reader thread parses the output lines, fills the matching entry and wakes the callers.
 * One mutex guards the map, counters, latencies and faults. The program's output must end before
 * finish() can return, and report() is complete only after that.
 */
#include "soak_bridge.h"

#include <algorithm>
#include <cstdio>

namespace kelmo::soak {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// The thread starts inside the initializer list and uses the mutex and maps at once, so reader_
// has to stay the last member declared.
Bridge::Bridge(testing::RunningProgram& program)
    : program_(program), reader_([this] { read_answers(); }) {}

Bridge::~Bridge() {
  if (reader_.joinable()) reader_.join();
}

void Bridge::fault(std::string text) {
  // Called with mutex_ held.
  if (faults_.size() < 50) faults_.push_back(std::move(text));
}

std::optional<Answer> Bridge::call(const std::string& cmd, const nlohmann::json& args,
                                   const std::vector<std::string>& expected_errors) {
  long id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Registered before sending, because the answer may arrive before this thread runs again and
    // would then match no open request.
    pending_[id];
    ++requests_;
  }
  const auto started = Clock::now();
  const nlohmann::json request{{"id", id}, {"cmd", cmd}, {"args", args}};
  if (!program_.send_line(request.dump())) {
    std::lock_guard lock(mutex_);
    fault("could not send " + cmd + ": the program's input is gone");
    pending_.erase(id);
    return std::nullopt;
  }
  std::unique_lock lock(mutex_);
  // The wait releases the mutex so the reader can store answers. The predicate matters because
  // every answer wakes all the waiting callers.
  const bool came = answered_.wait_for(lock, std::chrono::minutes(1),
                                       [&] { return pending_[id].answer.has_value(); });
  if (!came) {
    fault(cmd + " (request " + std::to_string(id) + ") was not answered within a minute");
    // An answer that arrives after this finds no entry and is recorded as a second fault.
    pending_.erase(id);
    return std::nullopt;
  }
  Answer answer = std::move(*pending_[id].answer);
  pending_.erase(id);
  latencies_ms_[cmd].push_back(
      std::chrono::duration<double, std::milli>(Clock::now() - started).count());
  if (!answer.ok) {
    const std::string text =
        answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
    const bool expected = std::any_of(expected_errors.begin(), expected_errors.end(),
                                      [&](const std::string& e) { return text.starts_with(e); });
    if (expected) {
      ++expected_errors_[cmd + ": " + text.substr(0, 80)];
    } else {
      fault(cmd + " answered the error: " + text + " (args " + args.dump().substr(0, 200) + ")");
    }
  }
  return answer;
}

void Bridge::read_answers() {
  while (auto line = program_.read_line()) {
    const auto value = nlohmann::json::parse(*line, nullptr, false);
    std::lock_guard lock(mutex_);
    if (value.is_discarded() || !value.is_object()) {
      fault("a line that is not a JSON object: " + line->substr(0, 200));
      continue;
    }
    if (value.contains("event")) {
      ++events_;
      continue;
    }
    const auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer()) {
      fault("an answer without a request id: " + line->substr(0, 200));
      continue;
    }
    auto it = pending_.find(id->get<long>());
    // The second test catches a duplicate that arrives before the caller has taken the first
    // answer; after that the entry is gone and the first test catches it.
    if (it == pending_.end() || it->second.answer) {
      fault("an answer to no open request (twice?): " + line->substr(0, 200));
      continue;
    }
    const bool ok = value.contains("ok");
    it->second.answer = Answer{ok, ok ? value["ok"] : value.value("err", nlohmann::json())};
    answered_.notify_all();
  }
}

void Bridge::finish() {
  // Joined before locking, since the reader needs the mutex for its remaining lines.
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  if (!pending_.empty()) fault(std::to_string(pending_.size()) + " requests left unanswered");
}

Report Bridge::report() const {
  std::lock_guard lock(mutex_);
  Report report;
  report.requests = requests_;
  report.events = events_;
  report.expected_errors = expected_errors_;
  report.faults = faults_;
  // Copied by value, so sorting leaves the recorded order alone in this const method.
  for (auto [cmd, values] : latencies_ms_) {
    std::sort(values.begin(), values.end());
    // The index is truncated: with 10 values p99 gives 0.99 * 9 = 8.91, so index 8, the ninth
    // smallest.
    auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
    char line[128];
    std::snprintf(line, sizeof line, "n %zu, p50 %.2f ms, p99 %.2f ms", values.size(), at(0.5),
                  at(0.99));
    report.latency_lines[cmd] = line;
  }
  return report;
}

}  // namespace kelmo::soak
