#include "floor_start_up.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "db/migrations.h"
#include "floor_app_config.h"  // kAppConfig, written by bench/outside/CMakeLists.txt
#include "log/log.h"

namespace kelmo::bench::start_up {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr std::size_t kSyncWorkerStackBytes = 2 * 1024 * 1024;
constexpr auto kSyncInterval = std::chrono::seconds(15);

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

[[noreturn]] void fail_errno(const std::string& what) { fail(what + ": " + std::strerror(errno)); }

// The log file with its size cap, and standard error: a record is formatted once and written
// with one write to each. The file's size is counted from the bytes this process writes.
class Log {
 public:
  void open(std::string path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    struct stat status {};
    if (fd_ < 0 || ::fstat(fd_, &status) != 0) fail_errno("cannot open " + path_);
    size_ = static_cast<std::uint64_t>(status.st_size);
    if (size_ >= log::MAX_LOG_FILE_BYTES) begin_anew();
  }

  void write(std::string_view target, std::string_view level, std::string_view message) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char stamp[64];
    const int length =
        std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d][", utc.tm_year + 1900,
                      utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    std::string line(stamp, static_cast<std::size_t>(length));
    line.append(target).append("][").append(level).append("] ").append(message) += '\n';

    std::lock_guard lock(mutex_);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    if (size_ != 0 && size_ + line.size() > log::MAX_LOG_FILE_BYTES) begin_anew();
    if (::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      size_ += line.size();
    }
  }

 private:
  // With mutex_ held: the file deleted and created anew.
  void begin_anew() {
    ::close(fd_);
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) fail_errno("cannot create " + path_);
    size_ = 0;
  }

  std::mutex mutex_;
  std::string path_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Never destroyed: the sync worker's thread may log until the process is gone.
Log& the_log() {
  static Log& log = *new Log;
  return log;
}

// Makes `dir` and its missing parents with `mode`; a folder that is there costs one stat.
void make_dirs(const std::string& dir, mode_t mode) {
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0) {
    if (!S_ISDIR(status.st_mode)) fail(dir + " is not a directory");
    return;
  }
  const auto slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) make_dirs(dir.substr(0, slash), mode);
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) fail_errno("cannot create " + dir);
}

// The folder an XDG variable names when it holds an absolute path, else HOME/`under_home`.
std::string base_dir(const char* variable, const char* under_home) {
  const char* set = std::getenv(variable);
  if (set != nullptr && set[0] == '/') return set;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') fail("unknown home directory");
  return std::string(home) + '/' + under_home;
}

// Starts `body` on a thread with a stack of `stack_bytes`: detached, or joined before this
// returns.
void run_thread(std::size_t stack_bytes, bool detached, void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_bytes);
  if (detached) pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = pthread_create(&thread, &attributes, body, argument);
  pthread_attr_destroy(&attributes);
  if (failed != 0) fail(std::string("cannot start a thread: ") + std::strerror(failed));
  if (!detached) pthread_join(thread, nullptr);
}

// What the folders and the log file are named by.
struct Context {
  std::string identifier;
  std::string product_name;
};

void* build_context(void* out) {
  auto& context = *static_cast<Context*>(out);
  const auto config = nlohmann::ordered_json::parse(kAppConfig, nullptr, false);
  const auto text = [&](const char* key) {
    const auto found = config.find(key);
    return found != config.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (config.is_object()) {
    context.identifier = text("identifier");
    context.product_name = text("productName");
  }
  return nullptr;
}

// The worker's loop: a cycle every 15 s, the first one included. A start that the row times
// ends long before the first.
struct SyncCycles {
  asio::steady_timer timer;

  void arm() {
    timer.expires_after(kSyncInterval);
    timer.async_wait([this](const std::error_code& error) {
      if (!error) arm();
    });
  }
};

void* run_sync_worker(void*) {
  asio::io_context io;
  SyncCycles cycles{asio::steady_timer(io)};
  the_log().write("kelmo_desktop_lib::sync_engine", "INFO", "sync: worker started");
  cycles.arm();
  io.run();
  return nullptr;
}

}  // namespace

std::string before_database() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);

  Context context;
  run_thread(kContextStackBytes, /*detached=*/false, build_context, &context);
  if (context.identifier.empty() || context.product_name.empty()) {
    fail("the configuration names no identifier or product");
  }

  const std::string log_dir = base_dir("XDG_STATE_HOME", ".local/state") + '/' + context.identifier;
  make_dirs(log_dir, 0700);
  the_log().open(log_dir + '/' + context.product_name + ".log");

  const std::string data_dir = base_dir("XDG_DATA_HOME", ".local/share") + '/' + context.identifier;
  make_dirs(data_dir, 0700);
  make_dirs(data_dir + "/files/pending", 0777);
  return data_dir + "/kelmo.db";
}

void after_database(sqlite3* db) {
  sqlite3_stmt* version = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &version, nullptr) != SQLITE_OK ||
      sqlite3_step(version) != SQLITE_ROW) {
    sqlite3_finalize(version);
    fail(std::string("cannot read the schema version: ") + sqlite3_errmsg(db));
  }
  const std::int64_t at = sqlite3_column_int64(version, 0);
  sqlite3_finalize(version);
  if (at < db::SCHEMA_VERSION) fail("the database is older than the program's schema");
  if (std::getenv("KELMO_SKIP_UPDATE_CHECK") == nullptr) {
    fail("this floor has no update check: set KELMO_SKIP_UPDATE_CHECK");
  }

  run_thread(kSyncWorkerStackBytes, /*detached=*/true, run_sync_worker, nullptr);
  the_log().write("kelmo_desktop_lib::updater", "INFO",
                  "updater: startup check skipped (dev build or KELMO_SKIP_UPDATE_CHECK)");
  constexpr std::string_view kEvent =
      "{\"event\":\"update-status\",\"payload\":{\"phase\":\"upToDate\"}}\n";
  std::fwrite(kEvent.data(), 1, kEvent.size(), stdout);
  std::fflush(stdout);
}

void log_command(std::string_view name) {
  the_log().write("kelmo_desktop_lib", "DEBUG", std::string("ipc: ").append(name));
}

}  // namespace kelmo::bench::start_up
