#include "files/open_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/platform.h"

namespace kelmo::files {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0 ? 0 : errno;
}

namespace {

OpenResult opened(int fd) {
  if (fd < 0) return std::unexpected(errno);
  return FileDescriptor(fd);
}

}  // namespace

OpenResult open_beneath(int folder, std::string_view relative, int flags) {
  // An empty path names the folder itself, as it does for open() after the folder's name.
  const std::string path(relative.empty() ? "." : relative);
  auto fd = platform::open_beneath_folder(folder, path.c_str(), flags);
  if (!fd && fd.error() == ENOSYS) return open_beneath_by_components(folder, relative, flags);
  if (!fd) return std::unexpected(fd.error());
  return FileDescriptor(*fd);
}

OpenResult open_beneath_by_components(int folder, std::string_view relative, int flags) {
  // Folders on the way are opened as paths only (no read right needed, nothing blocks) and
  // checked to be folders: O_NOFOLLOW opens a link itself there rather than failing.
  FileDescriptor current;
  int at = folder;
  while (true) {
    const auto slash = relative.find('/');
    const std::string name(relative.substr(0, slash));
    const bool last = slash == std::string_view::npos;
    if (name == "..") return std::unexpected(EXDEV);
    if (last) return opened(::openat(at, name.empty() ? "." : name.c_str(),
                                     flags | O_CLOEXEC | O_NOFOLLOW));
    relative.remove_prefix(slash + 1);
    if (name.empty() || name == ".") continue;
    auto next = opened(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return next;
    struct stat info {};
    if (::fstat(next->get(), &info) != 0) return std::unexpected(errno);
    if (S_ISLNK(info.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
    current = std::move(*next);
    at = current.get();
  }
}

}  // namespace kelmo::files
