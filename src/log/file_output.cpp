// The log file: FileOutput of log.h.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "log/log.h"
#include "support/platform.h"

namespace kelmo::log {

namespace {

using Clock = std::chrono::steady_clock;

// A turn of settling either settles or moves to a newer file; another program that kept
// beginning the file anew at the same moment could turn a record round forever, so after this
// many turns it is written where it stands.
constexpr int kTurns = 8;

// How long records are watched after someone else was seen changing the file.
constexpr Clock::duration kWatchSpan = std::chrono::seconds(1);

// A record that comes this long after the one before looks at the file first: while this
// output was idle (or its thread was not run), another program may have written the file up
// to the cap. Records in a burst come closer together and look only now and then.
constexpr Clock::duration kIdle = std::chrono::milliseconds(1);

int open_log_fd(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void report_failure(const std::filesystem::path& path, int error) {
  // The facility cannot log its own failure; standard error is the only place left.
  std::string text =
      fmt::format("log: failed to write to {}: {}\n", path.string(), std::strerror(error));
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

// At start-up a file at the cap is begun anew; later, a record that would take the file past
// the cap begins it anew, unless the file is empty (a record longer than the cap is written
// whole).
bool full(bool opening, std::uint64_t size, std::uint64_t record_bytes, std::uint64_t max_bytes) {
  return opening ? size >= max_bytes : size != 0 && size + record_bytes > max_bytes;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the file's lock if it can within `wait`, without ever blocking: another process may
// hold it as long as it likes (`flock -x Kelmo.log sleep 40`), and the log must not wait on it.
// Goes on without when the file system has no locks.
void lock_within(int fd, std::chrono::milliseconds wait) {
  const auto give_up = Clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || Clock::now() >= give_up) return;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

Clock::rep ticks(Clock::time_point at) { return at.time_since_epoch().count(); }

}  // namespace

// Records are written two ways. The quick way, taken by threads side by side with no lock
// between them, appends a record that the count says fits, and watches it when it should. The
// slow way, one thread at a time under `mutex` and with no quick record in flight, looks at the
// file and its path, follows or begins the file anew, and then appends. Only the slow way
// changes `fd`, and what it sets the quick way reads after seeing `changing` false.
struct FileOutput::State {
  enum class Moment { Opening, Writing };
  // How a quick record ended: written; turned back before writing because it must look, or
  // because another thread is looking; or written to a file found removed after it.
  enum class Quick { Written, Look, Busy, Removed };

  State(std::filesystem::path file_path, FileOptions file_options)
      : path(std::move(file_path)), options(file_options), margin(options.max_bytes / 10) {}
  ~State() {
    if (const int file = fd.load(); file >= 0) ::close(file);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  Quick write_quickly(std::string_view line, Clock::time_point now);
  void write_slowly(std::string_view line, Clock::time_point now, Quick quick);
  int settle(Moment moment, std::uint64_t record_bytes, Clock::time_point now);
  void begin_anew(Moment moment, std::uint64_t record_bytes);
  bool watch_slowly(Clock::time_point now);

  // Whether a record of `bytes` must look at the file first, the size being `known`.
  bool must_look(Clock::rep now, std::uint64_t known, std::uint64_t bytes) {
    const Clock::rep previous = last_record.exchange(now, std::memory_order_relaxed);
    return fd.load(std::memory_order_relaxed) < 0 ||
           now >= next_look.load(std::memory_order_relaxed) || now - previous > kIdle.count() ||
           known - size_at_look.load(std::memory_order_relaxed) >= margin ||
           full(false, known, bytes, options.max_bytes);
  }
  bool watching(Clock::rep now, std::uint64_t size) const {
    return now < watch_until.load(std::memory_order_relaxed) || size + margin > options.max_bytes;
  }
  void note_change(Clock::rep now) {
    watch_until.store(now + kWatchSpan.count(), std::memory_order_relaxed);
  }

  const std::filesystem::path path;
  const FileOptions options;
  // Within this of the cap records are watched, and after this much of ours the file is
  // looked at.
  const std::uint64_t margin;

  std::mutex mutex;  // one slow record at a time
  std::atomic<bool> changing{false};
  std::atomic<int> in_flight{0};  // quick records under way
  std::atomic<int> fd{-1};
  // The file's size as far as we know it: the last look's or watch's, plus our records since
  // (a quick record counts itself before it is written).
  std::atomic<std::uint64_t> known_size{0};
  std::atomic<std::uint64_t> size_at_look{0};
  std::atomic<Clock::rep> next_look{0};
  std::atomic<Clock::rep> last_record{0};
  std::atomic<Clock::rep> watch_until{0};
};

namespace {

// Holds the file still for a slow record: no quick record starts, and the ones under way (each
// one write and perhaps an fstat) are waited for.
class HeldStill {
 public:
  HeldStill(std::atomic<bool>& changing, const std::atomic<int>& in_flight) : changing_(changing) {
    changing_.store(true);
    while (in_flight.load() != 0) std::this_thread::yield();
  }
  ~HeldStill() { changing_.store(false, std::memory_order_release); }
  HeldStill(const HeldStill&) = delete;
  HeldStill& operator=(const HeldStill&) = delete;

 private:
  std::atomic<bool>& changing_;
};

class UnderWay {
 public:
  explicit UnderWay(std::atomic<int>& in_flight) : in_flight_(in_flight) {
    in_flight_.fetch_add(1);
  }
  ~UnderWay() { in_flight_.fetch_sub(1, std::memory_order_release); }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;

 private:
  std::atomic<int>& in_flight_;
};

}  // namespace

FileOutput::State::Quick FileOutput::State::write_quickly(std::string_view line,
                                                          Clock::time_point now) {
  // The count and the flag pair up with HeldStill's (both sequentially consistent): either the
  // slow record sees this one under way and waits, or this one sees the flag and turns back.
  const UnderWay under_way(in_flight);
  if (changing.load()) return Quick::Busy;
  const Clock::rep at = ticks(now);
  const std::uint64_t bytes = line.size();
  const std::uint64_t before = known_size.fetch_add(bytes, std::memory_order_relaxed);
  if (must_look(at, before, bytes)) {
    known_size.fetch_sub(bytes, std::memory_order_relaxed);
    return Quick::Look;
  }
  const int file = fd.load(std::memory_order_relaxed);
  if (const int error = platform::write_all(file, line); error != 0) {
    report_failure(path, error);
    return Quick::Written;
  }
  if (!watching(at, before + bytes)) return Quick::Written;
  struct stat open_file {};
  if (::fstat(file, &open_file) != 0) return Quick::Written;
  if (open_file.st_nlink == 0) return Quick::Removed;
  // Larger than our records make it: another program appends too. (Smaller: records of our
  // other threads are counted and still under way.)
  const auto size = static_cast<std::uint64_t>(open_file.st_size);
  std::uint64_t known = known_size.load(std::memory_order_relaxed);
  if (size > known) {
    note_change(at);
    while (size > known &&
           !known_size.compare_exchange_weak(known, size, std::memory_order_relaxed)) {
    }
  }
  return Quick::Written;
}

void FileOutput::State::write_slowly(std::string_view line, Clock::time_point now, Quick quick) {
  // Turned back while another thread looked: that look serves this record too, unless a look
  // is due again.
  const std::uint64_t known = known_size.load(std::memory_order_relaxed);
  bool look = quick != Quick::Busy || must_look(ticks(now), known, line.size());
  for (int turn = 0;; ++turn, look = true) {
    if (const int error = look ? settle(Moment::Writing, line.size(), now) : 0; error != 0) {
      report_failure(path, error);
      return;
    }
    if (const int error = platform::write_all(fd.load(std::memory_order_relaxed), line);
        error != 0) {
      report_failure(path, error);
      return;
    }
    known_size.fetch_add(line.size(), std::memory_order_relaxed);
    if (turn + 1 >= kTurns || (!look && !watching(ticks(now), known + line.size())) ||
        watch_slowly(now)) {
      return;
    }
  }
}

// After a slow record: takes in the file's size; false when the file was removed.
bool FileOutput::State::watch_slowly(Clock::time_point now) {
  struct stat open_file {};
  if (::fstat(fd.load(std::memory_order_relaxed), &open_file) != 0) return true;
  if (open_file.st_nlink == 0) return false;
  const auto size = static_cast<std::uint64_t>(open_file.st_size);
  if (size != known_size.load(std::memory_order_relaxed)) {
    note_change(ticks(now));  // another program appends to the file
    known_size.store(size, std::memory_order_relaxed);
  }
  return true;
}

int FileOutput::State::settle(Moment moment, std::uint64_t record_bytes, Clock::time_point now) {
  for (int turn = 0;; ++turn) {
    int file = fd.load(std::memory_order_relaxed);
    const bool opened = file < 0;
    if (opened) {
      file = open_log_fd(path);
      if (file < 0) return errno;
      fd.store(file, std::memory_order_relaxed);
    }
    struct stat open_file {};
    if (::fstat(file, &open_file) != 0) return errno;
    const auto size = static_cast<std::uint64_t>(open_file.st_size);
    // Grown by more than our records since the last look: another program writes it too.
    if (!opened && size != known_size.load(std::memory_order_relaxed)) note_change(ticks(now));
    known_size.store(size, std::memory_order_relaxed);
    size_at_look.store(size, std::memory_order_relaxed);
    next_look.store(ticks(now + options.look_period), std::memory_order_relaxed);
    if (turn >= kTurns) return 0;
    struct stat at_path {};
    if (open_file.st_nlink == 0 || ::stat(path.c_str(), &at_path) != 0 ||
        !same_file(open_file, at_path)) {
      // Removed or moved away: by a rotator, or by another program beginning it anew.
      note_change(ticks(now));
      ::close(file);
      fd.store(-1, std::memory_order_relaxed);
      continue;
    }
    if (!full(moment == Moment::Opening, size, record_bytes, options.max_bytes)) return 0;
    begin_anew(moment, record_bytes);
  }
}

// Deletes the full file, unless the path names another file by now, and closes it.
void FileOutput::State::begin_anew(Moment moment, std::uint64_t record_bytes) {
  const int file = fd.load(std::memory_order_relaxed);
  // Without the lock (another process holds it, or the file system has none) the file is begun
  // anew all the same; only two programs finding it full at the same moment may then both
  // delete a file, the second one the first one's new file.
  lock_within(file, options.lock_wait);
  // Under the lock, the file is looked at again: another program may have begun it anew
  // meanwhile, and then the path names that program's new file, which is followed instead.
  struct stat open_file {};
  struct stat at_path {};
  if (::fstat(file, &open_file) == 0 && ::stat(path.c_str(), &at_path) == 0 &&
      same_file(open_file, at_path) &&
      full(moment == Moment::Opening, static_cast<std::uint64_t>(open_file.st_size), record_bytes,
           options.max_bytes)) {
    ::unlink(path.c_str());
  }
  // Closing gives the lock up: a program waiting for it then finds the path naming another
  // file and follows it.
  ::close(file);
  fd.store(-1, std::memory_order_relaxed);
}

Result<std::unique_ptr<FileOutput>> FileOutput::open(const std::filesystem::path& path,
                                                     FileOptions options) {
  auto state = std::make_unique<State>(path, options);
  if (const int error = state->settle(State::Moment::Opening, 0, Clock::now()); error != 0) {
    if (state->fd.load() < 0) {
      return fail("failed to open log file {}: {}", path.string(), std::strerror(error));
    }
    return fail("failed to begin log file {} anew: {}", path.string(), std::strerror(error));
  }
  return std::unique_ptr<FileOutput>(new FileOutput(std::move(state)));
}

FileOutput::FileOutput(std::unique_ptr<State> state) : state_(std::move(state)) {}

FileOutput::~FileOutput() = default;

void FileOutput::write(std::string_view line) {
  State& state = *state_;
  const State::Quick quick = state.write_quickly(line, Clock::now());
  if (quick == State::Quick::Written) return;
  // Turned back before writing, or written to a file removed meanwhile: it may be in a file
  // nobody can read any more, so it goes to the path's file. One that went in before the
  // removal would have gone with the file; keeping it in the new one does no harm.
  std::lock_guard lock(state.mutex);
  const HeldStill held(state.changing, state.in_flight);
  state.write_slowly(line, Clock::now(), quick);
}

std::uint64_t FileOutput::current_size() const {
  struct stat at_path {};
  if (::stat(state_->path.c_str(), &at_path) != 0) return 0;
  return static_cast<std::uint64_t>(at_path.st_size);
}

}  // namespace kelmo::log
