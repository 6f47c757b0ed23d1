#include "shell/headless/headless_backend.h"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/read.h"
#include "json/write.h"
#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/bridge_protocol.h"
#include "shell/headless/read_ahead.h"
#include "shell/headless/scheme_line.h"
#include "shell/process.h"
#include "support/platform.h"
#include "support/thread_pool.h"

namespace kelmo::shell::headless {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

// The reader's line buffer grows to the longest line; past this it is let go after the line,
// so that one large request does not hold its size for the rest of the run.
constexpr std::size_t kLineBufferKept = std::size_t{1} << 20;

constexpr std::string_view kReadyLine =
    "kelmo-desktop: ready. Type one JSON request per line, e.g. "
    "{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"Ada\"}}; end of input (Ctrl-D) quits.\n";

using ojson = nlohmann::ordered_json;

constexpr std::size_t kSchemeThreads = 2;

class LineWriter {
 public:
  explicit LineWriter(std::FILE* out) : out_(out) {}
  void write(const ojson& value) { write_line(to_json_text(value)); }
  // The line end goes out on its own: appended to a large answer it could copy the whole line.
  void write_line(std::string_view line) {
    std::lock_guard lock(mutex_);
    const bool written = std::fwrite(line.data(), 1, line.size(), out_) == line.size() &&
                         std::fputc('\n', out_) != EOF;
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

// A call or a scheme request counted among the work in flight, with its request text, for as
// long as this lives; the last to end may give freed heap back.
class WorkInFlight {
 public:
  WorkInFlight(std::shared_ptr<ReadAhead> calls, std::size_t request_bytes)
      : calls_(std::move(calls)), request_bytes_(request_bytes) {
    calls_->start(request_bytes_);
  }
  WorkInFlight(const WorkInFlight&) = delete;
  WorkInFlight& operator=(const WorkInFlight&) = delete;
  ~WorkInFlight() {
    if (calls_->finish(request_bytes_)) platform::give_back_free_heap();
  }

 private:
  std::shared_ptr<ReadAhead> calls_;
  std::size_t request_bytes_;
};

// The answer of one call: written once, and written even when every holder of the call's
// responder let go of it without answering, so that no request goes unanswered. The call stops
// counting as work in flight once its answer is written.
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<LineWriter> writer, std::shared_ptr<ReadAhead> calls,
                std::string id, std::size_t request_bytes)
      : writer_(std::move(writer)), id_(std::move(id)) {
    in_flight_.emplace(std::move(calls), request_bytes);
  }
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (in_flight_) send(Answer{false, "the command ended without an answer"});
  }

  void send(const Answer& answer) {
    writer_->write_line(answer_text(id_, answer));
    in_flight_.reset();
  }

 private:
  std::shared_ptr<LineWriter> writer_;
  std::string id_;
  std::optional<WorkInFlight> in_flight_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(std::FILE* in, std::FILE* out)
      : in_(in), writer_(std::make_shared<LineWriter>(out)) {}

  Result<int> run(AppHandle app, std::function<Status()> ready) override {
    // Callers write their first line as soon as the program starts: the thread that will run
    // it starts while set-up works, not after the line is read.
    app.start_call_thread();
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
      calls_->wait_for_room(line.size());
      // A buffer that is let go after its line goes with the call instead, which then views
      // its arguments in it rather than copying them out.
      std::shared_ptr<const void> keeper;
      if (capacity > kLineBufferKept) {
        keeper = std::shared_ptr<const void>(buffer, [](char* kept) { std::free(kept); });
        buffer = nullptr;
        capacity = 0;
      }
      serve(app, line, std::move(keeper));
    }
    std::free(buffer);
    // Every call read is answered before the program ends, tasks included.
    calls_->wait_until_idle();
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
  void serve(AppHandle& app, std::string_view line, std::shared_ptr<const void> keeper) {
    if (line.find_first_not_of(" \t") == std::string_view::npos) return;
    // A scheme request names "scheme" where a call names "cmd"; only such lines are parsed
    // twice.
    if (line.find("\"scheme\"") != std::string_view::npos && json_depth_within(line)) {
      auto request = ojson::parse(line, nullptr, false);
      if (is_scheme_line(request)) {
        serve_scheme(app, request, line.size());
        return;
      }
    }
    ParsedRequest parsed = parse_request(line, std::move(keeper));
    if (!parsed.error.empty()) {
      writer_->write_line(malformed_answer_text(parsed));
      return;
    }
    auto pending =
        std::make_shared<PendingAnswer>(writer_, calls_, std::move(parsed.id), line.size());
    parsed.call.responder = Responder([pending](Answer answer) { pending->send(answer); });
    app.dispatch(std::move(parsed.call));
  }

  // Scheme requests are answered off the reader's thread, as the window answers them off its
  // main thread: a handler reads the database and whole files.
  void serve_scheme(AppHandle& app, const ojson& request, std::size_t request_bytes) {
    std::vector<std::string> schemes = app.uri_schemes();
    schemes.emplace_back(kAppScheme);
    SchemeLine parsed = parse_scheme_line(request, schemes);
    auto writer = writer_;
    if (!parsed.error.empty()) {
      writer->write_line(answer_text(to_json_text(parsed.id), Answer{false, parsed.error}));
      return;
    }
    // Counted like a call from before it is posted until it is answered, so that the read-ahead
    // limit and the wait at the end of input see it. A responder let go without an answer
    // still ends the count.
    SchemeResponder responder([writer, id = parsed.id,
                               in_flight = std::make_shared<WorkInFlight>(calls_, request_bytes)](
                                  SchemeResponse response) mutable {
      writer->write_line(scheme_answer_text(id, response));
      in_flight.reset();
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
  std::shared_ptr<ReadAhead> calls_ = std::make_shared<ReadAhead>();
  std::unique_ptr<ThreadPool> scheme_workers_;  // started by run()
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::FILE* in, std::FILE* out) {
  return std::make_unique<HeadlessBackend>(in, out);
}

}  // namespace kelmo::shell::headless
