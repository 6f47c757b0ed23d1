// The program's one logging facility. It is ours rather than a logging library's because the
// record layout and the keep-one rotation of the log file are fixed by what users and support
// tooling already read, and no library we ship writes exactly that.
//
// Thread-safety: every member of Logger may be called from any thread. Outputs write a whole
// line at once, so records of different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelmo::log {

// Ordered from the most severe: a record passes when its level is <= the allowed level.
enum class Level { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(Level level);

inline constexpr std::uint64_t MAX_LOG_FILE_BYTES = 40000;

struct Filter {
  Level global = Level::Debug;
  // Per-target caps: a cap covers its target and every target beneath it ("name::...").
  std::vector<std::pair<std::string, Level>> caps;

  Level level_for(std::string_view target) const;
  bool allows(std::string_view target, Level level) const { return level <= level_for(target); }
};

// The filter the program runs with: debug globally, info for the TLS, HTTP and window-system
// layers under the names those libraries log as.
Filter default_filter();

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", time in UTC.
std::string format_record(std::chrono::system_clock::time_point when, std::string_view target,
                          Level level, std::string_view message);

// `text` with its control characters escaped, for text from outside (an address, say) that
// goes into a record: a line break in it would otherwise split the record in two, and other
// controls would reach the terminal. C0 controls and DEL become "\n", "\r", "\t" or "\x1f";
// the C1 controls (U+0080..U+009F, among them NEL) and the line and paragraph separators
// (U+2028, U+2029), which readers that split on Unicode line breaks also end a line at, become
// "\u0085", "\u2028". Invalid UTF-8 is replaced by U+FFFD first, so that no reader, however
// lenient, decodes a control out of a malformed sequence.
std::string escape_controls(std::string_view text);

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view line) = 0;
  // Waits until every record given has gone out, or `deadline` passes; true when all went out.
  virtual bool flush(std::chrono::steady_clock::time_point /*deadline*/) { return true; }
};

// How the console is kept; the defaults are the program's.
struct ConsoleOptions {
  // Records given and not yet written (those under way included) are kept up to this many
  // bytes; beyond it the console drops them (a record alone is always kept, however long).
  std::size_t queue_bytes = 1024 * 1024;
};

// The console: a stdio stream's descriptor (standard output, or standard error in headless
// mode), written by a thread of its own, so that a reader who stopped reading holds that thread
// alone, in write(2), and never a call's thread nor the end. A record costs its thread a push
// onto the queue; the writer takes all that is queued at each turn.
//
// A record that finds the queue full is dropped from the console (the log file keeps it), and so
// is every record after it until the console has taken all that was queued; then one record
// says how many were not written, before the records that follow.
//
// The writer writes through a descriptor of its own (a duplicate), so that it never writes to a
// descriptor number that was closed and reused after the output was destroyed. It is detached:
// a writer blocked on a reader who never reads ends with the process.
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(std::FILE* stream, ConsoleOptions options = {});
  // The writer writes what is queued and ends; this does not wait for it.
  ~StreamOutput() override;
  void write(std::string_view line) override;
  // On the writer thread itself it returns at once, as it could never be satisfied there.
  bool flush(std::chrono::steady_clock::time_point deadline) override;
  // The bytes of the records given and not yet written, those under way included.
  std::size_t queued_bytes() const;

 private:
  struct Console;
  std::shared_ptr<Console> console_;
};

// How the log file is kept; the defaults are the program's. Tests set the look period to 0 to
// have every record look, and so wait for no period to pass.
struct FileOptions {
  // Before a record would take the file past this, the file is begun anew.
  std::uint64_t max_bytes = MAX_LOG_FILE_BYTES;
  // The longest time between two looks at the file and its path while records are written.
  std::chrono::milliseconds look_period{100};
  // How long beginning the file anew waits for the file's lock while another process holds it,
  // before it goes on without (as on a file system without locks).
  std::chrono::milliseconds lock_wait{5};
};

// The log file with its size cap: when a record would take the file past the cap, the file is
// deleted and begun anew, so there is never more than one file.
//
// Other programs may write the same file (two programs on one profile), and a log rotator may
// move or remove it. Yet a record should cost about one write: an append (O_APPEND), with no
// lock and no look at the file. So the output counts the file's size from its own records, and
// looks at the file (fstat) and at its path (stat: device and inode) before a record only now
// and then: when `look_period` has passed since the last look or a tenth of the cap was written
// since; when the record comes a millisecond or more after the one before (while the output
// was idle, another program may have filled the file); and when the count says the record
// would not fit, which is then tested against the file's own size. A look follows a file moved
// away or removed to the file the path names (made when missing), and takes in what other
// programs appended.
//
// Where another program could break the cap or have a record lost, each record is also
// watched: after it, an fstat of the open file takes in the file's size, and a link count of 0
// says the file was removed while the record went in (another program began it anew), so the
// record is written again to the path's file. Records are watched for a second after someone
// else was seen changing the file, and while the count is within a tenth of the cap. Two
// programs writing side by side then keep the file within the cap plus one record and lose no
// record to each other; a program alone pays the watch only near the cap.
//
// What comes too late: a file moved away gets the records of up to one period before it is
// followed, and a file removed by a rotator takes them with it. Two programs that start writing
// in bursts at the same moment see each other only at their next look, and until then the file
// may pass the cap by up to a tenth of it.
//
// Threads append side by side, each record one write (which the kernel never interleaves with
// another); only a record that looks takes a mutex, and waits for the appends under way. Only
// beginning the file anew takes the file's advisory lock (flock), so that of two programs
// finding the file full at once, one deletes it and the other follows the new file. The lock is
// taken without blocking and given up after `lock_wait`: the log never waits on another process.
class FileOutput final : public Output {
 public:
  static Result<std::unique_ptr<FileOutput>> open(const std::filesystem::path& path,
                                                  FileOptions options = {});
  ~FileOutput() override;
  void write(std::string_view line) override;
  // The size of the file the path names now, 0 when there is none.
  std::uint64_t current_size() const;

 private:
  struct State;
  explicit FileOutput(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Logger {
 public:
  // The process-wide logger. It is never destroyed: detached threads log until the very end.
  static Logger& instance();

  // Installs the filter and the outputs; until then every record is dropped.
  void install(Filter filter, std::vector<std::unique_ptr<Output>> outputs);
  // Removes every output (tests only).
  void reset();

  bool enabled(std::string_view target, Level level) const;
  void write(Level level, std::string_view target, std::string_view message,
             std::source_location where = std::source_location::current());
  // Waits until every record written so far has gone out of every output, or `deadline`
  // passes (a console nobody reads holds it no longer): before the process ends or is replaced
  // at once, which would take the records still queued for the console with it.
  void flush(std::chrono::steady_clock::time_point deadline);

 private:
  Logger() = default;
  mutable std::mutex mutex_;
  bool installed_ = false;
  Filter filter_;
  std::vector<std::shared_ptr<Output>> outputs_;
};

}  // namespace kelmo::log

// A record is only formatted when its level passes the filter.
#define KELMO_LOG(level, target, ...)                                    \
  do {                                                                   \
    auto& kelmo_logger_ = ::kelmo::log::Logger::instance();              \
    if (kelmo_logger_.enabled((target), (level)))                        \
      kelmo_logger_.write((level), (target), ::fmt::format(__VA_ARGS__), \
                          ::std::source_location::current());            \
  } while (0)

// Each source file names its target once: constexpr std::string_view kLogTarget = "...";
#define LOG_ERROR(...) KELMO_LOG(::kelmo::log::Level::Error, kLogTarget, __VA_ARGS__)
#define LOG_WARN(...) KELMO_LOG(::kelmo::log::Level::Warn, kLogTarget, __VA_ARGS__)
#define LOG_INFO(...) KELMO_LOG(::kelmo::log::Level::Info, kLogTarget, __VA_ARGS__)
#define LOG_DEBUG(...) KELMO_LOG(::kelmo::log::Level::Debug, kLogTarget, __VA_ARGS__)
#define LOG_TRACE(...) KELMO_LOG(::kelmo::log::Level::Trace, kLogTarget, __VA_ARGS__)
