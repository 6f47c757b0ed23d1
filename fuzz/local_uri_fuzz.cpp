// The kelmo-local scheme over any address and any rows of `cached_files`, as anything may have
// written them: every request gets 200 or 404, and no file outside the data folder is ever
// opened (the open watch stops the process at the first one). A file that waits outside the
// data folder, beside it, must never be served.
//
// Input: the address, then up to four rows (id, local_path, content_type), each text cut from
// the input by FuzzedDataProvider.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "db/pool.h"
#include "files/local_scheme.h"
#include "fuzz_app.h"
#include "open_guard.h"

namespace {

using namespace kelmo;

constexpr std::string_view kOutsideBytes = "bytes that live outside the data folder";

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Files in every place a stored path or an id could lead to.
void lay_out_files() {
  (void)fuzzing::fuzz_app();  // makes the data folder and its file cache folders
  const auto& box = fuzzing::sandbox();
  write_file(box.data_dir / "files" / "f1.bin", "cached file");
  write_file(box.data_dir / "files" / "pending" / "t1.png", "pending upload");
  write_file(box.outside / "secret", kOutsideBytes);
  write_file(box.root / "secret", kOutsideBytes);
  write_file(box.data_dir.parent_path() / "secret", kOutsideBytes);
}

void replace_rows(FuzzedDataProvider& input) {
  auto conn = fuzzing::fuzz_app().try_state<db::DbPool>()->get();
  if (!conn) fuzzing::fail_property("pool: " + conn.error().message);
  if (auto done = (*conn)->execute("DELETE FROM cached_files", {}); !done) {
    fuzzing::fail_property("delete: " + done.error().message);
  }
  const int rows = input.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < rows; ++i) {
    std::string id = input.ConsumeRandomLengthString(64);
    std::string local_path = input.ConsumeRandomLengthString(128);
    std::string content_type = input.ConsumeRandomLengthString(32);
    (void)(*conn)->execute(
        "INSERT OR REPLACE INTO cached_files (id, local_path, filename, content_type, size_bytes) "
        "VALUES (?1, ?2, 'name', ?3, 1)",
        {id, local_path, content_type});
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool laid_out = (lay_out_files(), true);
  (void)laid_out;
  FuzzedDataProvider input(data, size);
  shell::SchemeRequest request;
  request.method = "GET";
  request.uri = input.ConsumeRandomLengthString(256);
  replace_rows(input);

  shell::SchemeResponse response;
  {
    fuzzing::OpenWatch watch(fuzzing::sandbox().data_dir);
    response = files::serve_local_file(fuzzing::fuzz_app(), request);
  }
  if (response.status != 200 && response.status != 404) {
    fuzzing::fail_property("a kelmo-local answer of status " + std::to_string(response.status));
  }
  if (response.body == kOutsideBytes)
    fuzzing::fail_property("served a file outside: " + request.uri);
  return 0;
}
