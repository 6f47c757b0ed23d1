// The program from outside: request lines piped into `kelmo-desktop --headless` (the Release
// build's own, next to this benchmark) and the time until it has answered them all and exited,
// process start and end included, as a script that drives it sees it.
// Built only with the tests' helpers, which drive the program (BUILD_TESTING).
#if defined(KELMO_BINARY)
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_env.h"
#include "support/program.h"

namespace kelmo {
namespace {

constexpr int kStores = 1000;

// 1,000 cache_page lines, each a page whose content is 4 KiB of JSON text.
std::string store_lines() {
  std::string lines;
  for (int i = 0; i < kStores; ++i) {
    const nlohmann::json request = {
        {"id", i},
        {"cmd", "cache_page"},
        {"args",
         {{"page",
           {{"id", "new-" + std::to_string(i)},
            {"workspace_id", "w"},
            {"title", "Stored " + std::to_string(i)},
            {"created_by", "user-1"},
            {"created_at", "2024-01-01T00:00:00+00:00"},
            {"updated_at", "2024-02-01T00:00:00+00:00"},
            {"content", {{"type", "doc"}, {"text", std::string(4096 - 27, 'x')}}}}}}}};
    lines += request.dump();
    lines += '\n';
  }
  return lines;
}

// A data folder for the program in a home of its own, its kelmo.db made by the program itself.
class Home {
 public:
  Home() {
    run("");
    if (!std::filesystem::exists(db_path())) throw std::runtime_error("no kelmo.db was made");
  }

  // Runs the program on `input` to its end; a failed run or store ends the benchmark.
  void run(const std::string& input) const {
    auto ran = testing::run_program({KELMO_BINARY, "--headless"}, input,
                                    testing::headless_environment(dir_.path()), 600);
    if (ran.exit_status != 0) throw std::runtime_error("the program failed: " + ran.err);
    if (ran.out.find("\"err\"") != std::string::npos) {
      throw std::runtime_error("a store failed: " + ran.out.substr(0, 2000));
    }
  }

  void exec(const char* sql) const {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(db_path().c_str(), &db, db::OPEN_FLAGS, nullptr);
    char* error = nullptr;
    if (rc == SQLITE_OK) rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const std::string message = error != nullptr ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) throw std::runtime_error("SQL failed: " + message);
  }

 private:
  std::filesystem::path db_path() const {
    return dir_ / ".local" / "share" / "app.kelmo.desktop" / "kelmo.db";
  }

  testing::TempDir dir_;
};

// 1,000 stores on an empty cache against the same on a cache of 20,000 pages: a store must not
// cost more as the cache grows. The cached pages hold 2 KiB of content each, 40 MB in all, so
// the 4 MB stored on top stays under the budget and nothing is evicted in either run. Each
// iteration times the two in turn, after putting both databases back as they were.
void BM_CachePagesAsTheCacheGrows(benchmark::State& state) {
  const std::string lines = store_lines();
  Home empty;
  Home full;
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

}  // namespace
}  // namespace kelmo

BENCHMARK(kelmo::BM_CachePagesAsTheCacheGrows)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kSecond);

#endif  // KELMO_BINARY
