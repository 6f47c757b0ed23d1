// Collects the program's log records while a test runs (installs itself as the only output).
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
  LogCapture() : lines_(std::make_shared<Lines>()) {
    std::vector<std::unique_ptr<log::Output>> outputs;
    outputs.push_back(std::make_unique<Sink>(lines_));
    log::Logger::instance().install(log::default_filter(), std::move(outputs));
  }
  ~LogCapture() { log::Logger::instance().reset(); }

  // Every record line, in order ("[date][time][target][LEVEL] message").
  std::vector<std::string> lines() const {
    std::lock_guard lock(lines_->mutex);
    return lines_->items;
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
  std::shared_ptr<Lines> lines_;
};

}  // namespace kelmo::testing
