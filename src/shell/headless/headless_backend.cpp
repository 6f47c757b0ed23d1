#include "shell/headless/headless_backend.h"

#include <atomic>
#include <mutex>
#include <string>

#include "shell/process.h"
#include "support/json_text.h"

namespace kelmo::shell::headless {

namespace {

using ojson = nlohmann::ordered_json;

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const ojson& value) { write_line(to_json_text(value)); }
  void write_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }
  // Ends the process once no line is half written. The reader thread holds standard input's
  // lock while it waits for a line, so nothing here may wait for that lock.
  [[noreturn]] void end_process(int code) {
    std::lock_guard lock(mutex_);
    std::fflush(out_);
    shell::end_process(code);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(std::FILE* in, std::FILE* out)
      : in_(in), writer_(std::make_shared<LineWriter>(out)) {}

  Result<int> run(AppHandle app, std::function<Status()> ready) override {
    if (auto status = ready(); !status) return std::unexpected(std::move(status.error()));
    std::string line;
    char buffer[65536];
    while (std::fgets(buffer, sizeof buffer, in_) != nullptr) {
      line += buffer;
      if (line.empty() || line.back() != '\n') continue;
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      serve(app, line);
      line.clear();
    }
    if (!line.empty()) serve(app, line);
    app.wait_for_calls();
    return 0;
  }

  Status deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override {
    ojson event;
    event["event"] = name;
    event["payload"] = payload;
    writer_->write(event);
    return {};
  }

  void exit(int code) override { writer_->end_process(code); }

 private:
  void serve(AppHandle& app, std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    ParsedLine parsed = parse_request_line(line);
    auto writer = writer_;
    if (!parsed.error.empty()) {
      writer->write_line(malformed_answer_text(parsed));
      return;
    }
    parsed.call.responder = Responder(
        [writer, id = parsed.id](Answer answer) { writer->write_line(answer_text(id, answer)); });
    app.dispatch(std::move(parsed.call));
  }

  std::FILE* in_;
  std::shared_ptr<LineWriter> writer_;
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::FILE* in, std::FILE* out) {
  return std::make_unique<HeadlessBackend>(in, out);
}

}  // namespace kelmo::shell::headless
