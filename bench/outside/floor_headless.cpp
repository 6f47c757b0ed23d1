// The floor of the rows that time the headless program from outside: what a caller of its
// bridge needs done for `cache_page` and `get_cached_page` lines, with the least work. Each
// request line is checked whole by a library parser (floor_parser.h); a page's content is
// written in the stored form (compact, object keys in byte order); the row is written and read
// with the program's SQL on a connection with the program's settings; the answer line is the
// one the program writes, flushed as soon as it is ready. One line at a time, in order. No
// pool, no eviction: a request this floor has no use for ends it with exit status 1.
//
//   FLOOR DATABASE     requests on standard input, answers on standard output
//   FLOOR              (built with KELMO_FLOOR_START_UP) the same, after the program's start-up
//                      work (floor_start_up.h), on the kelmo.db of the data folder that HOME
//                      names; with the log's records, and the one event a start writes
//
// DATABASE is a kelmo.db the program made, so the schema is the program's own.
//
// Built three times (bench/outside/CMakeLists.txt): the start row's two floors, with and without
// the start-up work, load no shared library that the program does not (a header-only parser,
// SQLite linked as the program links it), so a start of each pays for the same loading; the
// floor that streams lines parses with simdjson, so it does no more work per line than the job
// needs, and writes no log and no event.
#include <sqlite3.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/database.h"
#include "floor_json.h"
#include "floor_parser.h"
#include "pages/page_store.h"

#if defined(KELMO_FLOOR_START_UP)
#include "floor_start_up.h"
#endif

namespace {

using kelmo::bench::append_floor_float;
using kelmo::bench::append_string;
using kelmo::bench::FloorParser;
using Value = FloorParser::Value;

// The answer's field names in the order of PAGE_COLUMNS.
constexpr const char* kPageFields[] = {
    "id",         "workspace_id", "parent_id", "title",      "icon",           "cover_image",
    "content",    "position",     "page_type", "page_width", "page_font",      "created_by",
    "created_at", "updated_at",   "locked_by", "locked_at",  "locked_by_name", "has_collab_doc"};
constexpr int kContentColumn = 6;
constexpr int kPositionColumn = 7;
constexpr int kCollabColumn = 17;

[[noreturn]] void fail(std::string_view what) { throw std::runtime_error(std::string(what)); }

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE) fail(sqlite3_errmsg(db));
}

// The answer's copy of the request id: the program sends back the id's own text; the workloads
// number their requests.
std::string id_text(Value request) {
  const std::optional<Value> id = FloorParser::find(request, "id");
  if (!id) return "null";
  std::string out;
  FloorParser::append_stored(out, *id);
  return out;
}

std::string_view string_member(Value object, const char* name) {
  const std::optional<Value> value = FloorParser::find(object, name);
  const std::optional<std::string_view> text = value ? FloorParser::string(*value) : std::nullopt;
  if (!text) fail(std::string("no string member ") + name);
  return *text;
}

Value object_member(Value object, const char* name) {
  const std::optional<Value> value = FloorParser::find(object, name);
  if (!value || !FloorParser::is_object(*value)) fail(std::string("no object member ") + name);
  return *value;
}

class Floor {
 public:
  explicit Floor(const char* path) {
    check(db_, sqlite3_open_v2(path, &db_, kelmo::db::OPEN_FLAGS, nullptr));
    sqlite3_busy_timeout(db_, kelmo::db::BUSY_TIMEOUT_MS);
    check(db_, sqlite3_exec(db_, std::string(kelmo::db::CONNECTION_PRAGMAS).c_str(), nullptr,
                            nullptr, nullptr));
#if defined(KELMO_FLOOR_START_UP)
    kelmo::bench::start_up::after_database(db_);
#endif
  }

  // The answer line to one request line (which the parser may pad in place).
  std::string answer(std::string& line) {
    const Value request = parser_.parse(line);
    if (!FloorParser::is_object(request)) fail("malformed request");
    const std::string_view cmd = string_member(request, "cmd");
#if defined(KELMO_FLOOR_START_UP)
    kelmo::bench::start_up::log_command(cmd);
#endif
    const Value args = object_member(request, "args");
    std::string out = "{\"id\":" + id_text(request) + ",\"ok\":";
    if (cmd == "cache_page") {
      store(object_member(args, "page"));
      out += "[]";  // nothing was evicted: this floor never evicts
    } else if (cmd == "get_cached_page") {
      load(string_member(args, "page_id"), out);
    } else {
      fail("a command this floor has no use for");
    }
    out += "}\n";
    return out;
  }

 private:
  sqlite3_stmt* prepare(std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    check(db_, sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                  SQLITE_PREPARE_PERSISTENT, &statement, nullptr));
    return statement;
  }

  void bind_text(int at, std::string_view text) {
    sqlite3_bind_text64(upsert_, at, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  // A text field: its value, `fallback` when absent; an optional one (no fallback) is NULL.
  void bind_field(int at, Value page, const char* name, const char* fallback = nullptr) {
    const std::optional<Value> value = FloorParser::find(page, name);
    if (const auto text = value ? FloorParser::string(*value) : std::nullopt) {
      bind_text(at, *text);
    } else if (fallback != nullptr) {
      bind_text(at, fallback);
    } else {
      sqlite3_bind_null(upsert_, at);
    }
  }

  // Each statement is prepared by its first use and kept: a run that only reads prepares no
  // write.
  void store(Value page) {
    if (upsert_ == nullptr) upsert_ = prepare(kelmo::pages::UPSERT_PAGE_SQL);
    sqlite3_reset(upsert_);
    sqlite3_clear_bindings(upsert_);
    bind_field(1, page, "id");
    bind_field(2, page, "workspace_id");
    bind_field(3, page, "parent_id");
    bind_field(4, page, "title", "");
    bind_field(5, page, "icon", "");
    bind_field(6, page, "cover_image", "");
    if (const std::optional<Value> content = FloorParser::find(page, "content")) {
      content_.clear();
      FloorParser::append_stored(content_, *content);
      bind_text(7, content_);
      sqlite3_bind_int64(upsert_, 18, static_cast<sqlite3_int64>(content_.size()));
      bind_field(19, page, "updated_at", "");
    } else {
      sqlite3_bind_null(upsert_, 7);
      sqlite3_bind_int64(upsert_, 18, 0);
      sqlite3_bind_null(upsert_, 19);
    }
    double position = 0;
    if (const std::optional<Value> value = FloorParser::find(page, "position")) {
      const std::optional<double> number = FloorParser::number(*value);
      if (!number) fail("position is not a number");
      position = *number;
    }
    sqlite3_bind_double(upsert_, 8, position);
    bind_field(9, page, "page_type", "document");
    bind_field(10, page, "page_width", "lg");
    bind_field(11, page, "page_font", "default");
    bind_field(12, page, "created_by", "");
    bind_field(13, page, "created_at", "");
    bind_field(14, page, "updated_at", "");
    bind_field(15, page, "locked_by");
    bind_field(16, page, "locked_at");
    bind_field(17, page, "locked_by_name");
    bool collab = false;
    if (const std::optional<Value> value = FloorParser::find(page, "has_collab_doc")) {
      const std::optional<bool> flag = FloorParser::boolean(*value);
      if (!flag) fail("has_collab_doc is not a boolean");
      collab = *flag;
    }
    sqlite3_bind_int(upsert_, 20, collab ? 1 : 0);
    check(db_, sqlite3_step(upsert_));
  }

  // The record as the program answers it; stored content is checked before it is spliced in.
  void load(std::string_view page_id, std::string& out) {
    if (load_ == nullptr) {
      load_ = prepare("SELECT " + std::string(kelmo::pages::PAGE_COLUMNS) +
                      " FROM pages WHERE id = ?1");
    }
    sqlite3_reset(load_);
    sqlite3_bind_text64(load_, 1, page_id.data(), page_id.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    const int rc = sqlite3_step(load_);
    check(db_, rc);
    if (rc != SQLITE_ROW) fail("no such page");
    out += '{';
    for (int column = 0; column < static_cast<int>(std::size(kPageFields)); ++column) {
      if (column > 0) out += ',';
      append_string(out, kPageFields[column]);
      out += ':';
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(load_, column));
      const std::string_view value(text == nullptr ? "" : text,
                                   static_cast<std::size_t>(sqlite3_column_bytes(load_, column)));
      if (column == kContentColumn) {
        if (text == nullptr) {
          out += "{}";
        } else {
          if (!parser_.accept(value)) fail("stored content is not JSON");
          out += value;
        }
      } else if (column == kPositionColumn) {
        append_floor_float(out, sqlite3_column_double(load_, column));
      } else if (column == kCollabColumn) {
        out += sqlite3_column_int(load_, column) != 0 ? "true" : "false";
      } else if (text == nullptr) {
        out += "null";
      } else {
        append_string(out, value);
      }
    }
    out += '}';
  }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* upsert_ = nullptr;
  sqlite3_stmt* load_ = nullptr;
  FloorParser parser_;
  std::string content_;
};

}  // namespace

int main(int argc, char** argv) {
#if defined(KELMO_FLOOR_START_UP)
  if (argc != 1) {
    std::fprintf(stderr, "usage: %s\n", argv[0]);
    return 2;
  }
#else
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DATABASE\n", argv[0]);
    return 2;
  }
#endif
  std::ios::sync_with_stdio(false);
  try {
#if defined(KELMO_FLOOR_START_UP)
    Floor floor(kelmo::bench::start_up::before_database().c_str());
#else
    Floor floor(argv[1]);
#endif
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string answer = floor.answer(line);
      std::fwrite(answer.data(), 1, answer.size(), stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", argv[0], failure.what());
    return 1;
  }
  return 0;
}
