/*
 * Defines the C library's open and fopen calls again, so that calls bound to these symbols pass
 * through check() before the real function runs. An OpenWatch sets the allowed folder and switches
 * the check on for its lifetime; outside it, calls are only forwarded. The folder and the flag are
 * global, so watches must not overlap: the end of one switches checking off for all threads.
 */
#include "open_guard.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kelmo::fuzzing {

namespace {

namespace fs = std::filesystem;

std::atomic<bool> watching{false};
std::string allowed;  // canonical, with a trailing '/'
// Resolving a path may itself open files and come back into check(); this flag ends that
// recursion, per thread, so that opens on other threads are still judged.
thread_local bool inside_check = false;

// The folder that a relative path of an *at() call starts from.
fs::path base_of(int dirfd) {
  std::error_code ec;
  if (dirfd == AT_FDCWD) return fs::current_path(ec);
  return fs::read_symlink("/proc/self/fd/" + std::to_string(dirfd), ec);
}

void check(int dirfd, const char* path) {
  if (!watching.load() || inside_check || path == nullptr) return;
  inside_check = true;
  fs::path full(path);
  if (full.is_relative()) full = base_of(dirfd) / full;
  std::error_code ec;
  // weakly_canonical follows links in the part of the path that exists and normalizes the rest, so
  // a file about to be created can be judged too.
  const fs::path resolved = fs::weakly_canonical(full, ec);
  const std::string text = (ec ? full.lexically_normal() : resolved).string();
  // The folder itself counts as inside: SQLite opens it to make a new journal's name durable.
  const bool is_folder = text.size() + 1 == allowed.size() && allowed.starts_with(text);
  // With allowed "/s/data/", the text "/s/data/x" passes by prefix and "/s/data" passes as the
  // folder (7 + 1 == 8), while "/s/data2" fails both because of the trailing slash.
  if (!text.starts_with(allowed) && !is_folder) {
    std::fprintf(stderr, "fuzz property broken: opened %s outside %s\n", text.c_str(),
                 allowed.c_str());
    std::fflush(stderr);
    std::abort();
  }
  inside_check = false;
}

template <class Fn>
Fn next(const char* name) {
  // RTLD_NEXT skips the definitions in this executable; calling open by name here would come
  // straight back to the wrapper.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_argument(int flags, va_list args) {
  // O_TMPFILE shares a bit with O_DIRECTORY, so the whole mask is compared; otherwise a plain
  // folder open would read an argument nobody passed.
  const bool has_mode = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has_mode ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

OpenWatch::OpenWatch(const fs::path& allowed_folder) {
  // The folder must exist, since canonical throws otherwise. It is stored before the flag is set,
  // so a thread that sees the flag also sees the folder.
  allowed = fs::canonical(allowed_folder).string() + "/";
  watching.store(true);
}

OpenWatch::~OpenWatch() { watching.store(false); }

}  // namespace kelmo::fuzzing

namespace {

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);
using FopenFn = FILE* (*)(const char*, const char*);

// The mode argument is there only when the flags create a file.
#define KELMO_MODE_ARGUMENT(flags, mode)               \
  mode_t mode = 0;                                     \
  {                                                    \
    va_list args;                                      \
    va_start(args, flags);                             \
    mode = kelmo::fuzzing::mode_argument(flags, args); \
    va_end(args);                                      \
  }

int checked_open(const char* name, const char* path, int flags, mode_t mode) {
  kelmo::fuzzing::check(AT_FDCWD, path);
  return kelmo::fuzzing::next<OpenFn>(name)(path, flags, mode);
}

int checked_openat(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  kelmo::fuzzing::check(dirfd, path);
  return kelmo::fuzzing::next<OpenAtFn>(name)(dirfd, path, flags, mode);
}

// The C library's fopen need not call the exported open, so it is checked on its own.
FILE* checked_fopen(const char* name, const char* path, const char* mode) {
  kelmo::fuzzing::check(AT_FDCWD, path);
  return kelmo::fuzzing::next<FopenFn>(name)(path, mode);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  // va_start works only inside the variadic function itself, which is why this step is a macro.
  KELMO_MODE_ARGUMENT(flags, mode)
  return checked_open("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  KELMO_MODE_ARGUMENT(flags, mode)
  return checked_open("open64", path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  KELMO_MODE_ARGUMENT(flags, mode)
  return checked_openat("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  KELMO_MODE_ARGUMENT(flags, mode)
  return checked_openat("openat64", dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode) { return checked_fopen("fopen", path, mode); }

FILE* fopen64(const char* path, const char* mode) { return checked_fopen("fopen64", path, mode); }

}  // extern "C"
