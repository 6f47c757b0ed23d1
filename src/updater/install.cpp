#include "updater/install.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "support/platform.h"
#include "updater/archive_api.h"

namespace kelmo::updater {

namespace fs = std::filesystem;

Result<Installation> running_installation() {
  std::error_code error;
  const fs::path executable = fs::canonical(platform::executable_path(), error);
  if (error) return fail("cannot find the running program: {}", error.message());
  return Installation{executable.parent_path(), executable.filename().string()};
}

Result<UpdateWorkFolder> UpdateWorkFolder::create(const Installation& installation) {
  const fs::path folder = installation.folder;
  // Formatted rather than concatenated: GCC 12 at -O3 reports a false overflow in the inlined
  // `"." + std::string`.
  std::string pattern =
      (folder.parent_path() / fmt::format(".{}.update-XXXXXX", folder.filename().string()))
          .string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail("cannot prepare the update next to {}: {}", folder.string(), std::strerror(errno));
  }
  return UpdateWorkFolder(fs::path(pattern));
}

UpdateWorkFolder::UpdateWorkFolder(UpdateWorkFolder&& other) noexcept
    : path_(std::move(other.path_)) {
  other.path_.clear();
}

UpdateWorkFolder::~UpdateWorkFolder() {
  if (path_.empty()) return;
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

namespace {

using ReadArchive = std::unique_ptr<archive, decltype(ArchiveApi::read_free)>;
using WriteArchive = std::unique_ptr<archive, decltype(ArchiveApi::write_free)>;

// A path inside the extraction folder, as the archive names it: relative, without "..".
Result<fs::path> inside_path(std::string_view name, std::string_view what) {
  if (name.empty()) return fail("the update archive holds a {} without a name", what);
  if (name.front() == '/') return fail("the update archive holds an absolute {}: {}", what, name);
  const fs::path path(name);
  for (const auto& part : path) {
    if (part == "..") return fail("the update archive holds a {} with \"..\": {}", what, name);
  }
  return path.lexically_normal();
}

// A symbolic link may point anywhere inside the folder, relative to its own place, and nowhere
// else: the installed program must not reach out of its folder through one.
Status check_link_target(const fs::path& entry, std::string_view target) {
  if (target.empty() || target.front() == '/') {
    return fail("the update archive links {} to a place outside it: {}", entry.string(), target);
  }
  const fs::path resolved = (entry.parent_path() / fs::path(target)).lexically_normal();
  if (resolved.empty() || *resolved.begin() == "..") {
    return fail("the update archive links {} to a place outside it: {}", entry.string(), target);
  }
  return {};
}

Status archive_failure(const ArchiveApi& lib, archive* a, std::string_view doing) {
  const char* why = lib.error_string(a);
  return fail("cannot {} the update archive: {}", doing, why != nullptr ? why : "unknown error");
}

// Points the entry at its place under `root`, after refusing what must not be extracted.
Status place_entry(const ArchiveApi& lib, archive_entry* entry, const fs::path& root) {
  const char* raw_name = lib.entry_pathname(entry);
  auto name = inside_path(raw_name != nullptr ? raw_name : "", "path");
  if (!name) return std::unexpected(name.error());
  const char* hardlink = lib.entry_hardlink(entry);
  if (hardlink != nullptr) {
    auto target = inside_path(hardlink, "hard link");
    if (!target) return std::unexpected(target.error());
    lib.entry_set_hardlink(entry, (root / *target).c_str());
  } else {
    switch (lib.entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
        break;
      case AE_IFLNK: {
        const char* target = lib.entry_symlink(entry);
        if (auto ok = check_link_target(*name, target != nullptr ? target : ""); !ok) return ok;
        break;
      }
      default:
        return fail("the update archive holds {}, which is not a file, folder or link",
                    name->string());
    }
  }
  lib.entry_set_pathname(entry, (root / *name).c_str());
  return {};
}

Status copy_data(const ArchiveApi& lib, archive* in, archive* out) {
  for (;;) {
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    const int rc = lib.read_data_block(in, &block, &size, &offset);
    if (rc == ARCHIVE_EOF) return {};
    if (rc != ARCHIVE_OK) return archive_failure(lib, in, "read");
    if (lib.write_data_block(out, block, size, offset) != ARCHIVE_OK) {
      return archive_failure(lib, out, "extract");
    }
  }
}

}  // namespace

Status extract_update_archive(const fs::path& archive_path, const fs::path& into) {
  std::error_code error;
  // The library's own link checks walk every folder of the target path: give it one without
  // links of its own.
  const fs::path root = fs::canonical(into, error);
  if (error) return fail("cannot extract the update into {}: {}", into.string(), error.message());
  auto loaded = libarchive();
  if (!loaded) return fail("cannot read the update archive: {}", loaded.error());
  const ArchiveApi& lib = **loaded;

  ReadArchive in(lib.read_new(), lib.read_free);
  WriteArchive out(lib.write_disk_new(), lib.write_free);
  if (!in || !out) return fail("cannot read the update archive: out of memory");
  lib.read_support_filter_gzip(in.get());
  lib.read_support_format_tar(in.get());
  // Owners and special permission bits are never restored; the library refuses to write through
  // links and refuses ".." once more, behind our own checks.
  lib.write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                            ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (lib.read_open_filename(in.get(), archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return archive_failure(lib, in.get(), "open");
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int rc = lib.read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return archive_failure(lib, in.get(), "read");
    const char* name = lib.entry_pathname(entry);
    if (name != nullptr && fs::path(name).lexically_normal() == ".") continue;  // the root itself
    if (auto placed = place_entry(lib, entry, root); !placed) return placed;
    if (lib.write_header(out.get(), entry) != ARCHIVE_OK) {
      return archive_failure(lib, out.get(), "extract");
    }
    if (auto copied = copy_data(lib, in.get(), out.get()); !copied) return copied;
    if (lib.write_finish_entry(out.get()) != ARCHIVE_OK) {
      return archive_failure(lib, out.get(), "extract");
    }
  }
  if (lib.write_close(out.get()) != ARCHIVE_OK) return archive_failure(lib, out.get(), "extract");
  return {};
}

namespace {

Status rename_failure(const fs::path& from, const fs::path& to, int error = errno) {
  return fail("cannot move {} to {}: {}", from.string(), to.string(), std::strerror(error));
}

// Exchanges the staged folder with the installation in one step, so that no moment exists
// without a whole program folder. File systems without the exchange get two renames, and the
// old folder goes back when the second fails.
Status swap_in(const fs::path& staged, const fs::path& installed, const fs::path& previous) {
  const auto exchanged = platform::exchange_paths(staged.c_str(), installed.c_str());
  if (exchanged) return {};
  if (exchanged.error() != EINVAL && exchanged.error() != ENOSYS) {
    return rename_failure(staged, installed, exchanged.error());
  }
  if (::rename(installed.c_str(), previous.c_str()) != 0) {
    return rename_failure(installed, previous);
  }
  if (::rename(staged.c_str(), installed.c_str()) != 0) {
    Status failed = rename_failure(staged, installed);
    (void)::rename(previous.c_str(), installed.c_str());
    return failed;
  }
  return {};
}

}  // namespace

Status install_update(const fs::path& archive_path, const UpdateWorkFolder& work,
                      const Installation& installation) {
  const fs::path staged = work.path() / "staged";
  std::error_code error;
  fs::create_directory(staged, error);
  if (error) return fail("cannot stage the update: {}", error.message());
  if (auto extracted = extract_update_archive(archive_path, staged); !extracted) return extracted;

  // A restart runs the program's executable from the folder; a folder without it would leave
  // nothing to run.
  const fs::path program = staged / installation.executable;
  const auto status = fs::status(program, error);
  if (error || !fs::is_regular_file(status) ||
      (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return fail("the update archive holds no executable {}", installation.executable);
  }
  // The folder keeps the permissions it was installed with.
  const auto installed = fs::status(installation.folder, error);
  if (error) return fail("cannot read {}: {}", installation.folder.string(), error.message());
  fs::permissions(staged, installed.permissions(), error);
  if (error) return fail("cannot stage the update: {}", error.message());

  return swap_in(staged, installation.folder, work.path() / "previous");
}

}  // namespace kelmo::updater
