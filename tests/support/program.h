// Runs the built program as a child process, the one way the tests start it: a whole run given
// its standard input (run_program), a run driven step by step (RunningProgram), or one talked to
// a line at a time from several threads (ProgramOptions::line_at_a_time). Each answers what the
// program wrote and how it ended.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelmo::testing {

struct ProgramRun {
  std::string out;
  std::string err;
  int exit_status = -1;  // -1 when killed by a signal
  int signal = 0;
};

// `env` entries replace or add variables of this process's environment (or, with
// `inherit_environment` false, are the whole environment); an entry whose value is kUnset
// removes the variable. With `input_after`, standard input stays open, and `input` unwritten,
// until the program's standard output so far satisfies it: a test can answer what the program
// reported, or keep it running until then.
ProgramRun run_program(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env, int timeout_seconds = 60,
                       bool inherit_environment = true,
                       const std::function<bool(const std::string& out)>& input_after = {});

inline constexpr const char* kUnset = "\x01";

// How the program's standard streams are set up, beyond three plain pipes.
struct ProgramOptions {
  // Standard output is closed before the program starts, as when its reader has gone away.
  bool output_closed = false;
  // Standard input is a terminal (a new pseudo-terminal), as when a user types the requests;
  // send() types into it, so "\x04" at the start of a line is end of input.
  bool terminal_input = false;
  // A line at a time, from any threads: send_line() and read_line() talk to the program while it
  // runs, and finish() waits for it to end without reading its output. Standard error is read
  // on a thread of the driver and handed to on_error_line a line at a time (without it, kept in
  // ProgramRun::err). The streamed calls (send, wait_for_output) are not for this way.
  bool line_at_a_time = false;
  std::function<void(std::string_view line)> on_error_line = {};
  // Standard input is this file rather than a pipe of the test's: the program's own, as with
  // `< file`, or with input_through_cat a pipe that `cat file` writes into. send() and
  // send_line() then have nowhere to write.
  std::filesystem::path input_file = {};
  bool input_through_cat = false;
  // The capacity of the pipe of standard output (0: the system's), so that a test that stops
  // reading it fills it with a few answers.
  int output_pipe_bytes = 0;
  // Standard error is a pipe that the test keeps open and never reads, as a console whose reader
  // stopped: once the program's records fill it, the program can write no more there.
  bool error_unread = false;
};

// The program while it runs, for tests that talk to it step by step or look at it from
// outside: its standard input stays open until close_input() or finish().
class RunningProgram {
 public:
  // Same arguments as run_program.
  RunningProgram(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env, bool inherit_environment = true,
                 ProgramOptions options = {});
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  // Kills the program if it still runs.
  ~RunningProgram();

  pid_t pid() const { return pid_; }
  // Queues `text` for the program's standard input; it is written while the program is waited on.
  void send(std::string_view text);
  void close_input();
  // Waits until the program's standard output so far satisfies `condition` (or holds `text`),
  // or `timeout` passes or the output ends; answers whether it does.
  bool wait_for_output(const std::function<bool(const std::string& out)>& condition,
                       std::chrono::seconds timeout);
  bool wait_for_output(std::string_view text, std::chrono::seconds timeout);
  // The same for what the program wrote on standard error.
  bool wait_for_error_output(std::string_view text, std::chrono::seconds timeout);
  // Waits until the program has read everything written to its input so far (its pipe is
  // empty), or `timeout` passes; answers whether it has. How a test knows that a line it wrote
  // is in the program's hands before it writes the next.
  bool wait_until_input_read(std::chrono::seconds timeout);
  // The bytes waiting in the pipe of standard output, and how many it holds at most: a test
  // that never reads it sees when the program can write no more.
  std::size_t output_waiting() const;
  std::size_t output_capacity() const;

  // Sends `signal` and waits until the program has taken it (it is no longer pending), or
  // `timeout` passes; answers whether it was taken. A second signal sent after it is then one
  // of its own, not merged with the first.
  bool send_signal(int signal, std::chrono::seconds timeout);

  // A line at a time (ProgramOptions::line_at_a_time). Writes `line` and a line feed at once;
  // false once the program's input is gone. Safe from several threads.
  bool send_line(std::string_view line);
  // The next line of standard output (without its line feed); none at the end of the output or
  // once `timeout` passes. One reading thread at a time.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::hours(24));

  // Waits until the program has ended (killing it after `timeout`) and answers what it did.
  ProgramRun finish(std::chrono::seconds timeout);
  // The same without closing its input, writing to it or reading its standard output, as when
  // the client has stopped reading: only standard error is taken as it comes.
  ProgramRun wait_for_end(std::chrono::milliseconds timeout);

 private:
  // Moves input and output along until `done` holds or the deadline passes.
  template <class Done>
  bool pump(std::chrono::steady_clock::time_point deadline, Done&& done);
  void read_error_lines(int fd);
  ProgramRun finish_lines(std::chrono::seconds timeout);
  // Waits for the program's status until `deadline`, killing it then; takes standard error as
  // it comes when no thread does.
  void wait_for_status(std::chrono::steady_clock::time_point deadline);
  // Opens ProgramOptions::input_file as the program's input, or starts the `cat` that feeds it.
  int open_input_file();
  void reap_cat();

  pid_t pid_ = -1;
  pid_t cat_pid_ = -1;  // the `cat` that feeds the input (ProgramOptions::input_through_cat)
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  int unread_err_fd_ = -1;  // ProgramOptions::error_unread: open, never read, until destroyed
  ProgramOptions options_;
  bool close_input_when_sent_ = false;
  std::string pending_input_;
  std::size_t input_written_ = 0;  // the front of pending_input_ already written
  ProgramRun run_;
  bool finished_ = false;
  // A line at a time: the writers share the input, the standard error thread fills run_.err.
  std::mutex write_mutex_;
  std::mutex read_mutex_;
  std::mutex err_mutex_;
  std::string unread_output_;
  std::atomic<bool> program_ended_{false};
  std::thread error_reader_;
};

// The environment of a headless run isolated in `home`: its data and log folders under it, the
// update check skipped, and a service address where nothing listens.
inline std::map<std::string, std::string> headless_environment(const std::filesystem::path& home) {
  return {{"HOME", home.string()},
          {"XDG_DATA_HOME", kUnset},
          {"XDG_STATE_HOME", kUnset},
          {"KELMO_SKIP_UPDATE_CHECK", "1"},
          {"VITE_API_URL", "http://127.0.0.1:9"}};
}

// The same for the program's test build, whose end and restart wait for the calls running
// `end_wait` at most (KELMO_TEST_END_WAIT_MS), and whose end folds the database's log within
// `fold_budget` (KELMO_TEST_FOLD_BUDGET_MS).
inline std::map<std::string, std::string> bounded_environment(
    const std::filesystem::path& home, std::chrono::milliseconds end_wait,
    std::chrono::milliseconds fold_budget) {
  auto env = headless_environment(home);
  env["KELMO_TEST_END_WAIT_MS"] = std::to_string(end_wait.count());
  env["KELMO_TEST_FOLD_BUDGET_MS"] = std::to_string(fold_budget.count());
  return env;
}

// The kelmo.db of a headless run isolated in `home`.
inline std::filesystem::path database_of(const std::filesystem::path& home) {
  return home / ".local/share/app.kelmo.desktop/kelmo.db";
}

// One headless run of the program `binary` isolated in `home`, fed `requests` (objects with "id",
// "cmd" and "args"; they may run concurrently): the answer lines by request id, as text. A run that
// does not end with status 0 fails the test.
std::map<int, std::string> run_headless_calls(const std::string& binary,
                                              const std::filesystem::path& home,
                                              const std::vector<nlohmann::json>& requests);

// The sync queue of the kelmo.db a headless run in `home` left behind, one entry a line:
// "operation entity_id payload", in queue order.
std::vector<std::string> queued_edits(const std::filesystem::path& home);

// What a copy of the kelmo.db at `database` made without its -wal and -shm files holds, as a
// backup of the file alone would: its tables, the ids of its pages and the entity ids of its
// sync queue. The copy goes into `folder`; a copy that SQLite does not find intact fails the
// test.
struct DatabaseCopy {
  bool intact = false;
  std::vector<std::string> tables;  // sorted
  std::vector<std::string> pages;   // sorted
  std::vector<std::string> queued;  // sorted
};
DatabaseCopy copy_database_alone(const std::filesystem::path& database,
                                 const std::filesystem::path& folder);
// The same for a copy of kelmo.db with its write-ahead log (-wal), as what SQLite would read
// after the program ended without folding the log: SQLite rebuilds the log's index (-shm).
DatabaseCopy copy_database_with_log(const std::filesystem::path& database,
                                    const std::filesystem::path& folder);

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

// Splits text into its lines (without the line feeds).
std::vector<std::string> lines_of(const std::string& text);

// Runs the headless program `binary` once, isolated in `home` (headless_environment), with these
// request lines, which it may answer in any order; answers each answer line whose id is an
// integer, as written, by that id. A run that does not exit 0 fails the test.
std::map<int, std::string> run_headless_lines(const std::string& binary,
                                              const std::filesystem::path& home,
                                              const std::vector<std::string>& lines);

}  // namespace kelmo::testing
