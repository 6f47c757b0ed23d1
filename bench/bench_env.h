// What every benchmark pair shares: a kelmo.db in a fresh folder with the application routing
// commands to it, one raw SQLite connection for the floors, and the timing that runs a command
// in turn with its floor (paired_loop) and reports `x_raw`, the median over the pairs of its
// time as a multiple of the floor's. Each benchmark is turned into a row of scripts/bench by
// scripts/bench_rows.py.
//
// Times are measured per iteration by hand (UseManualTime), so that restoring the database
// between iterations is not counted.
#pragma once

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/run.h"
#include "db/database.h"
#include "json/write.h"
#include "pages/page_cache.h"
#include "router/router.h"
#include "shell/app.h"
#include "shell/bridge_protocol.h"
#include "support/temp_dir.h"

namespace kelmo::bench {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ---- environment ---------------------------------------------------------------------------

class NullBackend final : public shell::Backend {
 public:
  Result<int> run(shell::AppHandle, std::function<Status()>) override { return 0; }
  Status deliver_event(std::string_view, const nlohmann::ordered_json&) override { return {}; }
  void exit(int) override {}
};

inline void check(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    throw std::runtime_error(std::string(what) + ": " + sqlite3_errmsg(db));
  }
}

// A kelmo.db in a fresh folder, the application routing commands to it, and one raw connection
// with the program's connection settings for the floors and for arranging rows.
class Env {
 public:
  Env() : active_(std::make_shared<pages::ActivePageState>()) {
    auto pool = db::init_database(dir_.path());
    if (!pool) throw std::runtime_error(pool.error().message);
    pool_ = *pool;
    shell::Builder builder;
    builder.backend(std::make_unique<NullBackend>()).invoke_handler(router::route);
    auto app = builder.build(shell::AppContext{});
    if (!app) throw std::runtime_error(app.error().message);
    app_ = *app;
    app_.manage(pool_);
    app_.manage(active_);
    check(sqlite3_open_v2((dir_ / "kelmo.db").c_str(), &raw_, db::OPEN_FLAGS, nullptr), raw_,
          "open");
    sqlite3_busy_timeout(raw_, db::BUSY_TIMEOUT_MS);
    exec(std::string(db::CONNECTION_PRAGMAS));
  }
  ~Env() {
    sqlite3_close_v2(raw_);
    app_ = {};
    pool_.reset();
  }

  // A call to `name` with `args` written as JSON text, the form in which the bridge hands every
  // call on, so the command reads them with the text readers the program ships. (Not through
  // parse_request: with it inlined here, GCC 12 at -O3 reports a false overlap in another
  // file's string concatenation.)
  static shell::Call request(const char* name, const json& args) {
    shell::Call call;
    call.name = name;
    call.payload = shell::JsonArgs::owning(to_json_text(args));
    return call;
  }

  // Routes the call and writes its answer as the bridge would; fails loudly on an error.
  std::string call(const char* name, json args) {
    std::optional<shell::Answer> got;
    shell::Call call = request(name, args);
    call.responder = shell::Responder([&](shell::Answer a) { got = std::move(a); });
    app_.handle_call(call);
    if (!got) throw std::runtime_error(std::string(name) + " unanswered");
    std::string text = to_json_text(got->value);
    if (!got->ok) throw std::runtime_error(std::string(name) + " failed: " + text);
    return text;
  }

  // Hands the request line to the bridge as the headless backend does (read the line into a
  // call, route it, write the answer line); fails loudly on an error.
  std::string call_line(std::string_view request) {
    shell::ParsedRequest parsed = shell::parse_request(request);
    if (!parsed.error.empty()) throw std::runtime_error("refused: " + parsed.error);
    std::optional<shell::Answer> got;
    parsed.call.responder = shell::Responder([&](shell::Answer a) { got = std::move(a); });
    app_.handle_call(parsed.call);
    if (!got) throw std::runtime_error(parsed.call.name + " unanswered");
    std::string line = shell::answer_text(parsed.id, *got);
    if (!got->ok) throw std::runtime_error(parsed.call.name + " failed: " + line);
    return line;
  }

  const shell::AppHandle& app() const { return app_; }

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(raw_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      std::string message = error != nullptr ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error("SQL failed: " + message);
    }
  }

  sqlite3* raw() const { return raw_; }

 private:
  testing::TempDir dir_;  // removed last, once the connections are closed
  std::shared_ptr<db::DbPool> pool_;
  std::shared_ptr<pages::ActivePageState> active_;
  shell::AppHandle app_;
  sqlite3* raw_ = nullptr;
};

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr), db,
          "prepare");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  void text(int i, std::string_view v) {
    sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  // Binds text that outlives the statement's next step, without a copy.
  void view(int i, std::string_view v) {
    sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  void view_or_null(int i, std::optional<std::string_view> v) {
    if (v)
      view(i, *v);
    else
      sqlite3_bind_null(stmt_, i);
  }
  void text_or_null(int i, const std::optional<std::string>& v) {
    if (v)
      text(i, *v);
    else
      sqlite3_bind_null(stmt_, i);
  }
  void integer(int i, std::int64_t v) { sqlite3_bind_int64(stmt_, i, v); }
  void real(int i, double v) { sqlite3_bind_double(stmt_, i, v); }
  bool step() {
    const int rc = sqlite3_step(stmt_);
    check(rc, db_, "step");
    return rc == SQLITE_ROW;
  }
  void run() {
    while (step()) {
    }
    sqlite3_reset(stmt_);
  }
  void reset() { sqlite3_reset(stmt_); }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

inline std::string column_text(sqlite3_stmt* stmt, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return p == nullptr ? std::string() : std::string(p, sqlite3_column_bytes(stmt, i));
}

// Every row of a query's result as text (NULL as "<null>"), for a floor to check once, outside
// the timer, that it left the same rows as ours.
inline std::vector<std::vector<std::string>> query_rows(sqlite3* db, std::string_view sql) {
  Stmt select(db, sql);
  std::vector<std::vector<std::string>> rows;
  while (select.step()) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(select.get()); ++i) {
      row.push_back(sqlite3_column_type(select.get(), i) == SQLITE_NULL
                        ? "<null>"
                        : column_text(select.get(), i));
    }
  }
  return rows;
}

// Fails the benchmark when a floor's result differs from ours: a floor that does less than ours
// would make the ratio a lie.
template <class T>
void expect_same(const char* what, const T& floor, const T& ours) {
  if (!(floor == ours)) throw std::runtime_error(std::string("the floor differs from ours: ") + what);
}

inline void expect_same(const char* what, const std::string& floor, const std::string& ours) {
  if (floor != ours) {
    throw std::runtime_error(std::string("the floor differs from ours: ") + what + "\n  floor: " +
                             floor.substr(0, 300) + "\n  ours:  " +
                             ours.substr(0, 300));
  }
}

// ---- ratios --------------------------------------------------------------------------------

// The baseline's seconds per iteration, by the name of the pair.
inline std::map<std::string, double>& baselines() {
  static std::map<std::string, double> values;
  return values;
}

// The timed work of one iteration, kept out of line so that a profiler can count it alone
// (valgrind --tool=callgrind --toggle-collect='*run_timed*').
template <class Body>
[[gnu::noinline]] void run_timed(Body& body) {
  body();
}

// Times `body` once per iteration; `reset` runs between iterations, untimed.
template <class Body, class Reset>
double timed_loop(benchmark::State& state, Body&& body, Reset&& reset) {
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    run_timed(body);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
    reset();
  }
  return total / static_cast<double>(state.iterations());
}

// The median of `v`, the mean of the middle two when the count is even; 0 when empty.
inline double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// The value below which a share `q` (0 to 1) of `v` lies, by linear interpolation.
inline double quantile_of(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const double at = q * static_cast<double>(v.size() - 1);
  const auto below = static_cast<std::size_t>(at);
  if (below + 1 >= v.size()) return v.back();
  return v[below] + (at - static_cast<double>(below)) * (v[below + 1] - v[below]);
}

struct PairedTimes {
  double floor_s = 0;  // median of the floor's times
  double ours_s = 0;   // median of our times
  double ratio = 0;    // median of the per-pair ratios, ours / floor
  double ratio_q1 = 0;
  double ratio_q3 = 0;
};

// The row's figure from the per-pair ratios: `x_raw` is their median, which a burst of load on
// one pair does not move as it moves a mean, and which does not mix a slow moment of one side
// with a quick moment of the other as a ratio of two medians does. `x_q1` and `x_q3`, their
// quartiles, show how far the pairs spread around it. `floor_s` and `ours_s`, the medians of
// each side's times, are there for people.
inline void report_pair(benchmark::State& state, const PairedTimes& times) {
  state.counters["floor_s"] = times.floor_s;
  state.counters["ours_s"] = times.ours_s;
  state.counters["x_raw"] = times.ratio;
  state.counters["x_q1"] = times.ratio_q1;
  state.counters["x_q3"] = times.ratio_q3;
}

// Runs the floor and ours in turn, each iteration a pair, so that whatever else the machine
// does weighs on both alike; each side is timed. Which side goes first alternates from pair to
// pair (floor then ours, ours then floor): the side that runs second finds the caches, the
// allocator and the CPU's clock as the first left them, and always giving that to one side
// tilts every pair the same way. One pair runs before the counted ones, uncounted, so that
// neither side pays for first use (statements prepared, pages read in, heap grown) in a pair
// that counts. The iteration time reported is ours; the counters are report_pair's. `reset`
// runs before each pair, the warm-up included, untimed; the two sides must not depend on each
// other's work, as either may run first.
template <class Floor, class Ours, class Reset = void (*)()>
PairedTimes paired_loop(benchmark::State& state, Floor&& floor, Ours&& ours,
                        Reset&& reset = [] {}) {
  const auto time = [](auto& body) {
    const auto start = Clock::now();
    run_timed(body);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  reset();
  floor();
  ours();
  std::vector<double> floor_times;
  std::vector<double> our_times;
  std::vector<double> ratios;
  bool floor_first = true;
  for (auto _ : state) {
    reset();
    double floor_s = 0;
    double ours_s = 0;
    if (floor_first) {
      floor_s = time(floor);
      ours_s = time(ours);
    } else {
      ours_s = time(ours);
      floor_s = time(floor);
    }
    floor_first = !floor_first;
    floor_times.push_back(floor_s);
    our_times.push_back(ours_s);
    if (floor_s > 0) ratios.push_back(ours_s / floor_s);
    state.SetIterationTime(ours_s);
  }
  const PairedTimes times{median_of(floor_times), median_of(our_times), median_of(ratios),
                          quantile_of(ratios, 0.25), quantile_of(ratios, 0.75)};
  report_pair(state, times);
  return times;
}

inline void record_baseline(const std::string& pair, double seconds) {
  baselines()[pair] = seconds;
}

inline void report_ratio(benchmark::State& state, const std::string& pair, double seconds) {
  auto it = baselines().find(pair);
  if (it != baselines().end() && it->second > 0) state.counters["x_raw"] = seconds / it->second;
}

}  // namespace kelmo::bench
