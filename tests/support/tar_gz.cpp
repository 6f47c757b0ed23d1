/*
 * Writes tar entries with libarchive into one memory buffer, through a gzip filter, and returns
 * the used part as a string. Each entry is built in a fixed order: path, type, mode and time, then
 * the link target or size its kind needs, then the header, then a File's bytes. A libarchive
 * failure on open or on a header is thrown as a runtime_error with its text.
 */
#include "support/tar_gz.h"

#include <archive.h>
#include <archive_entry.h>

#include <random>
#include <stdexcept>

namespace kelmo::testing {

namespace {

// A hard link has no file type of its own in libarchive: it is a regular entry whose hardlink
// target is set later, in tar_gz.
unsigned file_type(TarEntry::Kind kind) {
  switch (kind) {
    case TarEntry::Kind::Folder:
      return AE_IFDIR;
    case TarEntry::Kind::Symlink:
      return AE_IFLNK;
    case TarEntry::Kind::Fifo:
      return AE_IFIFO;
    case TarEntry::Kind::File:
    case TarEntry::Kind::Hardlink:
      return AE_IFREG;
  }
  return AE_IFREG;
}

}  // namespace

std::string incompressible_bytes(std::size_t size) {
  // The seed is fixed and the standard defines the mt19937 sequence, so the bytes repeat from run
  // to run; the cast keeps the low byte of each number.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (auto& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

std::string tar_gz(const std::vector<TarEntry>& entries) {
  archive* out = archive_write_new();
  archive_write_add_filter_gzip(out);
  archive_write_set_format_pax_restricted(out);
  // Test archives are small; 16 MiB holds any of them.
  std::vector<char> buffer(1 << 24);
  // libarchive updates this count as it writes, so it must outlive the archive handle.
  std::size_t used = 0;
  if (archive_write_open_memory(out, buffer.data(), buffer.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(out));
  }
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    archive_entry_set_filetype(entry, file_type(item.kind));
    archive_entry_set_perm(entry, static_cast<mode_t>(item.mode));
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (item.kind == TarEntry::Kind::Symlink) archive_entry_set_symlink(entry, item.target.c_str());
    if (item.kind == TarEntry::Kind::Hardlink)
      archive_entry_set_hardlink(entry, item.target.c_str());
    // The size has to be known before the header is written, because the tar header records it and
    // libarchive accepts no more data than it announces.
    if (item.kind == TarEntry::Kind::File) {
      archive_entry_set_size(entry, static_cast<la_int64_t>(item.content.size()));
    }
    if (archive_write_header(out, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(out));
    }
    if (item.kind == TarEntry::Kind::File && !item.content.empty()) {
      archive_write_data(out, item.content.data(), item.content.size());
    }
    archive_entry_free(entry);
  }
  // Closing writes the end-of-archive blocks and the gzip trailer, so `used` is final only after
  // it.
  archive_write_close(out);
  archive_write_free(out);
  return std::string(buffer.data(), used);
}

}  // namespace kelmo::testing
