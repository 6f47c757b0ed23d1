// The row refresh against its fair floor: cache_database_rows of a 10,000-row database from the
// request line to the answer line (Env::call_line), in turn with a floor that checks and reads
// the same line with a library's parser (floor_json.h), writes each row's cells in the stored
// form and runs the same SQL, prepared once and kept, through the C API in one transaction.
// The floor checks once, outside the timer, that it left the same rows and answered the same
// line as ours.
#include <optional>
#include <string>
#include <vector>

#include "bench_env.h"
#include "floor_json.h"

namespace kelmo {
namespace {

using bench::Env;
using bench::Stmt;
using nlohmann::json;
namespace dom = bench::dom;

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

std::string rows_request() {
  json rows = json::array();
  for (int i = 0; i < kRows; ++i) rows.push_back(row_json(i));
  return R"({"id":1,"cmd":"cache_database_rows","args":)" +
         to_json_text(json{{"database_id", "db"}, {"rows", std::move(rows)}}) + "}";
}

void database_setup(Env& env) {
  env.call_line(
      R"({"id":1,"cmd":"cache_database","args":{"database":{"id":"db","workspace_id":"w"}}})");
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

// The refresh of a database's rows in one transaction: its clean rows go, then every row of the
// list is written under the database the caller named. Its statements are prepared once and
// kept; every row's cells are written into the same room.
class CacheRowsFloor {
 public:
  explicit CacheRowsFloor(sqlite3* db)
      : begin_(db, "BEGIN IMMEDIATE"),
        clear_(db, "DELETE FROM database_rows WHERE database_id = ?1 AND dirty = 0"),
        upsert_(db, kUpsertSql),
        commit_(db, "COMMIT") {}

  std::string run(dom::parser& parser, const simdjson::padded_string& request) {
    using bench::string_or;
    const dom::element root = bench::parse_checked(parser, request);
    const dom::element args = bench::member(root, "args");
    const std::string_view database_id = bench::string_member(args, "database_id");
    begin_.run();
    clear_.view(1, database_id);
    clear_.run();
    const dom::array rows = bench::member(args, "rows").get_array().value();
    for (dom::element row : rows) {
      dom::element value;
      cells_.clear();
      if (!row["cells"].get(value)) {
        bench::append_canonical(cells_, value);
      } else {
        cells_ = "{}";
      }
      double position = 0;
      if (!row["position"].get(value)) position = value.get_double().value();
      std::optional<std::string_view> page_id;
      if (!row["page_id"].get(value) && !value.is_null()) page_id = value.get_string().value();
      upsert_.reset();
      upsert_.view(1, bench::string_member(row, "id"));
      upsert_.view(2, database_id);
      upsert_.view(3, cells_);
      upsert_.real(4, position);
      upsert_.view(5, string_or(row, "created_by", ""));
      upsert_.view(6, string_or(row, "created_at", ""));
      upsert_.view(7, string_or(row, "updated_at", ""));
      upsert_.view_or_null(8, page_id);
      upsert_.run();
    }
    commit_.run();
    return R"({"id":)" + bench::canonical(bench::member(root, "id")) + R"(,"ok":null})";
  }

 private:
  Stmt begin_;
  Stmt clear_;
  Stmt upsert_;
  Stmt commit_;
  std::string cells_;
};

void BM_CacheDatabaseRows(benchmark::State& state) {
  Env floor_env;
  Env env;
  database_setup(floor_env);
  database_setup(env);
  const std::string request = rows_request();
  const simdjson::padded_string padded(request);
  dom::parser parser;
  constexpr std::string_view kAllRowsSql =
      "SELECT id, database_id, cells, position, created_by, created_at, updated_at, dirty,"
      " server_updated_at, page_id FROM database_rows ORDER BY id";
  CacheRowsFloor floor(floor_env.raw());
  bench::expect_same("cache_database_rows answer", floor.run(parser, padded),
                     env.call_line(request));
  bench::expect_same("cache_database_rows rows", bench::query_rows(floor_env.raw(), kAllRowsSql),
                     bench::query_rows(env.raw(), kAllRowsSql));
  bench::paired_loop(
      state, [&] { benchmark::DoNotOptimize(floor.run(parser, padded)); },
      [&] { benchmark::DoNotOptimize(env.call_line(request)); });
}

}  // namespace
}  // namespace kelmo

// Enough pairs for a median whatever --benchmark_min_time says (a pair takes about half a second).
BENCHMARK(kelmo::BM_CacheDatabaseRows)
    ->UseManualTime()
    ->Iterations(7)
    ->Unit(benchmark::kMillisecond);
