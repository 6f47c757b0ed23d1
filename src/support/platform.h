// What differs between operating systems, in one place: naming a thread, the program's own
// executable and running it again, giving freed heap back, counting the pages a thread touched,
// opening a file below a folder with the system's own resolver, swapping two paths in one step,
// and the names of the files opened at run time (the libraries loaded on first use, the window
// module). Linux: platform_linux.cpp. No other file of src/ outside a window backend reads
// /proc, names a library's file or makes a system call of one system only; a second platform
// adds its own platform_*.cpp here and changes no caller.
//
// Thread-safety: every function may be called from any thread, except where noted.
#pragma once

#include <signal.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace kelmo::platform {

// Gives the calling thread `name` at the system's level (what `top -H` shows), cut to the
// length the system keeps (15 bytes on Linux), which would otherwise refuse it outright.
void name_this_thread(std::string_view name);

// The file of the running executable as the system resolves it now: a symbolic link to the
// program resolves to the program. Fails when the system cannot say.
Result<std::filesystem::path> running_executable();

// Remembers running_executable(): after an update has replaced the file, a restart must run the
// new file, not the replaced one that the process still maps. Start-up calls it once, on the
// main thread, before any other thread runs.
void remember_executable_path();
// The remembered path, or, when there is none, a path that the system resolves to the running
// executable.
std::string executable_path();

// Maps the program's own machine code into the process in one step. Otherwise each first call
// into a page of code not mapped yet stops the thread for a page fault, which on a virtual
// machine is a trip through the hypervisor, and a start runs code from hundreds of pages. The
// code is the executable's file as the page cache holds it: this reads nothing from disk and
// makes all of the code resident (file pages, shared by every run of the program). Answers
// whether the system did it (Linux 5.14 and later can).
bool map_program_code();

// Replaces the process with `target` run with `args` (argv[0] first). Descriptors above
// standard error are closed on the way, so that the new run does not inherit listening sockets
// or files of this one, but for `handover` (from hand_over_bytes; -1 for none), which the new
// run takes with take_handed_over_bytes. Standard output and error are flushed first. Returns
// only when the exec fails.
Status rerun(const std::string& target, const std::vector<std::string>& args, int handover = -1);

// Writes `bytes` whole to `fd`, going on after a signal interrupted a write and waiting (poll)
// while a descriptor someone made non-blocking takes no more. Answers 0, or the error that
// stopped it (errno's value).
int write_all(int fd, std::string_view bytes);

// Bytes that this run hands to the run that replaces it (what the headless reader had read and
// not handed out at a restart): an anonymous in-memory file holding them, named to the new run
// by rerun. Answers its descriptor (close it when the exec failed), or the system's error.
Result<int> hand_over_bytes(std::string_view bytes);
// The bytes the run before this one handed over, once (empty when there are none, and when the
// environment names a descriptor that is not such a file: nothing else is read). Start-up calls
// it on the main thread before any other thread runs: it removes the name from the environment.
std::string take_handed_over_bytes();

// A descriptor from which the signals of `signals` sent to the process are taken, which the
// caller keeps blocked in every thread (Linux's signalfd); non-blocking, closed on exec, and
// above standard error, so that a start-up that reopens closed standard streams is not fooled.
// Answers it, or the system's error (errno's value).
std::expected<int, int> open_signal_descriptor(const sigset_t& signals);
// Takes the next signal waiting on such a descriptor and answers its number; 0 when none waits.
int take_signal(int descriptor);

// Returns the heap's free pages to the system where the allocator can (glibc's malloc_trim);
// elsewhere it does nothing. The allocator keeps what a large piece of work freed for the next
// allocation, and a long-running program that did such work once would hold it for the rest of
// its life. It locks the allocator's arenas one at a time.
void give_back_free_heap();

// How many pages the calling thread has faulted in since it started without reading the disk
// (minor faults: first touches of fresh heap and of file pages already cached), or 0 where the
// system does not count them. The difference over a piece of work says roughly how much memory
// that work made resident.
std::uint64_t thread_page_touches();

// Opens `path`, relative to the folder open as `folder`, with `flags` (O_CLOEXEC and O_NOFOLLOW
// are added), by the system's own resolver, which refuses a symbolic link anywhere on the path
// (ELOOP) and a path that leaves the folder (EXDEV) in the same lookup that opens it. Answers the
// new descriptor, which the caller owns, or the errno; ENOSYS where the system (or the running
// kernel: Linux before 5.6) has no such resolver, and the caller walks the path itself.
std::expected<int, int> open_beneath_folder(int folder, const char* path, int flags);

// Swaps the two existing paths in one step, so that no moment exists without either (Linux's
// renameat2 with RENAME_EXCHANGE). Answers the errno when it fails: EINVAL or ENOSYS where the
// file system or the system cannot swap, and the caller moves them one after the other.
std::expected<void, int> exchange_paths(const char* first, const char* second);

// The files that the loader opens for the libraries the program loads on first use rather than
// links (support/shared_library.h).
const char* curl_library();
const char* archive_library();
const char* icu_common_library();

// The window backend's module: this file name, in the executable's folder.
std::string_view window_module_file_name();

}  // namespace kelmo::platform
