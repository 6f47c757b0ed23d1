#include "shell/headless/headless_backend.h"

#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "json/read.h"
#include "json/write.h"
#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/bridge_protocol.h"
#include "shell/headless/scheme_line.h"
#include "shell/process.h"
#include "support/thread_pool.h"

namespace kelmo::shell::headless {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

// Requests are read ahead only this far: past it the reader waits for answers, so a client
// that pipes in far more than the program can serve does not fill the memory with calls.
constexpr std::size_t kMaxCallsInFlight = 64;

constexpr std::string_view kReadyLine =
    "kelmo-desktop: ready. Type one JSON request per line, e.g. "
    "{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"Ada\"}}; end of input (Ctrl-D) quits.\n";

using ojson = nlohmann::ordered_json;

constexpr std::size_t kSchemeThreads = 2;

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const ojson& value) { write_line(to_json_text(value)); }
  void write_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(mutex_);
    const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size();
    if (!written || std::fflush(out_) != 0) {
      // Whoever read the answers is gone (EPIPE, mostly): nothing done from here on could
      // reach anyone, so the program stops rather than work through what it read ahead.
      LOG_WARN("shell: standard output is gone, stopping");
      std::fflush(stderr);
      std::_Exit(1);
    }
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

// The calls read but not yet answered, tasks included.
class CallsInFlight {
 public:
  void start() {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  void finish() {
    std::lock_guard lock(mutex_);
    --count_;
    changed_.notify_all();
  }
  void wait_below(std::size_t limit) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return count_ < limit; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t count_ = 0;
};

// The answer of one call: written once, and written even when every holder of the call's
// responder let go of it without answering, so that no request goes unanswered.
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<LineWriter> writer, std::shared_ptr<CallsInFlight> calls,
                std::string id)
      : writer_(std::move(writer)), calls_(std::move(calls)), id_(std::move(id)) {
    calls_->start();
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (!sent_) send(Answer{false, "the command ended without an answer"});
  }

  void send(const Answer& answer) {
    sent_ = true;
    writer_->write_line(answer_text(id_, answer));
    calls_->finish();
  }

 private:
  std::shared_ptr<LineWriter> writer_;
  std::shared_ptr<CallsInFlight> calls_;
  std::string id_;
  bool sent_ = false;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(std::FILE* in, std::FILE* out)
      : in_(in), writer_(std::make_shared<LineWriter>(out)) {}

  Result<int> run(AppHandle app, std::function<Status()> ready) override {
    if (auto status = ready(); !status) return std::unexpected(std::move(status.error()));
    // Its threads start with the first scheme requests that need them: most runs send none.
    scheme_workers_ = ThreadPool::start_lazily("scheme", kSchemeThreads);
    if (const int fd = ::fileno(in_); fd >= 0 && ::isatty(fd)) {
      (void)!::write(STDERR_FILENO, kReadyLine.data(), kReadyLine.size());
    }
    // getline gives each line with its real length, NUL bytes and all.
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t length = 0;
    while ((length = ::getline(&buffer, &capacity, in_)) >= 0) {
      std::string_view line(buffer, static_cast<std::size_t>(length));
      if (line.ends_with('\n')) line.remove_suffix(1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      calls_->wait_below(kMaxCallsInFlight);
      serve(app, line);
    }
    std::free(buffer);
    // Every call read is answered before the program ends, tasks included.
    calls_->wait_below(1);
    scheme_workers_->finish();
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
    // A scheme request names "scheme" where a call names "cmd"; only such lines are parsed
    // twice.
    if (line.find("\"scheme\"") != std::string_view::npos && json_depth_within(line)) {
      auto request = ojson::parse(line, nullptr, false);
      if (is_scheme_line(request)) {
        serve_scheme(app, request);
        return;
      }
    }
    ParsedRequest parsed = parse_request(line);
    if (!parsed.error.empty()) {
      writer_->write_line(malformed_answer_text(parsed));
      return;
    }
    auto pending = std::make_shared<PendingAnswer>(writer_, calls_, std::move(parsed.id));
    parsed.call.responder = Responder([pending](Answer answer) { pending->send(answer); });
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
      writer->write_line(answer_text(to_json_text(parsed.id), Answer{false, parsed.error}));
      return;
    }
    SchemeResponder responder([writer, id = parsed.id](SchemeResponse response) {
      writer->write_line(scheme_answer_text(id, response));
    });
    auto posted = scheme_workers_->post([app, parsed = std::move(parsed), responder]() mutable {
      app.handle_scheme_request(parsed.scheme, std::move(parsed.request), responder);
    });
    if (!posted) {
      LOG_ERROR("protocol: failed to start the scheme pool: {}", posted.error().message);
      responder.respond(SchemeResponse{
          500, {{"Content-Type", "text/plain"}}, "the scheme pool could not be started"});
    }
  }

  std::FILE* in_;
  std::shared_ptr<LineWriter> writer_;
  std::shared_ptr<CallsInFlight> calls_ = std::make_shared<CallsInFlight>();
  std::unique_ptr<ThreadPool> scheme_workers_;  // started by run()
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::FILE* in, std::FILE* out) {
  return std::make_unique<HeadlessBackend>(in, out);
}

}  // namespace kelmo::shell::headless
