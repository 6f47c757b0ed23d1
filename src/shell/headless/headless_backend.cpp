#include "shell/headless/headless_backend.h"

#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <mutex>
#include <string>

#include "shell/asset_resolver.h"
#include "shell/headless/scheme_line.h"
#include "shell/stop.h"
#include "support/json_text.h"

namespace kelmo::shell::headless {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kSchemeThreads = 2;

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

 private:
  std::mutex mutex_;
  std::FILE* out_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(std::FILE* in, std::FILE* out)
      : in_(in), writer_(std::make_shared<LineWriter>(out)) {}

  int run(AppHandle app, std::function<Status()> ready) override {
    if (auto status = ready(); !status)
      stop(fmt::format("Failed to setup app: {}", status.error()));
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
    scheme_workers_.join();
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
    auto request = ojson::parse(line, nullptr, false);
    if (is_scheme_line(request)) {
      serve_scheme(app, request);
      return;
    }
    ParsedLine parsed =
        request.is_discarded() ? parse_request_line(line) : parse_request_object(request);
    auto writer = writer_;
    if (!parsed.error.empty()) {
      writer->write_line(malformed_answer_text(parsed));
      return;
    }
    parsed.call.responder = Responder(
        [writer, id = parsed.id](Answer answer) { writer->write_line(answer_text(id, answer)); });
    app.dispatch(std::move(parsed.call));
  }

  // Scheme requests are answered off the reader's thread, as the window answers them off its
  // main thread: a handler reads the database and whole files.
  void serve_scheme(AppHandle& app, const ojson& request) {
    std::vector<std::string> schemes = app.uri_schemes();
    schemes.emplace_back(kAppScheme);
    SchemeLine parsed = parse_scheme_line(request, schemes);
    auto writer = writer_;
    if (!parsed.error.empty()) {
      writer->write_line(answer_text(parsed.id, Answer{false, parsed.error}));
      return;
    }
    SchemeResponder responder([writer, id = parsed.id](SchemeResponse response) {
      writer->write_line(scheme_answer_text(id, response));
    });
    asio::post(scheme_workers_, [app, parsed = std::move(parsed), responder]() mutable {
      app.handle_scheme_request(parsed.scheme, std::move(parsed.request), responder);
    });
  }

  std::FILE* in_;
  std::shared_ptr<LineWriter> writer_;
  asio::thread_pool scheme_workers_{kSchemeThreads};
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::FILE* in, std::FILE* out) {
  return std::make_unique<HeadlessBackend>(in, out);
}

}  // namespace kelmo::shell::headless
