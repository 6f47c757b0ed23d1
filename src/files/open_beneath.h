// Opening a file below a folder without following any symbolic link on the way, so that a link
// placed in the file cache (a cached file, a pending upload, the `pending` folder itself) can
// never carry a read out of it. The system's own resolver does it where it has one
// (support/platform.h); elsewhere each component is opened in turn with O_NOFOLLOW.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <expected>
#include <string_view>

namespace kelmo::files {

// Owns a descriptor and closes it on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor();
  int get() const { return fd_; }
  // Closes now, answering close()'s own error (0 when none): a write can fail only there.
  int close();

 private:
  int fd_;
};

// The errno of a failed open, as the value of the error.
using OpenResult = std::expected<FileDescriptor, int>;

// Opens `relative`, a path below the folder open as `folder` ("a/b", no leading '/'), with
// `flags` (O_CLOEXEC and O_NOFOLLOW are added). A symbolic link anywhere on the path fails
// with ELOOP, a ".." with EXDEV. `flags` should hold O_NONBLOCK where the file may be a FIFO,
// or the open waits for a writer.
OpenResult open_beneath(int folder, std::string_view relative, int flags);

// The same, one component at a time, without the system's resolver: what open_beneath falls
// back to where the system has none (ENOSYS). Exposed so that tests run both ways.
OpenResult open_beneath_by_components(int folder, std::string_view relative, int flags);

}  // namespace kelmo::files
