// The soak's side of the headless bridge: the program as a child process, and the requests of
// many client threads matched to their answers by id.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kelmo::soak {

// The headless program, isolated in `home`, its worker cycling every second against `service`.
class Program {
 public:
  Program(const std::string& binary, const std::filesystem::path& home, const std::string& service);
  ~Program();
  pid_t pid() const { return pid_; }
  // Writes one request line; false once the program's input is gone.
  bool send_line(const std::string& line);
  // One line of the program's standard output; none at its end.
  std::optional<std::string> read_line();
  // Closes the program's input and waits for it to end (killing it after `timeout`): its exit
  // status, or -1 when it did not exit by itself.
  int finish(std::chrono::seconds timeout);
  // How many lines of the program's log (standard error) said "database is locked".
  std::size_t locked_lines() const { return locked_lines_.load(); }

 private:
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1;
  std::mutex write_mutex_;
  std::string read_buffer_;
  std::thread log_reader_;
  std::atomic<std::size_t> locked_lines_{0};
  int exit_status_ = -1;
  bool finished_ = false;
};

struct Report {
  std::size_t requests = 0;
  std::size_t events = 0;
  // "p50 … ms, p99 … ms, n …" by command kind
  std::map<std::string, std::string> latency_lines;
  std::map<std::string, std::size_t> expected_errors;
  std::vector<std::string> faults;
};

struct Answer {
  bool ok = false;
  nlohmann::json value;
};

class Bridge {
 public:
  explicit Bridge(Program& program);
  ~Bridge();
  // Sends one call and waits for its answer (none when it did not come within a minute, which
  // is recorded as a fault). `expected_errors` are error texts, or their beginnings, that this
  // call may answer without a fault.
  std::optional<Answer> call(const std::string& cmd, const nlohmann::json& args,
                             const std::vector<std::string>& expected_errors = {});
  // Waits for the answer reader to reach the end of the program's output.
  void finish();
  Report report() const;

 private:
  struct Pending {
    std::optional<Answer> answer;
  };
  void read_answers();
  void fault(std::string text);

  Program& program_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  long next_id_ = 1;
  std::map<long, Pending> pending_;
  std::map<std::string, std::vector<double>> latencies_ms_;
  std::map<std::string, std::size_t> expected_errors_;
  std::vector<std::string> faults_;
  std::size_t events_ = 0;
  std::size_t requests_ = 0;
  std::thread reader_;
};

}  // namespace kelmo::soak
