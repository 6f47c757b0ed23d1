/*
 * Starts a child process with its standard streams redirected, moves data through them and
 * collects output and status in one ProgramRun. In the streamed way, send() only queues text and
 * pump() does the reading and writing inside the waiting calls, on the caller's thread. In the
 * line-at-a-time way, callers write and read directly under separate locks while a thread drains
 * standard error. A descriptor of -1 means that end is gone, and both ways rely on it. The
 * functions after the class build on it for headless runs, and others inspect the database such a
 * run leaves.
 */
#include "support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "db/table_kit.h"

extern char** environ;

namespace kelmo::testing {

namespace {

// Resetting to -1 makes a second call harmless: without it, a later close could hit an unrelated
// descriptor that was given the same number.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& args,
                               const std::map<std::string, std::string>& env,
                               bool inherit_environment, ProgramOptions options)
    : options_(std::move(options)) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; inherit_environment && *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first equals sign, so "A=b=c" gives the name A and the value "b=c"; an entry
    // without one is skipped.
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  // These hold pointers into env_strings and args_copy, so those strings must stay unchanged until
  // posix_spawn has returned. Both lists end with a null pointer, as exec requires.
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  // in_pipe[0] is the program's end of its input, in_pipe[1] the test's.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (!options_.input_file.empty()) {
    in_pipe[0] = open_input_file();
    // The test has no end to write to, so in_fd_ becomes -1 and send_line() answers false.
    in_pipe[1] = -1;
  } else if (options_.terminal_input) {
    // The terminal's own side is the test's end; its other side, the program's input.
    if (::openpty(&in_pipe[1], &in_pipe[0], nullptr, nullptr, nullptr) != 0 ||
        ::fcntl(in_pipe[0], F_SETFD, FD_CLOEXEC) != 0 ||
        ::fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC) != 0) {
      throw std::runtime_error("openpty failed");
    }
  } else if (pipe2(in_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  if (options_.output_pipe_bytes > 0 &&
      ::fcntl(out_pipe[1], F_SETPIPE_SZ, options_.output_pipe_bytes) < 0) {
    throw std::runtime_error(std::string("F_SETPIPE_SZ failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copies 0, 1 and 2, while the originals close on exec. The
  // program therefore holds no extra pipe ends, which could keep its own input from ever ending.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // posix_spawn does not search PATH, so args must begin with a path to the program.
  const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The program's ends were closed here just above. Otherwise this process would itself keep the
  // output pipes open for writing, and reading them would never reach the end.
  in_fd_ = in_pipe[1];
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  // posix_spawn returns the error number itself, so the message is made from that and not from
  // errno.
  if (spawned != 0) {
    close_fd(in_fd_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
  }
  // Writing to a program that has stopped reading now fails with EPIPE, which send_line() and
  // pump() handle, where the signal would end the test process. The setting holds for the whole
  // process.
  signal(SIGPIPE, SIG_IGN);
  if (options_.output_closed) close_fd(out_fd_);
  // With err_fd_ at -1, neither pump() nor wait_for_status() reads the pipe, and the reader thread
  // below is not started.
  if (options_.error_unread) unread_err_fd_ = std::exchange(err_fd_, -1);
  if (options_.line_at_a_time && err_fd_ >= 0) {
    // The descriptor moves to the thread, which closes it. err_fd_ is already -1 when the thread
    // starts, so nothing else reads standard error.
    error_reader_ = std::thread([this, fd = std::exchange(err_fd_, -1)] { read_error_lines(fd); });
  }
}

int RunningProgram::open_input_file() {
  // Opened even when cat will read it, so that a missing file throws here and does not look like
  // empty input.
  const int file = ::open(options_.input_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) throw std::runtime_error("cannot open " + options_.input_file.string());
  if (!options_.input_through_cat) return file;
  ::close(file);
  int cat_pipe[2];
  if (pipe2(cat_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, cat_pipe[1], 1);
  std::string path = options_.input_file.string();
  std::string cat = "cat";
  char* argv[] = {cat.data(), path.data(), nullptr};
  const int spawned = posix_spawnp(&cat_pid_, "cat", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The program must not hold the writing end, or its input would never end.
  ::close(cat_pipe[1]);
  if (spawned != 0) {
    ::close(cat_pipe[0]);
    throw std::runtime_error(std::string("spawning cat failed: ") + std::strerror(spawned));
  }
  return cat_pipe[0];
}

// Does nothing without a cat or on a second call, so the finishing calls and the destructor can
// both use it. Killing a cat that has already exited is harmless, because its pid stays reserved
// until waitpid.
void RunningProgram::reap_cat() {
  // Done once the program has ended: `cat` has written everything, or has nobody to write to.
  if (cat_pid_ < 0) return;
  ::kill(cat_pid_, SIGKILL);
  ::waitpid(cat_pid_, nullptr, 0);
  cat_pid_ = -1;
}

RunningProgram::~RunningProgram() {
  // Once the status has been collected, the system may give the pid to another process, so it must
  // not be signalled again.
  if (!finished_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  reap_cat();
  // Set before the join, since the thread may otherwise wait on a pipe that a process started by
  // the program still holds open.
  program_ended_ = true;
  if (error_reader_.joinable()) error_reader_.join();
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  close_fd(unread_err_fd_);
}

void RunningProgram::read_error_lines(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    // Once the program has ended, what is left is taken and the reading stops, though a process
    // the program started may still hold standard error open.
    pollfd ready{fd, POLLIN, 0};
    // Read before the poll, not after it. If the program wrote and ended just after a poll timed
    // out, a flag read afterwards would stop the loop with those last bytes unread; this way one
    // more poll follows the end.
    const bool ended = program_ended_;
    const int polled = ::poll(&ready, 1, 100);
    if (polled == 0 && ended) break;
    if (polled <= 0) continue;
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (!options_.on_error_line) {
      std::lock_guard lock(err_mutex_);
      run_.err.append(chunk, static_cast<std::size_t>(got));
      continue;
    }
    buffer.append(chunk, static_cast<std::size_t>(got));
    std::size_t start = 0;
    // Hands over each complete line and keeps the rest for the next read: "a\nb\nc" gives "a" and
    // "b", start ends at 4, and "c" stays. The view points into buffer, so the callback may use it
    // only during the call.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n', start)) {
      options_.on_error_line(std::string_view(buffer).substr(start, end - start));
      start = end + 1;
    }
    buffer.erase(0, start);
  }
  // A last line that ended without a line feed is still reported.
  if (options_.on_error_line && !buffer.empty()) options_.on_error_line(buffer);
  ::close(fd);
}

bool RunningProgram::send_line(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // Held until the whole line is out: a write may take only part of it, and another thread's line
  // could otherwise land in the middle.
  std::lock_guard lock(write_mutex_);
  std::string_view rest = text;
  while (in_fd_ >= 0 && !rest.empty()) {
    const ssize_t put = ::write(in_fd_, rest.data(), rest.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) close_fd(in_fd_);  // the program stopped reading
    if (put > 0) rest.remove_prefix(static_cast<std::size_t>(put));
  }
  // The text holds at least its line feed, so this is false when the input was already closed as
  // well as when it closed partway.
  return rest.empty();
}

std::optional<std::string> RunningProgram::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::lock_guard lock(read_mutex_);
  for (;;) {
    // Looked at before the deadline and the descriptor, so lines already received are still handed
    // out after the output has ended or with a timeout of 0. From "a\nb" the call returns "a" and
    // keeps "b".
    if (const auto end = unread_output_.find('\n'); end != std::string::npos) {
      std::string line = unread_output_.substr(0, end);
      unread_output_.erase(0, end + 1);
      return line;
    }
    if (out_fd_ < 0) return std::nullopt;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd ready{out_fd_, POLLIN, 0};
    // The cap keeps long timeouts within poll's int. The default 24 hours are 86,400,000 ms and
    // are waited in slices of at most 1,000,000 ms, with the time left worked out anew for each.
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000)));
    if (polled < 0 && errno != EINTR) return std::nullopt;
    if (polled <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(out_fd_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      close_fd(out_fd_);  // the output ended; a last line without a line feed is dropped
      continue;
    }
    unread_output_.append(chunk, static_cast<std::size_t>(got));
  }
}

void RunningProgram::send(std::string_view text) {
  // What was written goes from the front only here, once per send: erasing it after every
  // write would copy a large input over and over (quadratic in its size).
  pending_input_.erase(0, input_written_);
  // With "abcdef" queued and 4 bytes written, sending "gh" leaves "efgh" with 0 written.
  input_written_ = 0;
  pending_input_.append(text);
}

// Only a request: pump() closes the input once everything queued is written, including text sent
// after this call but before the next wait.
void RunningProgram::close_input() { close_input_when_sent_ = true; }

// One loop serves all three streams, so a program blocked on writing output cannot hold up the
// input it is being sent, or the reverse. The order of the checks matters: a condition that
// already holds succeeds even when the time is up or both outputs have ended. The deadline is
// looked at once a pass, so a poll of up to 200 ms can overrun it.
template <class Done>
bool RunningProgram::pump(std::chrono::steady_clock::time_point deadline, Done&& done) {
  for (;;) {
    const bool all_written = input_written_ == pending_input_.size();
    if (in_fd_ >= 0 && all_written && close_input_when_sent_) close_fd(in_fd_);
    if (done()) return true;
    if (out_fd_ < 0 && err_fd_ < 0) return false;  // nothing more can arrive
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Room in the input pipe is asked about only when there is text to write; otherwise poll would
    // return at once each time and the loop would spin. poll skips an entry whose descriptor is
    // -1.
    const bool writing = in_fd_ >= 0 && !all_written;
    pollfd fds[3] = {
        {out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {writing ? in_fd_ : -1, POLLOUT, 0}};
    ::poll(fds, 3, 200);
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      // A hang-up can arrive while data is still in the pipe, so it leads to a read as well; the
      // stream is closed only when a read brings nothing.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run_.out : run_.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        close_fd(i == 0 ? out_fd_ : err_fd_);
      }
    }
    if (writing && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // POLLOUT promises room for PIPE_BUF bytes, no more: a larger write would block until the
      // program read it all, while the program may be blocked writing output nobody reads.
      const ssize_t n =
          ::write(in_fd_, pending_input_.data() + input_written_,
                  std::min<std::size_t>(pending_input_.size() - input_written_, PIPE_BUF));
      if (n > 0) input_written_ += static_cast<std::size_t>(n);
      if (n < 0) {  // the program stopped reading
        // Makes the written and the queued size both 0, so later passes find nothing left to
        // write.
        pending_input_.clear();
        input_written_ = 0;
        close_fd(in_fd_);
      }
    }
  }
}

bool RunningProgram::wait_for_output(const std::function<bool(const std::string& out)>& condition,
                                     std::chrono::seconds timeout) {
  // The condition sees all output since the start, not just what is new, so text that arrived
  // during an earlier wait satisfies it at once, as does text split over two reads.
  return pump(std::chrono::steady_clock::now() + timeout, [&] { return condition(run_.out); });
}

bool RunningProgram::wait_for_output(std::string_view text, std::chrono::seconds timeout) {
  return wait_for_output(
      [text](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

bool RunningProgram::wait_for_error_output(std::string_view text, std::chrono::seconds timeout) {
  return pump(std::chrono::steady_clock::now() + timeout,
              [&] { return run_.err.find(text) != std::string::npos; });
}

namespace {

// The bytes waiting in a pipe, seen from either of its ends.
std::size_t bytes_in_pipe(int fd) {
  int bytes = 0;
  // An end that is closed counts as empty.
  if (fd < 0 || ::ioctl(fd, FIONREAD, &bytes) != 0) return 0;
  return static_cast<std::size_t>(bytes);
}

// Whether `signal` waits to be delivered to the process `pid`, sent to it as a whole or to
// its main thread; a process that is gone has none waiting.
bool signal_pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  // The masks are hexadecimal with signal n at bit n - 1: SIGTERM, 15, is bit 14, or 0x4000.
  const unsigned long long bit = 1ULL << (signal - 1);
  std::string line;
  while (std::getline(status, line)) {
    if (!line.starts_with("ShdPnd:") && !line.starts_with("SigPnd:")) continue;
    if (std::stoull(line.substr(line.find(':') + 1), nullptr, 16) & bit) return true;
  }
  return false;
}

}  // namespace

bool RunningProgram::wait_until_input_read(std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto read_all = [&] {
    // Both parts are needed: an empty pipe says nothing about text still queued here, and written
    // text may still wait in the pipe.
    return input_written_ == pending_input_.size() && bytes_in_pipe(in_fd_) == 0;
  };
  // With a line at a time, pump() must not run, as it would take output meant for read_line().
  // send_line() writes directly and queues nothing, so there only the pipe is watched.
  if (!options_.line_at_a_time) return pump(deadline, read_all);
  while (!read_all()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::size_t RunningProgram::output_waiting() const { return bytes_in_pipe(out_fd_); }

std::size_t RunningProgram::output_capacity() const {
  // Asked of the kernel because it may grant more than output_pipe_bytes, rounding the size up.
  const int bytes = out_fd_ < 0 ? -1 : ::fcntl(out_fd_, F_GETPIPE_SZ);
  return bytes < 0 ? 0 : static_cast<std::size_t>(bytes);
}

bool RunningProgram::send_signal(int signal, std::chrono::seconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (::kill(pid_, signal) != 0) return false;
  // A signal the program blocks stays pending, so the answer is then false after the timeout.
  while (signal_pending(pid_, signal)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void RunningProgram::wait_for_status(std::chrono::steady_clock::time_point deadline) {
  int status = 0;
  // WNOHANG answers 0 while the program runs, which leaves room to check the deadline and drain
  // standard error between looks.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    // Nothing to read here: the thread has the descriptor, it is deliberately left unread, or it
    // has ended. The sleep stands in for the pause that poll gives below.
    if (err_fd_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    // Standard error is read here when no thread reads it: a program that cannot write its log
    // would not end.
    pollfd ready{err_fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    char chunk[65536];
    const ssize_t got = ::read(err_fd_, chunk, sizeof chunk);
    if (got > 0) run_.err.append(chunk, static_cast<std::size_t>(got));
    if (got == 0) close_fd(err_fd_);
  }
  finished_ = true;
  // The flag lets the thread stop, and the join makes run_.err complete and no longer shared, so
  // the callers can copy run_ without err_mutex_.
  program_ended_ = true;
  if (error_reader_.joinable()) error_reader_.join();
  reap_cat();
  if (WIFEXITED(status)) run_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run_.signal = WTERMSIG(status);
}

ProgramRun RunningProgram::wait_for_end(std::chrono::milliseconds timeout) {
  // Queued input stays unwritten and run_.out holds only what earlier waits collected.
  wait_for_status(std::chrono::steady_clock::now() + timeout);
  return run_;
}

ProgramRun RunningProgram::finish_lines(std::chrono::seconds timeout) {
  {
    // Waits for a send_line() in progress, so the descriptor is not closed under its write.
    std::lock_guard lock(write_mutex_);
    close_fd(in_fd_);
  }
  // The output stays with its reader, which sees it end once the program has.
  wait_for_status(std::chrono::steady_clock::now() + timeout);
  // Lines taken by read_line() are not in run_.out. out_fd_ stays open, so read_line() can still
  // fetch what is left in the pipe.
  return run_;
}

ProgramRun RunningProgram::finish(std::chrono::seconds timeout) {
  if (options_.line_at_a_time) return finish_lines(timeout);
  // Waits for both outputs to end. The input is closed during this only after close_input(), so a
  // program that runs until its input ends needs that call first or is killed at the timeout.
  if (!pump(std::chrono::steady_clock::now() + timeout,
            [&] { return out_fd_ < 0 && err_fd_ < 0; })) {
    ::kill(pid_, SIGKILL);
  }
  close_fd(in_fd_);
  close_fd(out_fd_);
  close_fd(err_fd_);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  finished_ = true;
  reap_cat();
  if (WIFEXITED(status)) run_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run_.signal = WTERMSIG(status);
  return run_;
}

ProgramRun run_program(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env, int timeout_seconds,
                       bool inherit_environment,
                       const std::function<bool(const std::string& out)>& input_after) {
  using std::chrono::seconds;
  const auto start = std::chrono::steady_clock::now();
  const seconds limit(timeout_seconds);
  RunningProgram program(args, env, inherit_environment);
  // The answer is not used: if the condition never holds, the input is still sent and the result
  // shows what happened.
  if (input_after) program.wait_for_output(input_after, limit);
  program.send(input);
  program.close_input();
  // Both phases share one limit. Spent time is cut to whole seconds: with a limit of 60, 12.7 s
  // spent counts as 12 and leaves finish() 48.
  const auto spent = std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - start);
  return program.finish(spent < limit ? limit - spent : seconds(0));
}

std::map<int, std::string> run_headless_calls(const std::string& binary,
                                              const std::filesystem::path& home,
                                              const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> lines;
  // dump() without an indent writes no line breaks and escapes those inside strings, so each
  // request stays on one line.
  for (const auto& request : requests) lines.push_back(request.dump());
  return run_headless_lines(binary, home, lines);
}

std::vector<std::string> queued_edits(const std::filesystem::path& home) {
  auto conn = db::Connection::open(home / ".local/share/app.kelmo.desktop/kelmo.db");
  // EXPECT_TRUE records the failure and goes on, hence the return after it. An empty answer thus
  // means an empty queue or a failure already reported.
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return {};
  auto entries = conn->query_all(
      "SELECT operation || ' ' || entity_id || ' ' || payload FROM sync_queue ORDER BY id", {},
      db::first_column<std::string>);
  EXPECT_TRUE(entries) << entries.error().message;
  return entries ? *entries : std::vector<std::string>{};
}

namespace {

// Copies kelmo.db, with its write-ahead log when `with_log`, into `folder` and reads the copy.
DatabaseCopy copy_database(const std::filesystem::path& database,
                           const std::filesystem::path& folder, bool with_log) {
  DatabaseCopy copied;
  std::filesystem::create_directories(folder);
  const auto copy = folder / "kelmo.db";
  // A log left by an earlier copy in the same folder would otherwise be taken by SQLite as
  // belonging to the new file.
  std::filesystem::remove(copy.string() + "-wal");
  std::filesystem::remove(copy.string() + "-shm");
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> files = {{database, copy}};
  const std::filesystem::path log = database.string() + "-wal";
  // Without a log on disk, the database file is copied by itself.
  if (with_log && std::filesystem::exists(log)) files.emplace_back(log, copy.string() + "-wal");
  for (const auto& [from, to] : files) {
    std::error_code error;
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << "copying " << from << ": " << error.message();
    if (error) return copied;
  }
  auto conn = db::Connection::open(copy);
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return copied;
  auto texts = [&](const char* sql) {
    auto rows = conn->query_all(sql, {}, db::first_column<std::string>);
    EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
    return rows ? *rows : std::vector<std::string>{};
  };
  const auto check = texts("PRAGMA integrity_check");
  // SQLite answers a single row "ok" for a sound database and rows of problems otherwise. A failed
  // query gives no rows and so counts as not intact.
  copied.intact = check == std::vector<std::string>{"ok"};
  EXPECT_TRUE(copied.intact) << "the copy of kelmo.db" << (with_log ? " with its log" : " alone")
                             << " is damaged: "
                             << (check.empty() ? std::string("no answer") : check.front());
  copied.tables = texts("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  // A copy without its log can lack tables that exist only in the log; asking for a missing one
  // would fail the test, so its list just stays empty.
  if (std::ranges::find(copied.tables, "pages") != copied.tables.end()) {
    copied.pages = texts("SELECT id FROM pages ORDER BY id");
  }
  if (std::ranges::find(copied.tables, "sync_queue") != copied.tables.end()) {
    copied.queued = texts("SELECT entity_id FROM sync_queue ORDER BY entity_id");
  }
  return copied;
}

}  // namespace

DatabaseCopy copy_database_alone(const std::filesystem::path& database,
                                 const std::filesystem::path& folder) {
  return copy_database(database, folder, false);
}

DatabaseCopy copy_database_with_log(const std::filesystem::path& database,
                                    const std::filesystem::path& folder) {
  return copy_database(database, folder, true);
}

std::string read_file(const std::filesystem::path& path) {
  // In blocks: a character at a time costs minutes in the sanitizer build, where a test reads
  // the database after every one of its calls.
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char block[1 << 16];
  // The last, shorter block makes read() fail but still leaves a count: 70,000 bytes come as
  // 65,536 and then 4,464, and the next count of 0 ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    text.append(block, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // Text after the last line feed counts as a line, but a final line feed adds no empty one:
    // "a\n\nb\n" gives "a", "" and "b", and empty text gives none.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::map<int, std::string> run_headless_lines(const std::string& binary,
                                              const std::filesystem::path& home,
                                              const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  auto result = run_program({binary, "--headless"}, input, headless_environment(home));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::map<int, std::string> answers;
  for (const auto& line : lines_of(result.out)) {
    // With exceptions turned off, a line that is not JSON gives a discarded value, which is no
    // object and is skipped. If two answers share an id, the later one stays.
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("id") && value["id"].is_number_integer()) {
      answers[value["id"].get<int>()] = line;
    }
  }
  return answers;
}

}  // namespace kelmo::testing
