// The row refresh against its floor: cache_database_rows of a 10,000-row database through the
// router, from its JSON arguments to its answer, paired with a raw baseline that binds the same
// cells text through the C API with one prepared statement in one transaction (bench_env.h).
#include <string>
#include <vector>

#include "bench_env.h"

namespace kelmo {
namespace {

using bench::Env;
using bench::record_baseline;
using bench::Stmt;
using bench::time_command;
using bench::timed_loop;
using nlohmann::json;

constexpr int kRows = 10000;

// A row of a task database as the service sends it: a title, a status, tags, a date, an
// estimate and a check box, keyed by property id.
json row_json(int i) {
  const std::string n = std::to_string(i);
  return {{"id", "row-" + n},
          {"database_id", "db"},
          {"cells",
           {{"prop-title", "Task number " + n + " of the quarterly plan"},
            {"prop-status", i % 3 == 0 ? "done" : "open"},
            {"prop-tags", {"backend", "sync", "p" + std::to_string(i % 4)}},
            {"prop-due", "2024-06-" + std::to_string(10 + i % 20)},
            {"prop-estimate", 0.5 * (i % 16)},
            {"prop-done", i % 3 == 0}}},
          {"position", static_cast<double>(i) + 1},
          {"created_by", "user-1"},
          {"created_at", "2024-01-01T00:00:00+00:00"},
          {"updated_at", "2024-02-01T00:00:00+00:00"},
          {"page_id", "row-page-" + n}};
}

json row_list() {
  json rows = json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back(row_json(i));
  return rows;
}

void database_setup(Env& env) {
  env.call("cache_database", {{"database", {{"id", "db"}, {"workspace_id", "w"}}}});
}

constexpr std::string_view kUpsertSql =
    "INSERT INTO database_rows (id, database_id, cells, position, created_by, created_at,"
    " updated_at, dirty, server_updated_at, page_id)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?7, ?8)"
    " ON CONFLICT(id) DO UPDATE SET database_id = excluded.database_id,"
    " cells = excluded.cells, position = excluded.position, created_by = excluded.created_by,"
    " created_at = excluded.created_at, updated_at = excluded.updated_at,"
    " page_id = excluded.page_id, dirty = 0, server_updated_at = excluded.server_updated_at"
    " WHERE database_rows.dirty = 0";

void BM_CacheDatabaseRows_Raw(benchmark::State& state) {
  Env env;
  database_setup(env);
  const json rows = row_list();
  std::vector<std::string> cells;
  cells.reserve(rows.size());
  for (const auto& r : rows) cells.push_back(to_json_text(r["cells"]));

  const double seconds = timed_loop(
      state,
      [&] {
        Stmt begin(env.raw(), "BEGIN IMMEDIATE");
        begin.run();
        Stmt clear(env.raw(), "DELETE FROM database_rows WHERE database_id = ?1 AND dirty = 0");
        clear.text(1, "db");
        clear.run();
        Stmt upsert(env.raw(), kUpsertSql);
        for (int i = 0; i < kRows; ++i) {
          const json& r = rows[i];
          upsert.text(1, r["id"].get<std::string>());
          upsert.text(2, "db");
          upsert.text(3, cells[i]);
          upsert.real(4, r["position"].get<double>());
          upsert.text(5, r["created_by"].get<std::string>());
          upsert.text(6, r["created_at"].get<std::string>());
          upsert.text(7, r["updated_at"].get<std::string>());
          upsert.text(8, r["page_id"].get<std::string>());
          upsert.run();
        }
        Stmt commit(env.raw(), "COMMIT");
        commit.run();
      },
      [] {});
  record_baseline("cache_database_rows", seconds);
}

void BM_CacheDatabaseRows(benchmark::State& state) {
  Env env;
  database_setup(env);
  time_command(state, env, "cache_database_rows", {{"database_id", "db"}, {"rows", row_list()}},
               "cache_database_rows");
}

}  // namespace
}  // namespace kelmo

BENCHMARK(kelmo::BM_CacheDatabaseRows_Raw)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(kelmo::BM_CacheDatabaseRows)->UseManualTime()->Unit(benchmark::kMillisecond);
