#include "shell/headless/headless_backend.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "json/read.h"
#include "json/write.h"
#include "log/log.h"
#include "shell/asset_resolver.h"
#include "shell/bridge_protocol.h"
#include "shell/headless/line_reader.h"
#include "shell/headless/read_ahead.h"
#include "shell/headless/scheme_line.h"
#include "shell/process.h"
#include "shell/stop_signals.h"
#include "support/platform.h"
#include "support/queued_writer.h"
#include "support/thread_pool.h"

namespace kelmo::shell::headless {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::shell";

using Clock = std::chrono::steady_clock;

// How often a reader that waits for answers looks whether an end was asked for: a signal can
// only wake a wait on a descriptor, and these wait on the answers.
constexpr auto kEndCheckPeriod = std::chrono::milliseconds(50);

// A line longer than this goes with its call in the buffer it was read into, instead of being
// copied out of the reader's.
constexpr std::size_t kLineBufferKept = std::size_t{1} << 20;

constexpr std::string_view kReadyLine =
    "kelmo-desktop: ready. Type one JSON request per line, e.g. "
    "{\"id\":1,\"cmd\":\"greet\",\"args\":{\"name\":\"Ada\"}}; end of input (Ctrl-D) quits.\n";

using ojson = nlohmann::ordered_json;

constexpr std::size_t kSchemeThreads = 2;

// How many bytes of lines may wait for standard output before an event waits for room.
constexpr std::size_t kEventQueueBytes = std::size_t{1} << 20;

std::shared_ptr<QueuedWriter> make_writer(std::FILE* out) {
  QueuedWriter::Options options;
  options.on_failure = [] {
    // Whoever read the answers is gone (EPIPE, mostly): nothing done from here on could reach
    // anyone, so the program stops rather than work through what it read ahead.
    LOG_WARN("shell: standard output is gone, stopping");
    end_process(1);
  };
  return std::make_shared<QueuedWriter>(out, std::move(options));
}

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

// Writes `line` and counts it, with the request it answers, among the work in flight until it
// is out: while nobody reads standard output, the reader stops at the read-ahead's limits
// rather than queue answers without end.
void write_counted(QueuedWriter& writer, std::string_view line,
                   std::shared_ptr<WorkInFlight> in_flight) {
  writer.write_line(line, [in_flight = std::move(in_flight)] {});
}

// The answer of one call: written once, and written even when every holder of the call's
// responder let go of it without answering, so that no request goes unanswered. The call stops
// counting as work in flight once its answer is written out.
class PendingAnswer {
 public:
  PendingAnswer(std::shared_ptr<QueuedWriter> writer, std::shared_ptr<ReadAhead> calls,
                std::string id, std::size_t request_bytes)
      : writer_(std::move(writer)),
        id_(std::move(id)),
        in_flight_(std::make_shared<WorkInFlight>(std::move(calls), request_bytes)) {}
  PendingAnswer(const PendingAnswer&) = delete;
  PendingAnswer& operator=(const PendingAnswer&) = delete;
  ~PendingAnswer() {
    if (in_flight_) send(Answer{false, "the command ended without an answer"});
  }

  void send(const Answer& answer) {
    write_counted(*writer_, answer_text(id_, answer), std::exchange(in_flight_, nullptr));
  }

 private:
  std::shared_ptr<QueuedWriter> writer_;
  std::string id_;
  std::shared_ptr<WorkInFlight> in_flight_;
};

// Undoes, when the last holder lets go, what a line asked of the reader: the pause after a line
// that asks for a restart ends with that call, when the process was not replaced.
class OnRelease {
 public:
  explicit OnRelease(std::function<void()> fn) : fn_(std::move(fn)) {}
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;
  ~OnRelease() { fn_(); }

 private:
  std::function<void()> fn_;
};

class HeadlessBackend final : public Backend {
 public:
  HeadlessBackend(std::FILE* in, std::FILE* out) : in_(in), writer_(make_writer(out)) {}

  Result<int> run(AppHandle app, std::function<Status()> ready) override {
    // A test harness runs one backend over several inputs; the program runs it once.
    if (wake_read_ < 0) open_wake_pipe();
    writer_->reopen();
    {
      std::lock_guard lock(input_mutex_);
      reading_over_ = false;
    }
    // Without a pipe nothing would wake the reader: the signals then end the program as they
    // would by default.
    if (wake_write_ >= 0) catch_stop_signals(wake_write_);
    if (auto status = ready(); !status) return std::unexpected(std::move(status.error()));
    // Its threads start with the first scheme requests that need them: most runs send none.
    scheme_workers_ = ThreadPool::start_lazily("scheme", kSchemeThreads);
    const int in_fd = ::fileno(in_);
    if (in_fd >= 0 && ::isatty(in_fd)) {
      (void)!::write(STDERR_FILENO, kReadyLine.data(), kReadyLine.size());
    }
    LineReader reader(in_fd, wake_read_, in_);
    // What the run before this one read and did not hand out comes first: its lines, and the
    // start of a line whose rest is still in the input.
    if (in_ == stdin) reader.read_first(take_handed_over_input());
    const bool input_ended = read_requests(app, reader);
    stop_reading();
    if (input_ended) {
      // Every call read is answered before the program ends, tasks included, unless an end is
      // asked for meanwhile. Their answers may still wait for a reader: the end's close of the
      // output gives them its bound.
      for (;;) {
        if (schemes_->wait_until_idle_until(Clock::now() + kEndCheckPeriod) &&
            app.wait_for_calls_until(Clock::now() + kEndCheckPeriod)) {
          break;
        }
        if (end_asked(app)) break;
      }
    }
    if (!app.ending()) scheme_workers_->finish();
    return 0;
  }

  Status deliver_event(std::string_view name, const nlohmann::ordered_json& payload) override {
    ojson event;
    event["event"] = name;
    event["payload"] = payload;
    // Events are not bounded by the read-ahead: while nobody reads, the one who emits waits.
    writer_->write_line_within(to_json_text(event), kEventQueueBytes);
    return {};
  }

  void exit(int) override { wake(); }

  void close_output(Clock::time_point deadline) override {
    (void)schemes_->wait_until_idle_until(deadline);
    writer_->close(deadline);
  }

  void stop_input(Clock::time_point deadline) override {
    {
      std::lock_guard lock(input_mutex_);
      pause_asked_ = true;
    }
    wake();
    {
      std::unique_lock lock(input_mutex_);
      input_changed_.wait_until(lock, deadline, [&] { return paused_ || reading_over_; });
    }
    (void)schemes_->wait_until_idle_until(deadline);
  }

  void resume_input() override {
    {
      std::lock_guard lock(input_mutex_);
      pause_asked_ = false;
    }
    wake();
  }

  Status replace_process(const std::function<Status(int handover)>& replace) override {
    return writer_->while_no_line_is_written([&]() -> Status {
      std::string held;
      {
        std::lock_guard lock(input_mutex_);
        held = held_;
      }
      int handover = -1;
      if (!held.empty()) {
        auto made = platform::hand_over_bytes(held);
        if (!made) return std::unexpected(std::move(made.error()));
        handover = *made;
      }
      Status replaced = replace(handover);
      if (handover >= 0) ::close(handover);
      return replaced;
    });
  }

 private:
  // Reads and serves request lines until the input ends (true) or an end is asked for (false).
  bool read_requests(AppHandle& app, LineReader& reader) {
    std::string_view line;
    for (;;) {
      if (end_asked(app)) return false;
      if (pause_asked()) {
        pause_for_restart(app, reader);
        continue;
      }
      switch (reader.next(line)) {
        case LineReader::Next::EndOfInput:
          return true;
        case LineReader::Next::Woken:
        case LineReader::Next::TimedOut:
          drain_wake_pipe();
          continue;
        case LineReader::Next::Line:
          break;
      }
      // A line read while an end was being asked for is not taken; one read before a restart
      // goes back, for the new run.
      bool put_back = false;
      while (!calls_->wait_for_room_until(line.size(), Clock::now() + kEndCheckPeriod)) {
        if (end_asked(app)) return false;
        if (pause_asked()) {
          put_back = true;
          break;
        }
      }
      if (put_back) {
        reader.put_back_last_line();
        continue;
      }
      if (end_asked(app)) return false;
      // A large line takes its memory with its call, which then views its arguments there
      // rather than copying them out.
      std::shared_ptr<const void> keeper;
      if (line.size() > kLineBufferKept) keeper = reader.keep_last_line(line);
      serve(app, line, std::move(keeper));
    }
  }

  // For a restart: nothing more is handed out, and what was read and not handed out is kept for
  // the new run (replace_process), until the input is resumed or an end is asked for.
  void pause_for_restart(AppHandle& app, LineReader& reader) {
    drain_wake_pipe();
    std::unique_lock lock(input_mutex_);
    held_ = std::string(reader.unhanded());
    paused_ = true;
    input_changed_.notify_all();
    while (pause_asked_ || restart_line_pending_) {
      lock.unlock();
      const bool ending = end_asked(app);
      if (!ending) wait_for_wake();
      lock.lock();
      if (ending) break;
    }
    paused_ = false;
    held_.clear();
  }

  bool pause_asked() {
    std::lock_guard lock(input_mutex_);
    return pause_asked_ || restart_line_pending_;
  }

  // A line that asks for a restart was handed out: nothing after it is, for the new run answers
  // every later line. Ends with that call when the process is still this one.
  std::shared_ptr<OnRelease> hold_after_restart_line() {
    {
      std::lock_guard lock(input_mutex_);
      restart_line_pending_ = true;
    }
    return std::make_shared<OnRelease>([this] {
      {
        std::lock_guard lock(input_mutex_);
        restart_line_pending_ = false;
      }
      wake();
    });
  }

  void stop_reading() {
    std::lock_guard lock(input_mutex_);
    reading_over_ = true;
    input_changed_.notify_all();
  }

  // Whether an end has been asked for; a stop signal caught and not yet taken up asks for it
  // here, with 128 + the signal's number.
  static bool end_asked(AppHandle& app) {
    if (app.ending()) return true;
    if (const int signal = caught_stop_signal(); signal != 0) {
      app.exit(128 + signal);
      return true;
    }
    return false;
  }

  // A pipe that wakes the reader out of its wait for input: written by an end asked for, the
  // input's pause and resumption, and the stop signals' handler.
  void open_wake_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      LOG_WARN("shell: no pipe to end the bridge in order: {}", std::strerror(errno));
      return;
    }
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }

  void wake() {
    const char byte = 'w';
    if (wake_write_ >= 0) (void)!::write(wake_write_, &byte, 1);
  }

  void drain_wake_pipe() {
    char bytes[64];
    while (wake_read_ >= 0 && ::read(wake_read_, bytes, sizeof bytes) > 0) {
    }
  }

  void wait_for_wake() {
    if (wake_read_ < 0) {
      std::this_thread::sleep_for(kEndCheckPeriod);
      return;
    }
    pollfd fd{wake_read_, POLLIN, 0};
    (void)::poll(&fd, 1, -1);
    drain_wake_pipe();
  }

  void serve(AppHandle& app, std::string_view line, std::shared_ptr<const void> keeper = nullptr) {
    if (line.ends_with('\r')) line.remove_suffix(1);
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
      write_counted(*writer_, malformed_answer_text(parsed),
                    std::make_shared<WorkInFlight>(calls_, line.size()));
      return;
    }
    auto pending =
        std::make_shared<PendingAnswer>(writer_, calls_, std::move(parsed.id), line.size());
    std::shared_ptr<OnRelease> held;
    if (app.restarts_process(parsed.call.name)) held = hold_after_restart_line();
    parsed.call.responder =
        Responder([pending, held = std::move(held)](Answer answer) { pending->send(answer); });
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
      write_counted(*writer, answer_text(to_json_text(parsed.id), Answer{false, parsed.error}),
                    std::make_shared<WorkInFlight>(calls_, request_bytes));
      return;
    }
    // Counted like a call from before it is posted until its answer is written out, so that the
    // read-ahead limit sees it, and apart until it is answered, for the wait at the end of input
    // and a restart's. A responder let go without an answer still ends the counts.
    auto in_flight = std::make_shared<WorkInFlight>(calls_, request_bytes);
    auto unanswered = std::make_shared<WorkInFlight>(schemes_, request_bytes);
    SchemeResponder responder([writer, id = parsed.id, in_flight = std::move(in_flight),
                               unanswered =
                                   std::move(unanswered)](SchemeResponse response) mutable {
      write_counted(*writer, scheme_answer_text(id, response), std::exchange(in_flight, nullptr));
      // Answered once the writer has the line: the close of an end waits for what it has.
      unanswered.reset();
    });
    if (pause_asked()) {
      responder.respond(
          SchemeResponse{503, {{"Content-Type", "text/plain"}}, std::string(RESTARTING_TEXT)});
      return;
    }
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
  std::shared_ptr<QueuedWriter> writer_;
  std::shared_ptr<ReadAhead> calls_ = std::make_shared<ReadAhead>();
  // Scheme requests not answered yet, counted only.
  std::shared_ptr<ReadAhead> schemes_ = std::make_shared<ReadAhead>();
  std::unique_ptr<ThreadPool> scheme_workers_;  // started by run()

  int wake_read_ = -1;
  int wake_write_ = -1;

  // The input's state between the reader and a restart.
  std::mutex input_mutex_;
  std::condition_variable input_changed_;
  bool pause_asked_ = false;
  bool restart_line_pending_ = false;  // a restart line was handed out and its call is not done
  bool paused_ = false;                // nothing more is handed out; held_ is what was not
  std::string held_;                   // read and not handed out, for the new run
  bool reading_over_ = false;          // the reader reads no more: the input ended or an end came
};

}  // namespace

std::unique_ptr<Backend> make_backend(std::FILE* in, std::FILE* out) {
  return std::make_unique<HeadlessBackend>(in, out);
}

}  // namespace kelmo::shell::headless
