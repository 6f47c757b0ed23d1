// The one backend of the tests: it runs no event loop and records what reaches it (events,
// window commands, dialogs, the exit code), so a test sees what the program asked of its
// windows. Its run() ends at once with the exit code asked for before it, else 0. It never
// replaces the process: a restart fails with the text FakeBackend::kNotReplaced. The program
// calls a backend from any thread; so may the test's reads.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace kelmo::testing {

class FakeBackend final : public shell::Backend {
 public:
  struct Options {
    // Events fail to reach the webview, as when it is gone.
    bool refuse_events = false;
    // Window commands answer "done" and dialogs answer null, as a window would; without
    // windows both answer that the command is not supported, as the headless bridge does.
    bool windows = false;
  };

  // What reached the backend. Shared, so the test keeps it once the builder owns the backend.
  class Record {
   public:
    std::vector<std::string> events() const;           // "name payload-JSON", in order
    std::vector<std::string> window_commands() const;  // "name args-text" as received, in order
    std::vector<shell::DialogRequest> dialogs() const;
    std::optional<int> exit_code() const;
    int replacements_asked() const;  // how often a restart came as far as replacing the process

   private:
    friend class FakeBackend;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<std::string> window_commands_;
    std::vector<shell::DialogRequest> dialogs_;
    std::optional<int> exit_code_;
    int replacements_asked_ = 0;
  };

  static constexpr std::string_view kNotReplaced = "the fake backend replaces no process";

  FakeBackend();
  explicit FakeBackend(Options options);

  std::shared_ptr<const Record> record() const { return record_; }

  Result<int> run(shell::AppHandle app, std::function<Status()> ready) override;
  Status deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override;
  void exit(int code) override;
  Status replace_process(const std::function<Status(int handover)>& replace) override;
  void window_command(shell::Call call) override;
  void show_dialog(shell::DialogRequest request, shell::Call call) override;

 private:
  Options options_;
  std::shared_ptr<Record> record_;
};

}  // namespace kelmo::testing
