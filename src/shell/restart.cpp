/*
 * Replaces the running process by execv, which keeps the process id. The executable's path is read
 * once into a string shared by remember_executable_path and executable_path. reexec flushes
 * output, then marks descriptors close-on-exec, then execs; marking closes nothing by itself, so
 * after a failed exec the caller still has its descriptors open.
 */
#include "shell/restart.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace kelmo::shell {

namespace {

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
    // Skips "." and "..", which are not numbers, the standard streams, and the descriptor of this
    // listing, which closedir closes below.
    if (end == entry->d_name || *end != '\0' || fd < 3 || fd == own) continue;
    const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void remember_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) executable_storage() = path.string();
}

std::string executable_path() {
  const auto& path = executable_storage();
  return path.empty() ? std::string("/proc/self/exe") : path;
}

Status reexec(const std::string& target, const std::vector<std::string>& args) {
  if (args.empty()) return fail("process: the program's arguments are unknown");
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // The pointers borrow from `args`, which therefore has to stay unchanged until execv has read
  // them.
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  // Only the output streams: flushing every stream would wait on standard input's lock while
  // a reader blocks on it.
  std::fflush(stdout);
  // Text still in the stdio buffers would be lost when exec replaces the process's memory.
  std::fflush(stderr);
  close_descriptors_on_exec();
  ::execv(target.c_str(), argv.data());
  return fail("process: failed to restart {}: {}", target, std::strerror(errno));
}

}  // namespace kelmo::shell
