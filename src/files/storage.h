// The on-disk file cache: cached workspace files in `files` under the data folder, pending
// uploads in `files/pending`; how their names are formed, how they are written, and the one
// check that every reader and remover of a stored `local_path` goes through.
//
// Thread-safety: every function may be called from any thread; two writers of one name leave
// the file of whichever renamed last, and a reader sees one whole file or the other.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "support/result.h"

namespace kelmo::files {

// The folder of cached files and, inside it, the folder of pending uploads.
std::filesystem::path files_dir(const std::filesystem::path& data_dir);
std::filesystem::path pending_dir(const std::filesystem::path& data_dir);

// Creates `files` and `files/pending` under `data_dir`, with any missing parents (mode 0777
// before the umask); folders that exist already are fine. The error is the file system's text.
Status ensure_file_cache_dirs(const std::filesystem::path& data_dir);

// Whether `id` may name a file of the cache: not empty, and no '/', '\' or "..". The
// kelmo-local scheme applies the same test to the ids it is asked for.
bool is_acceptable_file_id(std::string_view id);

// The file name of an id and the name the caller gave the file: the id, '.', and the text
// after the given name's last '.' lower-cased (Unicode full mapping), or "bin" when it has
// none. Refused when the id is not acceptable, or when the formed name is not one plain path
// component ('/', '\' or NUL in it, or "." or ".."): an extension such as "/x" must not carry
// the name out of its folder.
Result<std::string> cached_file_name(std::string_view id, std::string_view filename);

// Writes `bytes` as `name` in `folder`, a folder below `files_folder` ("" for the files folder
// itself, "pending"): to a fresh temporary name there first, then renamed into place, so a
// reader never sees half a file and a failed write leaves the old file (or none). `folder` is
// reached as reads reach a file (files/open_beneath.h): a link anywhere on it is refused, so a
// `pending` that links elsewhere never receives a byte; a link at `name` is replaced, not
// written through. The temporary names are "..{unique}.tmp": what comes before their last '.'
// holds "..", which no acceptable id does, so the scheme never serves one as an upload.
Status write_file_atomically(const std::filesystem::path& files_folder, std::string_view folder,
                             std::string_view name, std::string_view bytes);

// The file that a stored `local_path` names below the `files` folder. A path that is absolute
// or has a ".." component is refused: the row may have been written by anything.
Result<std::filesystem::path> stored_file_path(const std::filesystem::path& files_folder,
                                               std::string_view local_path);

// How a stored file is named in log records: the `files` folder joined with `local_path`.
std::string stored_path_text(const std::filesystem::path& files_folder,
                             std::string_view local_path);

// Reads the regular file that a stored `local_path` names, whole, reaching it below
// `files_folder` without following a symbolic link (files/open_beneath.h). A link anywhere on
// the path, or a file that is not regular nor a folder (a FIFO, say: it is never waited on),
// is refused with the same text as a path that leads out. Otherwise the error is the file
// system's text ("Is a directory" for a folder).
Result<std::string> read_stored_file(const std::filesystem::path& files_folder,
                                     std::string_view local_path);

// Removes the regular file or link that a stored `local_path` names, its folder reached
// without following links; a file that is already gone is no failure. A refused path, a link
// on the way, a directory, or any other failure answers its text.
Status remove_stored_file(const std::filesystem::path& files_folder, std::string_view local_path);

}  // namespace kelmo::files
