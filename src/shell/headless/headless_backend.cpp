#include "shell/headless/headless_backend.h"

#include <atomic>
#include <mutex>
#include <string>

#include "shell/stop.h"
#include "support/base64.h"
#include "support/json_text.h"

namespace kelmo::shell::headless {

namespace {

using ojson = nlohmann::ordered_json;

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const ojson& value) {
    std::string line = to_json_text(value);
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(std::FILE* in, std::FILE* out) : in_(in), writer_(std::make_shared<LineWriter>(out)) {}

  int run(AppHandle app, std::function<Status()> ready) override {
    if (auto status = ready(); !status) stop(fmt::format("Failed to setup app: {}", status.error()));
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

  void exit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }

 private:
  void serve(AppHandle& app, std::string_view line) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    ParsedLine parsed = parse_request_line(line);
    auto writer = writer_;
    if (!parsed.error.empty()) {
      ojson answer;
      answer["id"] = parsed.id;
      answer["err"] = parsed.error;
      writer->write(answer);
      return;
    }
    parsed.call.responder = Responder([writer, id = parsed.id](Answer a) {
      ojson answer;
      answer["id"] = id;
      answer[a.ok ? "ok" : "err"] = std::move(a.value);
      writer->write(answer);
    });
    app.dispatch(std::move(parsed.call));
  }

  std::FILE* in_;
  std::shared_ptr<LineWriter> writer_;
};

}  // namespace

ParsedLine parse_request_line(std::string_view line) {
  ParsedLine parsed;
  parsed.id = nullptr;
  auto request = nlohmann::ordered_json::parse(line, nullptr, false);
  if (request.is_discarded()) {
    parsed.error = "malformed request: the line is not valid JSON";
    return parsed;
  }
  if (!request.is_object()) {
    parsed.error = "malformed request: expected a JSON object";
    return parsed;
  }
  if (auto id = request.find("id"); id != request.end()) parsed.id = *id;
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) {
    parsed.error = "malformed request: \"cmd\" must be a string";
    return parsed;
  }
  parsed.call.name = cmd->get<std::string>();
  auto args = request.find("args");
  auto bytes = request.find("bytes");
  if (args != request.end() && bytes != request.end()) {
    parsed.error = "malformed request: give \"args\" or \"bytes\", not both";
    return parsed;
  }
  if (bytes != request.end()) {
    std::optional<std::string> decoded;
    if (bytes->is_string()) decoded = base64::decode(bytes->get_ref<const std::string&>());
    if (!decoded) {
      parsed.error = "malformed request: \"bytes\" must be standard base64 text";
      return parsed;
    }
    parsed.call.payload = RawBytes{std::move(*decoded)};
  } else if (args != request.end()) {
    parsed.call.payload = nlohmann::json(*args);
  } else {
    parsed.call.payload = nlohmann::json::object();
  }
  parsed.call.webview_label = "main";
  parsed.call.from_app_origin = true;
  return parsed;
}

std::unique_ptr<Backend> make_backend(std::FILE* in, std::FILE* out) {
  return std::make_unique<HeadlessBackend>(in, out);
}

}  // namespace kelmo::shell::headless
