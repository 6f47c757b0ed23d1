// The file cache with a 50 MiB file. Storing it through the bridge (the request line read into
// a call and routed: the JSON checked, the base64 decoded, the file written, the row stored)
// runs in turn with its floor, which does the same job with the least work (FileDataFloor);
// loading it through the kelmo-local handler (row lookup, stamp, whole read) is measured
// against reading the file with read(), the baseline running first.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <simdjson.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "app/run.h"
#include "bench_env.h"
#include "db/database.h"
#include "files/local_scheme.h"
#include "router/router.h"
#include "shell/app.h"
#include "shell/bridge_protocol.h"
#include "support/base64.h"

namespace kelmo {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t kFileBytes = 50 * 1048576;

// A data folder under a fresh temporary folder, a kelmo.db in it, and the application that
// resolves to it.
class Env {
 public:
  Env() {
    auto pool = db::init_database(data_dir());
    if (!pool) throw std::runtime_error(pool.error().message);
    pool_ = *pool;
    shell::Builder builder;
    builder.backend(std::make_unique<bench::NullBackend>()).invoke_handler(router::route);
    builder.path_environment(
        shell::PathEnvironment{[dir = dir_.path()](const char* name) -> std::optional<std::string> {
                                 if (std::string_view(name) == "XDG_DATA_HOME") return dir.string();
                                 return std::nullopt;
                               },
                               [] { return std::optional<std::string>(); }});
    shell::AppContext context;
    context.config.identifier = "app.kelmo.desktop";
    auto app = builder.build(std::move(context));
    if (!app) throw std::runtime_error(app.error().message);
    app_ = *app;
    app_.manage(pool_);
  }
  ~Env() {
    app_ = {};
    pool_.reset();
  }

  fs::path data_dir() const { return dir_.path() / "app.kelmo.desktop"; }
  fs::path files_dir() const { return data_dir() / "files"; }
  const shell::AppHandle& app() const { return app_; }

 private:
  testing::TempDir dir_;  // removed last, once the connections are closed
  std::shared_ptr<db::DbPool> pool_;
  shell::AppHandle app_;
};

const std::string& file_bytes() {
  static const std::string bytes = [] {
    std::string out(kFileBytes, '\0');
    std::mt19937_64 random(42);
    for (std::size_t i = 0; i + 8 <= out.size(); i += 8) {
      const std::uint64_t value = random();
      std::memcpy(out.data() + i, &value, 8);
    }
    return out;
  }();
  return bytes;
}

const std::string& file_base64() {
  static const std::string text = base64_encode(file_bytes());
  return text;
}

// ---- ratios --------------------------------------------------------------------------------

template <class Body>
double timed_loop(benchmark::State& state, Body&& body) {
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    body();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
  return total / static_cast<double>(state.iterations());
}

void write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw std::runtime_error("open failed");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) throw std::runtime_error("write failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

std::string read_whole(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open failed");
  struct stat info {};
  ::fstat(fd, &info);
  std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t used = 0;
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n <= 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return bytes;
}

// A "Name:   123 kB" line of /proc/self/status, in KiB.
double memory_kib(std::string_view name) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::strtod(line.c_str() + name.size(), nullptr);
  }
  return 0;
}

// ---- storing -------------------------------------------------------------------------------

// The line as the bridge receives it, with simdjson's padding after it.
const std::string& cache_file_data_request() {
  static const std::string request = [] {
    std::string line =
        R"({"id":1,"cmd":"cache_file_data","args":{"file_id":"f1","filename":"f1.bin",)"
        R"("content_type":"application/octet-stream","server_url":"https://files.example/f1",)"
        R"("data_base64":")" +
        file_base64() + R"("}})";
    line.reserve(line.size() + simdjson::SIMDJSON_PADDING);
    return line;
  }();
  return request;
}

simdjson::padded_string_view padded(const std::string& line) {
  return simdjson::padded_string_view(line.data(), line.size(), line.capacity());
}

// Standard base64 with padding decoded by an ordinary checked table decoder: a quad per step,
// any byte outside the alphabet (a misplaced '=' included) refused. Written into `out` without
// clearing it first.
bool decode_base64(std::string_view text, std::string& out) {
  static constexpr auto kTable = [] {
    std::array<std::uint8_t, 256> table{};
    table.fill(0xFF);
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i) {
      table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
    }
    return table;
  }();
  if (text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  bool valid = true;
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* write, std::size_t size) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t quads = text.size() / 4;
    std::uint32_t bad = 0;
    for (std::size_t q = 0; q + (padding != 0) < quads; ++q, in += 4, write += 3) {
      const std::uint32_t a = kTable[in[0]], b = kTable[in[1]], c = kTable[in[2]],
                          d = kTable[in[3]];
      bad |= a | b | c | d;
      const std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
      write[0] = static_cast<char>(bits >> 16);
      write[1] = static_cast<char>(bits >> 8);
      write[2] = static_cast<char>(bits);
    }
    if (padding != 0) {
      const std::uint32_t a = kTable[in[0]], b = kTable[in[1]];
      const std::uint32_t c = padding == 1 ? kTable[in[2]] : 0;
      bad |= a | b | c;
      const std::uint32_t bits = a << 18 | b << 12 | c << 6;
      write[0] = static_cast<char>(bits >> 16);
      if (padding == 1) write[1] = static_cast<char>(bits >> 8);
    }
    // Bits past the last byte must be zero, as in text an encoder wrote.
    if (padding == 2) bad |= kTable[in[1]] & 0x0F;
    if (padding == 1) bad |= kTable[in[2]] & 0x03;
    valid = bad < 64;
    return valid ? size - padding : 0;
  });
  return valid;
}

// What a caller needs done with the request line, with the least work: the line checked whole
// by simdjson, the base64 decoded by a table decoder, the bytes written to a temporary file renamed
// into place, and the program's row written with its SQL on a connection with its settings.
class FileDataFloor {
 public:
  explicit FileDataFloor(const Env& env) : files_dir_(env.files_dir()) {
    fs::create_directories(files_dir_);
    const fs::path db_path = env.data_dir() / "kelmo.db";
    bench::check(sqlite3_open_v2(db_path.c_str(), &db_, db::OPEN_FLAGS, nullptr), db_, "open");
    sqlite3_busy_timeout(db_, db::BUSY_TIMEOUT_MS);
    bench::check(
        sqlite3_exec(db_, std::string(db::CONNECTION_PRAGMAS).c_str(), nullptr, nullptr, nullptr),
        db_, "pragmas");
  }
  ~FileDataFloor() { sqlite3_close_v2(db_); }

  // The stored row, timestamps left out, for the check that the floor leaves what ours does.
  std::vector<std::vector<std::string>> rows() const {
    return bench::query_rows(db_,
                             "SELECT id, local_path, filename, content_type, size_bytes, "
                             "server_url, page_id FROM cached_files ORDER BY id");
  }
  void clear_rows() {
    bench::check(sqlite3_exec(db_, "DELETE FROM cached_files", nullptr, nullptr, nullptr), db_,
                 "delete");
  }
  FileDataFloor(const FileDataFloor&) = delete;
  FileDataFloor& operator=(const FileDataFloor&) = delete;

  // The request's arguments, checked; fails loudly on a line the program would refuse.
  simdjson::dom::object check(const std::string& line) {
    simdjson::dom::element request;
    if (parser_.parse(padded(line)).get(request) != simdjson::SUCCESS) {
      throw std::runtime_error("the request line is not JSON");
    }
    return request["args"].get_object().value();
  }

  void store(const std::string& line) {
    const simdjson::dom::object args = check(line);
    const std::string_view text = args["data_base64"].get_string().value();
    std::string bytes;
    if (!decode_base64(text, bytes)) throw std::runtime_error("decode failed");
    const std::string_view id = args["file_id"].get_string().value();
    const std::string_view filename = args["filename"].get_string().value();
    const std::string name = std::string(id) + std::string(filename.substr(filename.rfind('.')));
    const fs::path temporary = files_dir_ / ("..floor-" + name + ".tmp");
    write_whole(temporary, bytes);
    fs::rename(temporary, files_dir_ / name);

    bench::Stmt insert(db_, INSERT_SQL);
    insert.text(1, name);
    insert.text(2, name);
    insert.text(3, filename);
    insert.text(4, args["content_type"].get_string().value());
    insert.integer(5, static_cast<std::int64_t>(bytes.size()));
    insert.text(6, args["server_url"].get_string().value());
    sqlite3_bind_null(insert.get(), 7);
    insert.run();
  }

 private:
  // The program's row of a cached file.
  static constexpr std::string_view INSERT_SQL =
      "INSERT OR REPLACE INTO cached_files\n"
      "             (id, local_path, filename, content_type, size_bytes, server_url, cached_at,\n"
      "              last_accessed_at, page_id)\n"
      "             VALUES (?1, ?2, ?3, ?4, ?5, ?6, datetime('now'), datetime('now'), ?7)";

  fs::path files_dir_;
  sqlite3* db_ = nullptr;
  simdjson::dom::parser parser_;
};

// The request line as the headless bridge holds it once read: a buffer of its own, which the
// bridge hands to the call of a line this large. Made outside the timing, as reading the line
// is no part of either side's work.
std::shared_ptr<const std::string> read_line(const std::string& request) {
  return std::make_shared<const std::string>(request);
}

// The bridge's share of the command, reading the request line into a call, against the
// floor's check of the same line.
void BM_CacheFileData_ParseOnly(benchmark::State& state) {
  Env env;
  FileDataFloor floor(env);
  const std::string& request = cache_file_data_request();
  std::shared_ptr<const std::string> line;
  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(floor.check(request)); },
      [&] {
        const std::string_view text = *line;
        shell::ParsedRequest parsed = shell::parse_request(text, std::move(line));
        benchmark::DoNotOptimize(parsed.call.payload);
      },
      [&] { line = read_line(request); });
}

void store_through_bridge(const Env& env, std::shared_ptr<const std::string> line) {
  const std::string_view text = *line;
  shell::ParsedRequest parsed = shell::parse_request(text, std::move(line));
  std::optional<shell::Answer> answer;
  parsed.call.responder = shell::Responder([&](shell::Answer a) { answer = std::move(a); });
  env.app().handle_call(parsed.call);
  if (!answer || !answer->ok) throw std::runtime_error("cache_file_data failed");
}

// The time of a store against the floor's, and (`peak_x_file`) the most memory one store of
// the program takes beyond what the process held before it, in file sizes. Writing 5 to
// clear_refs resets the kernel's peak (VmHWM) to the current size.
void BM_CacheFileData(benchmark::State& state) {
  Env env;
  FileDataFloor floor(env);
  const std::string& request = cache_file_data_request();
  // Before the timing, each store on its own must leave the same file and row.
  const fs::path stored = env.files_dir() / "f1.bin";
  floor.store(request);
  const auto floor_rows = floor.rows();
  bench::expect_same("file", read_whole(stored) == file_bytes(), true);
  fs::remove(stored);
  floor.clear_rows();
  store_through_bridge(env, read_line(request));
  bench::expect_same("file", read_whole(stored) == file_bytes(), true);
  bench::expect_same("rows", floor_rows, floor.rows());
  std::shared_ptr<const std::string> line;
  bench::paired_loop(
      state, [&] { floor.store(request); }, [&] { store_through_bridge(env, std::move(line)); },
      [&] { line = read_line(request); });
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));

  line = read_line(request);
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = memory_kib("VmRSS:");
  store_through_bridge(env, std::move(line));
  state.counters["peak_x_file"] =
      (memory_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(kFileBytes);
}

// ---- loading -------------------------------------------------------------------------------

void BM_LocalFileLoad_Raw(benchmark::State& state) {
  Env env;
  fs::create_directories(env.files_dir());
  write_whole(env.files_dir() / "f1.bin", file_bytes());
  const double seconds =
      timed_loop(state, [&] { benchmark::DoNotOptimize(read_whole(env.files_dir() / "f1.bin")); });
  bench::record_baseline("kelmo_local", seconds);
}

void BM_LocalFileLoad(benchmark::State& state) {
  Env env;
  std::optional<shell::Answer> stored;
  shell::ParsedRequest parsed = shell::parse_request(cache_file_data_request());
  parsed.call.responder = shell::Responder([&](shell::Answer a) { stored = std::move(a); });
  env.app().handle_call(parsed.call);
  if (!stored || !stored->ok) throw std::runtime_error("cache_file_data failed");

  // The memory a load takes: the peak resident size above the size before it, in file sizes.
  // Writing 5 to clear_refs resets the kernel's peak (VmHWM) to the current size.
  std::ofstream("/proc/self/clear_refs") << "5";
  const double before = memory_kib("VmRSS:");
  const double seconds = timed_loop(state, [&] {
    shell::SchemeResponse response;
    files::handle_local_file_request(
        env.app(), shell::SchemeRequest{"GET", "kelmo-local://localhost/f1.bin", {}, {}},
        shell::SchemeResponder([&](shell::SchemeResponse r) { response = std::move(r); }));
    if (response.status != 200 || response.body.size() != kFileBytes) {
      throw std::runtime_error("load failed");
    }
  });
  bench::report_ratio(state, "kelmo_local", seconds);
  state.counters["peak_x_file"] =
      (memory_kib("VmHWM:") - before) * 1024.0 / static_cast<double>(kFileBytes);
}

}  // namespace
}  // namespace kelmo

// Paired runs take their ratio from medians: a few pairs, whatever each takes.
BENCHMARK(kelmo::BM_CacheFileData_ParseOnly)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_CacheFileData)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_LocalFileLoad_Raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_LocalFileLoad)->UseManualTime()->Unit(benchmark::kMillisecond);
