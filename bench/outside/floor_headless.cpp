// The floor of the rows that time the headless program from outside: what a caller of its
// bridge needs done for `cache_page` and `get_cached_page` lines, with the least work. Each
// request line is checked whole by a header-only library parser (nlohmann/json, which refuses
// malformed UTF-8 too); a page's content is written in the stored form (compact, object keys in
// byte order); the row is written and read with the program's SQL on
// a connection with the program's settings; the answer line is the one the program writes,
// flushed as soon as it is ready. One line at a time, in order. No events, no pool, no
// eviction, no log: a request this floor has no use for ends it with exit status 1.
//
//   kelmo_floor_headless DATABASE     requests on standard input, answers on standard output
//
// DATABASE is a kelmo.db the program made, so the schema is the program's own.
//
// It loads no shared library that the program does not: the parser is header-only and SQLite is
// linked as the program links it (bench/outside/CMakeLists.txt), so a start of each pays for the
// same loading.
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/database.h"
#include "floor_json.h"
#include "pages/page_store.h"

namespace {

using kelmo::bench::append_integer;
using kelmo::bench::append_string;
using json = nlohmann::json;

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

// Shortest round-trip digits, with ".0" on a whole number. (The program writes large and tiny
// magnitudes with its own exponent form; the workloads carry none.)
void append_float(std::string& out, double value) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  const std::string_view digits(buffer, static_cast<std::size_t>(end - buffer));
  out += digits;
  if (digits.find_first_of(".e") == std::string_view::npos) out += ".0";
}

// The stored form of a JSON value: compact, object keys in byte order, the last of a key given
// twice. The parser's objects are already so: sorted maps in which a later key replaces an
// earlier one.
void append_stored(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, key);
        out.push_back(':');
        append_stored(out, member);
      }
      out.push_back('}');
      return;
    }
    case json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const json& item : value) {
        if (!first) out.push_back(',');
        first = false;
        append_stored(out, item);
      }
      out.push_back(']');
      return;
    }
    case json::value_t::string: append_string(out, value.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case json::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case json::value_t::number_float: append_float(out, value.get<double>()); return;
    case json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return;
    case json::value_t::null: out += "null"; return;
    case json::value_t::binary:
    case json::value_t::discarded: fail("not a JSON value");
  }
}

// The member `name` of `object`, or nullptr.
const json* member(const json& object, const char* name) {
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The answer's copy of the request id: the program sends back the id's own text; the workloads
// number their requests.
std::string id_text(const json& request) {
  const json* id = member(request, "id");
  if (id == nullptr) return "null";
  std::string out;
  append_stored(out, *id);
  return out;
}

const std::string& string_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_string()) fail(std::string("no string member ") + name);
  return value->get_ref<const std::string&>();
}

const json& object_member(const json& object, const char* name) {
  const json* value = member(object, name);
  if (value == nullptr || !value->is_object()) fail(std::string("no object member ") + name);
  return *value;
}

class Floor {
 public:
  explicit Floor(const char* path) {
    check(db_, sqlite3_open_v2(path, &db_, kelmo::db::OPEN_FLAGS, nullptr));
    sqlite3_busy_timeout(db_, kelmo::db::BUSY_TIMEOUT_MS);
    check(db_, sqlite3_exec(db_, std::string(kelmo::db::CONNECTION_PRAGMAS).c_str(), nullptr,
                            nullptr, nullptr));
    upsert_ = prepare(kelmo::pages::UPSERT_PAGE_SQL);
    load_ =
        prepare("SELECT " + std::string(kelmo::pages::PAGE_COLUMNS) + " FROM pages WHERE id = ?1");
  }

  // The answer line to one request line.
  std::string answer(std::string_view line) {
    const json request = json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!request.is_object()) fail("malformed request");
    const std::string& cmd = string_member(request, "cmd");
    const json& args = object_member(request, "args");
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
  void bind_field(int at, const json& page, const char* name, const char* fallback = nullptr) {
    const json* value = member(page, name);
    if (value != nullptr && value->is_string()) {
      bind_text(at, value->get_ref<const std::string&>());
    } else if (fallback != nullptr) {
      bind_text(at, fallback);
    } else {
      sqlite3_bind_null(upsert_, at);
    }
  }

  void store(const json& page) {
    sqlite3_reset(upsert_);
    sqlite3_clear_bindings(upsert_);
    bind_field(1, page, "id");
    bind_field(2, page, "workspace_id");
    bind_field(3, page, "parent_id");
    bind_field(4, page, "title", "");
    bind_field(5, page, "icon", "");
    bind_field(6, page, "cover_image", "");
    if (const json* content = member(page, "content")) {
      content_.clear();
      append_stored(content_, *content);
      bind_text(7, content_);
      sqlite3_bind_int64(upsert_, 18, static_cast<sqlite3_int64>(content_.size()));
      bind_field(19, page, "updated_at", "");
    } else {
      sqlite3_bind_null(upsert_, 7);
      sqlite3_bind_int64(upsert_, 18, 0);
      sqlite3_bind_null(upsert_, 19);
    }
    double position = 0;
    if (const json* value = member(page, "position")) {
      if (!value->is_number()) fail("position is not a number");
      position = value->get<double>();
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
    if (const json* value = member(page, "has_collab_doc")) {
      if (!value->is_boolean()) fail("has_collab_doc is not a boolean");
      collab = value->get<bool>();
    }
    sqlite3_bind_int(upsert_, 20, collab ? 1 : 0);
    check(db_, sqlite3_step(upsert_));
  }

  // The record as the program answers it; stored content is checked before it is spliced in.
  void load(std::string_view page_id, std::string& out) {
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
          if (!json::accept(value)) fail("stored content is not JSON");
          out += value;
        }
      } else if (column == kPositionColumn) {
        append_float(out, sqlite3_column_double(load_, column));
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
  std::string content_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kelmo_floor_headless DATABASE\n", stderr);
    return 2;
  }
  std::ios::sync_with_stdio(false);
  try {
    Floor floor(argv[1]);
    std::string line;
    while (std::getline(std::cin, line)) {
      const std::string answer = floor.answer(line);
      std::fwrite(answer.data(), 1, answer.size(), stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "kelmo_floor_headless: %s\n", failure.what());
    return 1;
  }
  return 0;
}
