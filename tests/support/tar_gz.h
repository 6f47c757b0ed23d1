// Builds .tar.gz archives in memory with libarchive, for update archives in tests: plain files,
// folders and links, with any path (hostile ones included).
#pragma once

#include <string>
#include <vector>

namespace kelmo::testing {

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Fifo };
  std::string path;
  std::string content;  // File: its bytes
  Kind kind = Kind::File;
  std::string target;  // Symlink, Hardlink: where it points
  int mode = 0644;
};

inline TarEntry file(std::string path, std::string content, int mode = 0644) {
  return {std::move(path), std::move(content), TarEntry::Kind::File, "", mode};
}
inline TarEntry folder(std::string path) {
  return {std::move(path), "", TarEntry::Kind::Folder, "", 0755};
}
inline TarEntry symlink(std::string path, std::string target) {
  return {std::move(path), "", TarEntry::Kind::Symlink, std::move(target), 0777};
}
inline TarEntry hardlink(std::string path, std::string target) {
  return {std::move(path), "", TarEntry::Kind::Hardlink, std::move(target), 0644};
}
inline TarEntry fifo(std::string path) {
  return {std::move(path), "", TarEntry::Kind::Fifo, "", 0644};
}

// `size` bytes that do not compress (always the same ones), so that an archive holding them
// travels in many pieces.
std::string incompressible_bytes(std::size_t size);

// The gzip-compressed tar of `entries`, in their order.
std::string tar_gz(const std::vector<TarEntry>& entries);

}  // namespace kelmo::testing
