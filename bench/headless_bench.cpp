// The program from outside: request lines piped into `kelmo-desktop --headless` (the Release
// build's own, next to this benchmark) and the time until it has answered them all and exited,
// process start and end included, as a script that drives it sees it.
// Each row runs twice: with its folders in the system's temporary folder, on disk as a user's
// data folder is, and (the benchmark's name ending in Tmpfs) on tmpfs, where the disk's
// flushes do not hide what the program's own work costs.
// Built only with the tests' helpers, which drive the program (BUILD_TESTING).
#if defined(KELMO_BINARY)
#include <linux/magic.h>
#include <sys/statfs.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_env.h"
#include "editor_document.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

namespace fs = std::filesystem;

constexpr int kStores = 1000;

// 1,000 cache_page lines, the content of page `i` being `content(i)`; the lines are written
// from `Json` (nlohmann::json sorts every object's keys, ordered_json keeps them as given).
template <class Json, class Content>
std::string page_store_lines(Content content) {
  std::string lines;
  for (int i = 0; i < kStores; ++i) {
    const Json request = {{"id", i},
                          {"cmd", "cache_page"},
                          {"args",
                           {{"page",
                             {{"id", "new-" + std::to_string(i)},
                              {"workspace_id", "w"},
                              {"title", "Stored " + std::to_string(i)},
                              {"created_by", "user-1"},
                              {"created_at", "2024-01-01T00:00:00+00:00"},
                              {"updated_at", "2024-02-01T00:00:00+00:00"},
                              {"content", content(i)}}}}}};
    lines += request.dump();
    lines += '\n';
  }
  return lines;
}

// 1,000 cache_page lines, each a page whose content is 4 KiB of JSON text, canonical already.
std::string store_lines() {
  return page_store_lines<nlohmann::json>([](int) {
    return nlohmann::json{{"type", "doc"}, {"text", std::string(4096 - 27, 'x')}};
  });
}

// A run of `argv` on `input` to its end; a failed run or a refused request ends the benchmark.
std::string checked_run(const std::vector<std::string>& argv, const std::string& input,
                        const std::map<std::string, std::string>& env = {}) {
  auto ran = testing::run_program(argv, input, env, 600);
  if (ran.exit_status != 0) throw std::runtime_error(argv[0] + " failed: " + ran.err);
  if (ran.out.find("\"err\"") != std::string::npos) {
    throw std::runtime_error(argv[0] + " refused a request: " + ran.out.substr(0, 2000));
  }
  return std::move(ran.out);
}

void exec_on(const fs::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(db_path.c_str(), &db, db::OPEN_FLAGS, nullptr);
  char* error = nullptr;
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
  sqlite3_free(error);
  sqlite3_close_v2(db);
  if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
}

// The base folder of the rows on disk.
fs::path on_disk() { return fs::temp_directory_path(); }

// The base folder of the rows on tmpfs: /dev/shm, a tmpfs that any user may write on a Debian
// system (a container's included), when it has `needed_bytes` free; otherwise the benchmark is
// skipped with the reason.
std::optional<fs::path> on_tmpfs(benchmark::State& state, std::uint64_t needed_bytes) {
  const fs::path base = "/dev/shm";
  struct statfs info {};
  if (::statfs(base.c_str(), &info) != 0 || info.f_type != TMPFS_MAGIC) {
    state.SkipWithError("/dev/shm is not a tmpfs");
    return std::nullopt;
  }
  if (static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_bsize) <
      needed_bytes) {
    state.SkipWithError(
        ("/dev/shm has less than " + std::to_string(needed_bytes >> 20) + " MiB free").c_str());
    return std::nullopt;
  }
  return base;
}

// A data folder for the program in a home of its own under `base`, its kelmo.db made by the
// program itself.
class Home {
 public:
  explicit Home(const fs::path& base) : dir_(base) {
    run("");
    if (!fs::exists(db_path())) throw std::runtime_error("no kelmo.db was made");
  }

  // Runs the program on `input` to its end and answers what it wrote; a failed run or store
  // ends the benchmark.
  std::string run(const std::string& input) const {
    return checked_run({KELMO_BINARY, "--headless"}, input,
                       testing::headless_environment(dir_.path()));
  }

  void exec(const char* sql) const { exec_on(db_path(), sql); }

  fs::path db_path() const { return dir_ / ".local" / "share" / "app.kelmo.desktop" / "kelmo.db"; }

 private:
  testing::TempDir dir_;
};

// 1,000 stores on an empty cache against the same on a cache of 20,000 pages: a store must not
// cost more as the cache grows. The cached pages hold 2 KiB of content each, 40 MB in all, so
// the 4 MB stored on top stays under the budget and nothing is evicted in either run. Each
// iteration times the two in turn, after putting both databases back as they were.
void cache_pages_as_the_cache_grows(benchmark::State& state, const fs::path& base) {
  const std::string lines = store_lines();
  Home empty(base);
  Home full(base);
  full.exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)\n"
      "INSERT INTO pages (id, workspace_id, title, content, created_by, created_at, updated_at,\n"
      "                   server_updated_at, cached_for)\n"
      "SELECT 'cached-' || i, 'w', 'Cached ' || i, '{\"text\":\"' || hex(randomblob(1000)) || "
      "'\"}',\n"
      "       'user-1', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00',\n"
      "       '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00' FROM n;\n"
      "UPDATE pages SET content_bytes = length(CAST(content AS BLOB));\n"
      "PRAGMA wal_checkpoint(TRUNCATE);");
  bench::paired_loop(
      state, [&] { empty.run(lines); }, [&] { full.run(lines); },
      [&] {
        for (const Home* home : {&empty, &full}) {
          home->exec("DELETE FROM pages WHERE id LIKE 'new-%'; PRAGMA wal_checkpoint(TRUNCATE);");
        }
      });
}

void BM_CachePagesAsTheCacheGrows(benchmark::State& state) {
  cache_pages_as_the_cache_grows(state, on_disk());
}

// The full cache's database with its write-ahead log at its largest, the empty one's, and room.
constexpr std::uint64_t kGrowingCacheTmpfsBytes = std::uint64_t{256} << 20;

void BM_CachePagesAsTheCacheGrowsTmpfs(benchmark::State& state) {
  if (auto base = on_tmpfs(state, kGrowingCacheTmpfsBytes)) {
    cache_pages_as_the_cache_grows(state, *base);
  }
}

#if defined(KELMO_FLOOR_HEADLESS)
// The same 1,000 stores with content as the editor sends it: a document of about 4 KiB whose
// nested objects come with their keys in the editor's order, which the store writes sorted.
std::string editor_store_lines() {
  return page_store_lines<nlohmann::ordered_json>(
      [](int i) { return bench::editor_document(4096, i); });
}

// The answer lines of a run (its events left out), sorted: the program may answer calls of one
// stream in any order.
std::vector<std::string> sorted_answers(const std::string& out) {
  std::vector<std::string> answers;
  for (auto& line : testing::lines_of(out)) {
    if (line.starts_with("{\"id\":")) answers.push_back(std::move(line));
  }
  std::sort(answers.begin(), answers.end());
  return answers;
}

// Every page row as text, by id; `cached_at` (the time of the store) left out.
std::string page_rows(const fs::path& db_path) {
  sqlite3* db = nullptr;
  bench::check(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db, "open");
  std::string rows;
  {
    bench::Stmt select(db, "SELECT * FROM pages ORDER BY id");
    while (select.step()) {
      for (int i = 0; i < sqlite3_column_count(select.get()); ++i) {
        if (std::string_view(sqlite3_column_name(select.get(), i)) == "cached_at") continue;
        rows += std::to_string(sqlite3_column_type(select.get(), i)) + ':' +
                bench::column_text(select.get(), i) + '\t';
      }
      rows += '\n';
    }
  }
  sqlite3_close_v2(db);
  return rows;
}

// `lines` through the program against the same lines through the floor program
// (bench/outside/floor_headless.cpp), process start and end included. Each run starts from a
// fresh copy of an empty kelmo.db the program made, so neither pays for making the schema.
// Before the timing, one run of each on the same lines must give the same answers and rows.
void headless_outside(benchmark::State& state, const std::string& lines, const fs::path& base) {
  Home ours(base);
  testing::TempDir floor_dir(base);
  const fs::path empty_db = floor_dir / "empty.db";
  const fs::path floor_db = floor_dir / "kelmo.db";
  ours.exec("PRAGMA wal_checkpoint(TRUNCATE);");
  fs::copy_file(ours.db_path(), empty_db);
  const auto fresh = [&] {
    for (const fs::path& db : {ours.db_path(), floor_db}) {
      for (const char* suffix : {"-wal", "-shm"}) fs::remove(db.string() + suffix);
      fs::copy_file(empty_db, db, fs::copy_options::overwrite_existing);
    }
  };
  const auto run_floor = [&] {
    return checked_run({KELMO_FLOOR_HEADLESS, floor_db.string()}, lines);
  };

  fresh();
  if (sorted_answers(ours.run(lines)) != sorted_answers(run_floor())) {
    throw std::runtime_error("the floor program answers differently from the program");
  }
  if (page_rows(ours.db_path()) != page_rows(floor_db)) {
    throw std::runtime_error("the floor program stores other rows than the program");
  }
  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(run_floor()); },
      [&] { benchmark::DoNotOptimize(ours.run(lines)); }, fresh);
}

// Three databases of 1,000 pages of 4 KiB (the program's, the floor's, the empty copy), their
// write-ahead logs, and room.
constexpr std::uint64_t kOutsideTmpfsBytes = std::uint64_t{64} << 20;

// 1,000 cache_page lines whose content is one canonical string.
void BM_HeadlessOutside(benchmark::State& state) {
  headless_outside(state, store_lines(), on_disk());
}

void BM_HeadlessOutsideTmpfs(benchmark::State& state) {
  if (auto base = on_tmpfs(state, kOutsideTmpfsBytes))
    headless_outside(state, store_lines(), *base);
}

// 1,000 cache_page lines whose content is an editor's document, keys in the editor's order.
void BM_HeadlessOutsideEditor(benchmark::State& state) {
  headless_outside(state, editor_store_lines(), on_disk());
}

void BM_HeadlessOutsideEditorTmpfs(benchmark::State& state) {
  if (auto base = on_tmpfs(state, kOutsideTmpfsBytes)) {
    headless_outside(state, editor_store_lines(), *base);
  }
}
#endif  // KELMO_FLOOR_HEADLESS

}  // namespace
}  // namespace kelmo

BENCHMARK(kelmo::BM_CachePagesAsTheCacheGrows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kSecond);
BENCHMARK(kelmo::BM_CachePagesAsTheCacheGrowsTmpfs)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kSecond);

#if defined(KELMO_FLOOR_HEADLESS)
BENCHMARK(kelmo::BM_HeadlessOutside)->UseManualTime()->Iterations(7)->Unit(benchmark::kSecond);
BENCHMARK(kelmo::BM_HeadlessOutsideTmpfs)->UseManualTime()->Iterations(7)->Unit(benchmark::kSecond);
BENCHMARK(kelmo::BM_HeadlessOutsideEditor)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kSecond);
BENCHMARK(kelmo::BM_HeadlessOutsideEditorTmpfs)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kSecond);
#endif

#endif  // KELMO_BINARY
