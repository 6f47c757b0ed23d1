// The soak's side of the headless bridge: the requests of many client threads to the running
// program (support/program, a line at a time) matched to their answers by id.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/program.h"

namespace kelmo::soak {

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
  explicit Bridge(testing::RunningProgram& program);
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

  testing::RunningProgram& program_;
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
