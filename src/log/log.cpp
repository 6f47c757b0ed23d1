#include "log/log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelmo::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

Level Filter::level_for(std::string_view target) const {
  const std::pair<std::string, Level>* best = nullptr;
  for (const auto& cap : caps) {
    if (cap.first == target) return cap.second;
    if (target.size() > cap.first.size() + 1 && target.starts_with(cap.first) &&
        target.substr(cap.first.size(), 2) == "::" &&
        (best == nullptr || cap.first.size() > best->first.size())) {
      best = &cap;
    }
  }
  return best ? best->second : global;
}

Filter default_filter() {
  // TLS, HTTP, its utility layer, HTTP/2, and the window-system layer, as our libraries name
  // themselves when their messages are routed into this facility.
  return Filter{Level::Debug,
                {{"openssl", Level::Info},
                 {"libcurl", Level::Info},
                 {"libcurl::util", Level::Info},
                 {"nghttp2", Level::Info},
                 {"gdk", Level::Info}}};
}

std::string escape_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xF]);
    }
  }
  return out;
}

std::string format_record(std::chrono::system_clock::time_point when, std::string_view target,
                          Level level, std::string_view message) {
  // The calendar by arithmetic: gmtime_r would read the system's time zone file on first use,
  // for a time that needs none.
  const auto day = std::chrono::floor<std::chrono::days>(when);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss time(std::chrono::floor<std::chrono::seconds>(when - day));
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n",
                     static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count(), target, level_name(level),
                     message);
}

void StreamOutput::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
}

namespace {

int open_log_fd(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void report_failure(const std::filesystem::path& path, int error) {
  // The facility cannot log its own failure; standard error is the only place left.
  std::string text =
      fmt::format("log: failed to write to {}: {}\n", path.string(), std::strerror(error));
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

Result<std::unique_ptr<FileOutput>> FileOutput::open(const std::filesystem::path& path,
                                                     std::uint64_t max_bytes) {
  auto output = std::unique_ptr<FileOutput>(new FileOutput(path, max_bytes));
  std::lock_guard lock(output->mutex_);
  output->fd_ = open_log_fd(path);
  if (output->fd_ < 0) {
    return fail("failed to open log file {}: {}", path.string(), std::strerror(errno));
  }
  if (const int error = output->lock_current(Moment::Opening, 0); error != 0) {
    return fail("failed to begin log file {} anew: {}", path.string(), std::strerror(error));
  }
  output->unlock();
  return output;
}

FileOutput::FileOutput(std::filesystem::path path, std::uint64_t max_bytes)
    : path_(std::move(path)), max_bytes_(max_bytes) {}

FileOutput::~FileOutput() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int FileOutput::lock_current(Moment moment, std::uint64_t record_bytes) {
  // Each turn either settles or moves to a newer file; another program that keeps beginning
  // the file anew at the same moment could turn us round forever, so after a few turns the
  // record is written where it stands.
  for (int turn = 0;; ++turn) {
    if (fd_ < 0) {
      fd_ = open_log_fd(path_);
      if (fd_ < 0) return errno;
    }
    // Without the lock (a file system that has none) the size test and the append are still
    // each right; only two programs may then both append past the cap.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
    struct stat open_file {};
    if (::fstat(fd_, &open_file) != 0) return errno;
    if (turn >= 8) return 0;
    struct stat at_path {};
    if (::stat(path_.c_str(), &at_path) != 0 || !same_file(open_file, at_path)) {
      // Moved or removed under us (a rotator, or another program beginning it anew).
      ::close(fd_);
      fd_ = -1;
      continue;
    }
    const auto size = static_cast<std::uint64_t>(open_file.st_size);
    const bool full = moment == Moment::Opening ? size >= max_bytes_
                                                : size != 0 && size + record_bytes > max_bytes_;
    if (!full) return 0;
    // Deleted while we hold its lock: a program that waits for the lock then finds the path
    // naming another file and follows it.
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
  }
}

void FileOutput::unlock() {
  if (fd_ >= 0) ::flock(fd_, LOCK_UN);
}

void FileOutput::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  if (const int error = lock_current(Moment::Writing, line.size()); error != 0) {
    unlock();
    report_failure(path_, error);
    return;
  }
  if (!write_all(fd_, line)) report_failure(path_, errno);
  unlock();
}

std::uint64_t FileOutput::current_size() const {
  struct stat at_path {};
  if (::stat(path_.c_str(), &at_path) != 0) return 0;
  return static_cast<std::uint64_t>(at_path.st_size);
}

Logger& Logger::instance() {
  static Logger* logger = new Logger();  // never destroyed: detached threads log until exit
  return *logger;
}

void Logger::install(Filter filter, std::vector<std::unique_ptr<Output>> outputs) {
  std::lock_guard lock(mutex_);
  filter_ = std::move(filter);
  outputs_.clear();
  for (auto& o : outputs) outputs_.push_back(std::move(o));
  installed_ = true;
}

void Logger::reset() {
  std::lock_guard lock(mutex_);
  outputs_.clear();
  installed_ = false;
}

bool Logger::enabled(std::string_view target, Level level) const {
  std::lock_guard lock(mutex_);
  return installed_ && filter_.allows(target, level);
}

void Logger::write(Level level, std::string_view target, std::string_view message,
                   std::source_location) {
  std::vector<std::shared_ptr<Output>> outputs;
  {
    std::lock_guard lock(mutex_);
    if (!installed_ || !filter_.allows(target, level)) return;
    outputs = outputs_;
  }
  const std::string line = format_record(std::chrono::system_clock::now(), target, level, message);
  for (const auto& output : outputs) output->write(line);
}

}  // namespace kelmo::log
