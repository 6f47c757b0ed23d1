// Collects the program's log records while a test runs: it installs capturing outputs, with
// the program's filter, in place of every other output until it ends.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace kelmo::testing {

class LogCapture {
 public:
  // `outputs` outputs, each keeping every record it is given (a test of the logger itself
  // checks that each output gets every record).
  explicit LogCapture(int outputs = 1) {
    std::vector<std::unique_ptr<log::Output>> installed;
    for (int i = 0; i < outputs; ++i) {
      lines_.push_back(std::make_shared<Lines>());
      installed.push_back(std::make_unique<Sink>(lines_.back()));
    }
    log::Logger::instance().install(log::default_filter(), std::move(installed));
  }
  ~LogCapture() { log::Logger::instance().reset(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record line the output got, in order ("[date][time][target][LEVEL] message\n").
  std::vector<std::string> lines(std::size_t output = 0) const {
    std::lock_guard lock(lines_.at(output)->mutex);
    return lines_.at(output)->items;
  }

  // Forgets the records so far.
  void clear() {
    for (const auto& lines : lines_) {
      std::lock_guard lock(lines->mutex);
      lines->items.clear();
    }
  }

  // The messages of the records that carry `target` and `level`, in order.
  std::vector<std::string> messages(std::string_view target, std::string_view level) const {
    const std::string tag = "[" + std::string(target) + "][" + std::string(level) + "] ";
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      auto at = line.find(tag);
      if (at == std::string::npos) continue;
      std::string message = line.substr(at + tag.size());
      if (!message.empty() && message.back() == '\n') message.pop_back();
      out.push_back(std::move(message));
    }
    return out;
  }

 private:
  struct Lines {
    std::mutex mutex;
    std::vector<std::string> items;
  };
  class Sink final : public log::Output {
   public:
    explicit Sink(std::shared_ptr<Lines> lines) : lines_(std::move(lines)) {}
    void write(std::string_view line) override {
      std::lock_guard lock(lines_->mutex);
      lines_->items.emplace_back(line);
    }

   private:
    std::shared_ptr<Lines> lines_;
  };
  std::vector<std::shared_ptr<Lines>> lines_;
};

}  // namespace kelmo::testing
