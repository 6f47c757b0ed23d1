#include "soak_bridge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace kelmo::soak {

namespace {

using Clock = std::chrono::steady_clock;

void set_variable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace

Program::Program(const std::string& binary, const std::filesystem::path& home,
                 const std::string& service) {
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    set_variable("HOME", home.string());
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_STATE_HOME");
    set_variable("KELMO_SKIP_UPDATE_CHECK", "1");
    set_variable("VITE_API_URL", service);
    set_variable("KELMO_TEST_SYNC_INTERVAL_MS", "1000");
    ::execl(binary.c_str(), binary.c_str(), "--headless", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_fd_ = in[1];
  out_fd_ = out[0];
  const int err_fd = err[0];
  log_reader_ = std::thread([this, err_fd] {
    std::string buffer;
    char chunk[65536];
    ssize_t got = 0;
    while ((got = ::read(err_fd, chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR)) {
      if (got < 0) continue;
      buffer.append(chunk, static_cast<std::size_t>(got));
      std::size_t end = 0;
      while ((end = buffer.find('\n')) != std::string::npos) {
        if (std::string_view(buffer).substr(0, end).find("database is locked") !=
            std::string_view::npos) {
          ++locked_lines_;
        }
        buffer.erase(0, end + 1);
      }
    }
    ::close(err_fd);
  });
}

Program::~Program() {
  if (!finished_) finish(std::chrono::seconds(5));
  if (log_reader_.joinable()) log_reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

bool Program::send_line(const std::string& line) {
  std::lock_guard lock(write_mutex_);
  if (in_fd_ < 0) return false;
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t put = ::write(in_fd_, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

std::optional<std::string> Program::read_line() {
  while (true) {
    if (const auto end = read_buffer_.find('\n'); end != std::string::npos) {
      std::string line = read_buffer_.substr(0, end);
      read_buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[65536];
    const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    read_buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

int Program::finish(std::chrono::seconds timeout) {
  if (finished_) return exit_status_;
  {
    std::lock_guard lock(write_mutex_);
    if (in_fd_ >= 0) ::close(in_fd_);
    in_fd_ = -1;
  }
  const auto deadline = Clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  finished_ = true;
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exit_status_;
}

Bridge::Bridge(Program& program) : program_(program), reader_([this] { read_answers(); }) {}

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
    pending_[id];
    ++requests_;
  }
  const auto started = Clock::now();
  const nlohmann::json request{{"id", id}, {"cmd", cmd}, {"args", args}};
  if (!program_.send_line(request.dump() + "\n")) {
    std::lock_guard lock(mutex_);
    fault("could not send " + cmd + ": the program's input is gone");
    pending_.erase(id);
    return std::nullopt;
  }
  std::unique_lock lock(mutex_);
  const bool came = answered_.wait_for(lock, std::chrono::minutes(1),
                                       [&] { return pending_[id].answer.has_value(); });
  if (!came) {
    fault(cmd + " (request " + std::to_string(id) + ") was not answered within a minute");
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
  for (auto [cmd, values] : latencies_ms_) {
    std::sort(values.begin(), values.end());
    auto at = [&](double q) { return values[static_cast<std::size_t>(q * (values.size() - 1))]; };
    char line[128];
    std::snprintf(line, sizeof line, "n %zu, p50 %.2f ms, p99 %.2f ms", values.size(), at(0.5),
                  at(0.99));
    report.latency_lines[cmd] = line;
  }
  return report;
}

}  // namespace kelmo::soak
