// What every benchmark pair shares: a kelmo.db in a fresh folder with the application routing
// commands to it, one raw SQLite connection for the baselines, and the timing that pairs a
// command with its baseline. The baseline runs first; the command's benchmark then reports
// `x_raw`, its time as a multiple of the baseline's.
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
// with the program's connection settings for the baselines and for arranging rows.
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
    call.payload = shell::JsonArgs{to_json_text(args), std::nullopt};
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

// The goal of a pair: its ratio to the floor at most `ratio`. scripts/bench reads the counter.
inline void report_goal(benchmark::State& state, double ratio) { state.counters["goal_x"] = ratio; }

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

// Runs the floor and ours in turn, one iteration each, so that whatever else the machine does
// weighs on both alike; each iteration is timed. The iteration time reported is ours; the
// counters give the floor's median (`floor_s`) and the ratio of the medians (`x_raw`), which a
// burst of load on one side does not move as it moves a mean. `reset` runs before each pair,
// untimed.
template <class Floor, class Ours, class Reset = void (*)()>
void paired_loop(benchmark::State& state, Floor&& floor, Ours&& ours, Reset&& reset = [] {}) {
  std::vector<double> floor_times;
  std::vector<double> our_times;
  const auto time = [](auto& body) {
    const auto start = Clock::now();
    run_timed(body);
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (auto _ : state) {
    reset();
    floor_times.push_back(time(floor));
    our_times.push_back(time(ours));
    state.SetIterationTime(our_times.back());
  }
  const auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double floor_median = median(floor_times);
  const double our_median = median(our_times);
  state.counters["floor_s"] = floor_median;
  state.counters["ours_s"] = our_median;
  if (floor_median > 0) state.counters["x_raw"] = our_median / floor_median;
}

inline void record_baseline(const std::string& pair, double seconds) {
  baselines()[pair] = seconds;
}

inline void report_ratio(benchmark::State& state, const std::string& pair, double seconds) {
  auto it = baselines().find(pair);
  if (it != baselines().end() && it->second > 0) state.counters["x_raw"] = seconds / it->second;
}

// Times the command `name` called with `args` once per iteration and reports its ratio to the
// baseline of `pair`. The arguments arrive parsed; copying them back for the next call is not
// the command's work, so it happens between iterations.
inline void time_command(benchmark::State& state, Env& env, const char* name, const json& args,
                         const std::string& pair) {
  json copy = args;
  const double seconds = timed_loop(
      state, [&] { benchmark::DoNotOptimize(env.call(name, std::move(copy))); },
      [&] { copy = args; });
  report_ratio(state, pair, seconds);
}

}  // namespace kelmo::bench
