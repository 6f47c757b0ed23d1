#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unicode/uversion.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "support/platform.h"

// The first byte of the executable's image and the end of its code, both set by the linker.
extern "C" char __executable_start[];
extern "C" char etext[];

namespace kelmo::platform {

namespace {

// The kernel keeps 15 bytes of a thread's name and refuses a longer one outright.
constexpr std::size_t kThreadNameBytes = 15;

constexpr const char* kOwnExecutable = "/proc/self/exe";

// ICU carries its major version in its file name: the headers the program is built with say
// which.
#define KELMO_PLATFORM_TEXT(value) KELMO_PLATFORM_TEXT_OF(value)
#define KELMO_PLATFORM_TEXT_OF(value) #value

std::string& executable_storage() {
  static auto* path = new std::string();
  return *path;
}

void close_descriptors_on_exec() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: mark them one by one.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void name_this_thread(std::string_view name) {
  const std::string system_name(name.substr(0, kThreadNameBytes));
  ::pthread_setname_np(::pthread_self(), system_name.c_str());
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  auto path = std::filesystem::read_symlink(kOwnExecutable, error);
  if (error) return fail("cannot find the program's own file: {}", error.message());
  return path;
}

bool map_program_code() {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (page <= 0) return false;
  const auto start = reinterpret_cast<std::uintptr_t>(__executable_start) &
                     ~(static_cast<std::uintptr_t>(page) - 1);
  const auto end = reinterpret_cast<std::uintptr_t>(etext);
  // A kernel without the call refuses it (EINVAL): the faults then come one by one, as before.
  return ::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_READ) == 0;
}

void remember_executable_path() {
  if (auto path = running_executable()) executable_storage() = path->string();
}

std::string executable_path() {
  const auto& path = executable_storage();
  return path.empty() ? std::string(kOwnExecutable) : path;
}

namespace {

// The environment variable that names the handed-over file to the new run, and the name the
// file carries, by which the new run knows it for one of ours.
constexpr std::string_view kHandoverVariable = "KELMO_HANDED_OVER_INPUT_FD";
constexpr const char* kHandoverName = "kelmo-handed-over-input";

// This process's environment, with the handover variable set to `handover` (or left out).
std::vector<std::string> environment_with_handover(int handover) {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kHandoverVariable) && text.size() > kHandoverVariable.size() &&
        text[kHandoverVariable.size()] == '=') {
      continue;
    }
    entries.emplace_back(text);
  }
  if (handover >= 0) entries.push_back(fmt::format("{}={}", kHandoverVariable, handover));
  return entries;
}

}  // namespace

Status rerun(const std::string& target, const std::vector<std::string>& args, int handover) {
  if (args.empty()) return fail("process: the program's arguments are unknown");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = environment_with_handover(handover);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Only the output streams: flushing every stream would wait on standard input's lock while
  // a reader blocks on it.
  std::fflush(stdout);
  std::fflush(stderr);
  close_descriptors_on_exec();
  if (handover >= 0) ::fcntl(handover, F_SETFD, 0);
  ::execve(target.c_str(), argv.data(), envp.data());
  const int error = errno;
  if (handover >= 0) ::fcntl(handover, F_SETFD, FD_CLOEXEC);
  return fail("process: failed to restart {}: {}", target, std::strerror(error));
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{fd, POLLOUT, 0};
      (void)::poll(&ready, 1, -1);
      continue;
    }
    if (n <= 0) return n < 0 ? errno : EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Result<int> hand_over_bytes(std::string_view bytes) {
  const int fd = ::memfd_create(kHandoverName, MFD_CLOEXEC);
  if (fd < 0) return fail("process: no file to hand the input over in: {}", std::strerror(errno));
  if (const int error = write_all(fd, bytes); error != 0) {
    ::close(fd);
    return fail("process: could not hand the input over: {}", std::strerror(error));
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string take_handed_over_bytes() {
  const std::string variable(kHandoverVariable);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr) return {};
  const std::string text(value);
  ::unsetenv(variable.c_str());
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (error != std::errc() || end != text.data() + text.size() || fd < 3) return {};
  // Only a file this program made for it: a descriptor named by hand (standard input, a file
  // given with 3<) is left alone.
  char link[64];
  const std::string fd_path = fmt::format("/proc/self/fd/{}", fd);
  const ssize_t length = ::readlink(fd_path.c_str(), link, sizeof link - 1);
  if (length <= 0) return {};
  const std::string expected = fmt::format("/memfd:{}", kHandoverName);
  if (!std::string_view(link, static_cast<std::size_t>(length)).starts_with(expected)) return {};
  std::string bytes;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

std::expected<int, int> open_signal_descriptor(const sigset_t& signals) {
  const int fd = ::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int error = errno;
  ::close(fd);
  if (moved < 0) return std::unexpected(error);
  return moved;
}

int take_signal(int descriptor) {
  signalfd_siginfo info{};
  for (;;) {
    const ssize_t n = ::read(descriptor, &info, sizeof info);
    if (n == static_cast<ssize_t>(sizeof info)) return static_cast<int>(info.ssi_signo);
    if (n < 0 && errno == EINTR) continue;
    return 0;
  }
}

void give_back_free_heap() { ::malloc_trim(0); }

std::uint64_t thread_page_touches() {
  rusage usage{};
  if (::getrusage(RUSAGE_THREAD, &usage) != 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_minflt);
}

std::expected<int, int> open_beneath_folder(int folder, const char* path, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC | O_NOFOLLOW);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  do {
    fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
  } while (fd < 0 && errno == EAGAIN);  // a rename elsewhere raced the lookup: look again
  if (fd < 0) return std::unexpected(errno);
  return static_cast<int>(fd);
}

std::expected<void, int> exchange_paths(const char* first, const char* second) {
  if (::renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

const char* curl_library() { return "libcurl.so.4"; }

const char* archive_library() { return "libarchive.so.13"; }

const char* icu_common_library() {
  return "libicuuc.so." KELMO_PLATFORM_TEXT(U_ICU_VERSION_MAJOR_NUM);
}

std::string_view window_module_file_name() { return "kelmo-desktop-window.so"; }

}  // namespace kelmo::platform
