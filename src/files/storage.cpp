#include "files/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

#include "files/open_beneath.h"
#include "support/lowercase.h"
#include "support/platform.h"

namespace kelmo::files {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// A name that no other writer in this or another process picks at the same time.
std::string temporary_name() {
  static std::atomic<unsigned long> counter{0};
  return fmt::format("..kelmo-write-{}-{}.tmp", ::getpid(), counter.fetch_add(1));
}

bool has_parent_component(std::string_view path) {
  while (true) {
    const auto slash = path.find('/');
    if (path.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) return false;
    path.remove_prefix(slash + 1);
  }
}

// A path that leads out of the folder, through a link or by "..", and a file that is neither
// regular nor a folder (a FIFO, a device, a socket) get one refusal: none of them is a file
// that the cache wrote.
std::unexpected<Error> leads_out(std::string_view local_path) {
  return fail("the stored path {} leads out of the file cache folder", local_path);
}

// The errors of open_beneath that mean a link or a ".." on the way; ENXIO is a socket's.
bool is_way_out(int error) { return error == ELOOP || error == EXDEV || error == ENXIO; }

}  // namespace

fs::path files_dir(const fs::path& data_dir) { return data_dir / "files"; }

fs::path pending_dir(const fs::path& data_dir) { return files_dir(data_dir) / "pending"; }

Status ensure_file_cache_dirs(const fs::path& data_dir) {
  for (const auto& dir : {files_dir(data_dir), pending_dir(data_dir)}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(ec.message());
  }
  return {};
}

bool is_acceptable_file_id(std::string_view id) {
  return !id.empty() && id.find_first_of("/\\") == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

Result<std::string> cached_file_name(std::string_view id, std::string_view filename) {
  if (!is_acceptable_file_id(id)) return fail("invalid file id: {}", id);
  std::string extension = "bin";
  if (const auto dot = filename.rfind('.'); dot != std::string_view::npos) {
    auto lowered = to_lower_full(filename.substr(dot + 1));
    if (!lowered) return std::unexpected(lowered.error());
    extension = std::move(*lowered);
  }
  std::string name = fmt::format("{}.{}", id, extension);
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos || name == "." ||
      name == "..") {
    return fail("invalid file name: {}", name);
  }
  return name;
}

Status write_file_atomically(const fs::path& files_folder, std::string_view folder,
                             std::string_view name, std::string_view bytes) {
  FileDescriptor top(::open(files_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return fail(errno_text(errno));
  auto refused = [&] {
    return fail("the folder {} leads out of the file cache folder",
                (files_folder / fs::path(folder)).string());
  };
  // O_PATH with O_NOFOLLOW opens a link at the end of the path as itself, and it is refused
  // here; with O_DIRECTORY it would only have said "Not a directory".
  auto dir = open_beneath(top.get(), folder, O_PATH);
  if (!dir) return is_way_out(dir.error()) ? refused() : fail(errno_text(dir.error()));
  struct stat info {};
  if (::fstat(dir->get(), &info) != 0) return fail(errno_text(errno));
  if (S_ISLNK(info.st_mode)) return refused();
  if (!S_ISDIR(info.st_mode)) return fail(errno_text(ENOTDIR));
  std::string temporary;
  int fd = -1;
  while (fd < 0) {
    temporary = temporary_name();
    // O_EXCL never follows a link that holds the name; it fails as the name being taken.
    fd = ::openat(dir->get(), temporary.c_str(),
                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno_text(errno));
  }
  FileDescriptor file(fd);
  Status written;
  if (const int error = platform::write_all(file.get(), bytes); error != 0) {
    written = fail(errno_text(error));
  }
  if (const int closed = file.close(); written && closed != 0) written = fail(errno_text(closed));
  // A rename replaces a link that holds the name; it never writes where the link points.
  const std::string target(name);
  if (written && ::renameat(dir->get(), temporary.c_str(), dir->get(), target.c_str()) != 0) {
    written = fail(errno_text(errno));
  }
  if (!written) ::unlinkat(dir->get(), temporary.c_str(), 0);
  return written;
}

Result<fs::path> stored_file_path(const fs::path& files_folder, std::string_view local_path) {
  if (local_path.starts_with('/') || has_parent_component(local_path)) return leads_out(local_path);
  return files_folder / fs::path(local_path);
}

std::string stored_path_text(const fs::path& files_folder, std::string_view local_path) {
  return (files_folder / fs::path(local_path)).string();
}

Result<std::string> read_stored_file(const fs::path& files_folder, std::string_view local_path) {
  if (auto path = stored_file_path(files_folder, local_path); !path) {
    return std::unexpected(path.error());
  }
  FileDescriptor folder(::open(files_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return fail(errno_text(errno));
  // Not blocking: a FIFO would otherwise hold the open until something writes to it.
  auto file = open_beneath(folder.get(), local_path, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!file) {
    if (is_way_out(file.error())) return leads_out(local_path);
    return fail(errno_text(file.error()));
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) return fail(errno_text(errno));
  if (S_ISDIR(info.st_mode)) return fail(errno_text(EISDIR));
  if (!S_ISREG(info.st_mode)) return leads_out(local_path);
  std::string bytes;
  // The size is only a hint: the file may grow or shrink while it is read.
  bytes.resize(static_cast<std::size_t>(info.st_size) + 1);
  std::size_t used = 0;
  while (true) {
    if (used == bytes.size()) bytes.resize(bytes.size() * 2);
    const ssize_t n = ::read(file->get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_text(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Status remove_stored_file(const fs::path& files_folder, std::string_view local_path) {
  if (auto path = stored_file_path(files_folder, local_path); !path) {
    return std::unexpected(path.error());
  }
  // A file that is already gone is no failure, nor is a folder on its way that is gone.
  auto failure = [local_path](int error) -> Status {
    if (error == ENOENT) return {};
    if (is_way_out(error)) return leads_out(local_path);
    return fail(errno_text(error));
  };
  FileDescriptor folder(::open(files_folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return failure(errno);
  // The folder that holds the file is reached without links, as a read reaches the file: a
  // `pending` that links elsewhere must not have a file there removed.
  const auto slash = local_path.rfind('/');
  FileDescriptor parent;
  if (slash != std::string_view::npos) {
    // O_PATH with O_NOFOLLOW opens a link at the end of the path as itself: it is refused here,
    // where O_DIRECTORY would only have said "Not a directory".
    auto opened = open_beneath(folder.get(), local_path.substr(0, slash), O_PATH);
    if (!opened) return failure(opened.error());
    struct stat info {};
    if (::fstat(opened->get(), &info) != 0) return failure(errno);
    if (S_ISLNK(info.st_mode)) return leads_out(local_path);
    parent = std::move(*opened);
  }
  const std::string_view base =
      slash == std::string_view::npos ? local_path : local_path.substr(slash + 1);
  // "" and "pending/" name a folder, which unlinkat refuses as "Is a directory".
  const std::string name(base.empty() ? std::string_view(".") : base);
  // unlinkat() takes a regular file or a link and refuses a directory, which remove() would
  // take when empty (the `pending` folder itself, say).
  if (::unlinkat(parent.get() >= 0 ? parent.get() : folder.get(), name.c_str(), 0) != 0) {
    return failure(errno);
  }
  return {};
}

}  // namespace kelmo::files
