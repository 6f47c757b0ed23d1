// The program's one logging facility. It is ours rather than a logging library's because the
// record layout and the keep-one rotation of the log file are fixed by what users and support
// tooling already read, and no library we ship writes exactly that.
//
// Thread-safety: every member of Logger may be called from any thread. Outputs write a whole
// line under their own lock, so records of different threads never interleave.
#pragma once

#include <fmt/format.h>

#include <chrono>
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

// `text` with its control characters escaped ("\n", "\r", "\t", "\x1f"), for text from
// outside (an address, say) that goes into a record: a line feed in it would otherwise split
// the record in two, and other controls would reach the terminal.
std::string escape_controls(std::string_view text);

class Output {
 public:
  virtual ~Output() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes to a stdio stream (standard output, or standard error in headless mode).
class StreamOutput final : public Output {
 public:
  explicit StreamOutput(std::FILE* stream) : stream_(stream) {}
  void write(std::string_view line) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
};

// The log file with its size cap: when a record would take the file past the cap, the file is
// deleted and begun anew, so there is never more than one file.
//
// Other programs may write the same file (two programs on one profile), and a log rotator may
// move or remove it. So the size is the open file's, never a count of our own bytes, and before
// each record the open file is compared with the one the path names (device and inode): when
// the path names another file or none, the record goes to the path's file (created when
// missing), not to a file nobody can read any more. An advisory lock on the file (flock) makes
// the size test and the append one step among our programs, so a file shared by two passes the
// cap by no more than one record, as a file of one program does. Each record costs a lock and
// an unlock, an fstat and a stat of the path beside its write.
class FileOutput final : public Output {
 public:
  static Result<std::unique_ptr<FileOutput>> open(const std::filesystem::path& path,
                                                  std::uint64_t max_bytes = MAX_LOG_FILE_BYTES);
  ~FileOutput() override;
  void write(std::string_view line) override;
  // The size of the file the path names now, 0 when there is none.
  std::uint64_t current_size() const;

 private:
  enum class Moment { Opening, Writing };
  FileOutput(std::filesystem::path path, std::uint64_t max_bytes);
  // With mutex_ held: leaves fd_ open and locked on the file the path names, begun anew when
  // at `moment` a record of `record_bytes` does not fit; the errno of a failure otherwise.
  int lock_current(Moment moment, std::uint64_t record_bytes);
  void unlock();

  mutable std::mutex mutex_;
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t max_bytes_;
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
