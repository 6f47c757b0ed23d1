/*
 * Runs a repeating cycle on one thread: sleep, probe the service, compact the queue, then report
 * its state to the webviews. run_sync_worker owns the event loop, sync_loop adds the HTTP client
 * and blocks in io.run(), and SyncLoop schedules each cycle from the end of the one before. When
 * entries are still pending and the service is reachable, the cycle asks for a replay by an event;
 * it sends no entry itself.
 */
#include "sync/worker.h"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "db/pool.h"
#include "log/log.h"
#include "support/http_client.h"
#include "sync/compaction.h"
#include "sync/service.h"

namespace kelmo::sync {

namespace {

constexpr std::string_view kLogTarget = "kelmo_desktop_lib::sync_engine";

// The worker's state for its whole life: one loop, one HTTP client, one fallback address.
class SyncLoop {
 public:
  // fallback_base_ is computed from the member app_, since the parameter has been moved from by
  // then. Members initialise in declaration order, so app_ must stay declared before
  // fallback_base_, and io_ before timer_.
  SyncLoop(shell::AppHandle app, WorkerOptions options, asio::io_context& io, HttpClient client)
      : app_(std::move(app)),
        options_(std::move(options)),
        io_(io),
        timer_(io),
        client_(std::move(client)),
        fallback_base_(server_url_from_environment(app_)) {}

  void start() { schedule_next_cycle(); }

 private:
  void schedule_next_cycle() {
    // Posting keeps a sleep that calls wake at once from running the cycle inside its own call,
    // which would nest deeper with every cycle.
    auto wake = [this] {
      asio::post(io_, [this] {
        // A program that ends starts no new cycle: its edits and its database are being closed.
        if (app_.ending()) return;
        // The next sleep starts only after the cycle has ended, so cycles never overlap. With a 15
        // s interval, a cycle that takes 10 s puts the starts 25 s apart.
        run_cycle_logging_surprises();
        schedule_next_cycle();
      });
    };
    if (options_.sleep) {
      // An injected sleep leaves no work in the loop until wake posts some; if nothing has been
      // posted when the loop runs dry, io.run() returns and the worker ends.
      options_.sleep(options_.interval, std::move(wake));
      return;
    }
    timer_.expires_after(options_.interval);
    // The pending wait is what keeps io.run() from returning between cycles. A cancelled wait
    // arrives with an error and starts no cycle.
    timer_.async_wait([wake = std::move(wake)](const std::error_code& error) {
      if (!error) wake();
    });
  }

  // A library that throws (out of memory, say) must not end the worker: the cycle is lost and
  // the next one starts after the sleep.
  void run_cycle_logging_surprises() {
    try {
      run_cycle();
    } catch (const std::exception& e) {
      LOG_ERROR("sync: cycle failed: {}", e.what());
    }
  }

  // One connection serves the whole cycle and is held during the probe as well. A failure to get
  // it or to read the counts ends the cycle without a status event, so the webviews keep the last
  // one.
  void run_cycle() {
    auto pool = app_.try_state<db::DbPool>();
    if (!pool) return;
    auto conn = pool->get();
    if (!conn) {
      LOG_ERROR("sync: db pool unavailable: {}", conn.error());
      return;
    }
    const bool reachable = probe(choose_base());

    // Read before reachability is looked at, because the offline status carries the counts too.
    auto counts = sync::read_queue_counts(**conn);
    if (!counts) {
      LOG_ERROR("sync: failed to read queue counts: {}", counts.error());
      return;
    }
    if (!reachable) {
      emit_sync_status(app_, "offline", *counts);
      return;
    }

    // A failed compaction is only logged, and the cycle still reports. The counts are read again
    // afterwards because merging changes them: three pending updatePage entries of one page can
    // become one.
    if (auto compacted = sync::compact_queue(**conn); !compacted) {
      LOG_ERROR("sync: queue compaction failed: {}", compacted.error());
    }
    auto fresh = sync::read_queue_counts(**conn);
    if (!fresh) {
      LOG_ERROR("sync: failed to read queue counts: {}", fresh.error());
      return;
    }
    emit_sync_status(app_, sync::status_for(*fresh), *fresh);
    // Failed and conflicting entries alone ask for no replay: 0 pending and 2 failed give the
    // status "error" and no request.
    if (fresh->pending > 0) {
      if (auto sent = app_.emit("sync-replay-request", fresh->pending); !sent) {
        LOG_WARN("sync: failed to emit sync-replay-request: {}", sent.error());
      }
    }
  }

  // The stored address, unless it is missing, poisoned or empty.
  std::string choose_base() const {
    // The lambda answers a copy, so the lock is not held during the request. Reading the state in
    // each cycle lets a changed address take effect at the next probe.
    if (auto state = app_.try_state<ServerUrlState>()) {
      auto held = state->url->try_with_lock([](std::string& url) { return url; });
      if (held && !held->empty()) return *held;
    }
    return fallback_base_;
  }

  bool probe(const std::string& base) {
    const auto health = probe_health(client_, base);
    // The missing answer must be tested first, since the other branch dereferences the status. A
    // 503 is an answer, yet it counts as unreachable.
    if (!health.status) {
      LOG_WARN("sync: health check {} failed: {}", health.shown_address, health.status.error());
    } else if (!health.reachable()) {
      LOG_WARN("sync: health check {} -> HTTP {}", health.shown_address,
               http_status_text(*health.status));
    }
    return health.reachable();
  }

  shell::AppHandle app_;
  WorkerOptions options_;
  asio::io_context& io_;
  asio::steady_timer timer_;
  HttpClient client_;
  const std::string fallback_base_;
};

void sync_loop(shell::AppHandle app, WorkerOptions options, asio::io_context& io) {
  auto client = HttpClient::build(options.health_timeout);
  if (!client) {
    LOG_ERROR("sync: failed to build HTTP client: {}", client.error());
    return;
  }
  // The scheduled handlers hold a bare pointer to this object, so it must live until io.run()
  // returns.
  SyncLoop loop(std::move(app), std::move(options), io, std::move(*client));
  LOG_INFO("sync: worker started");
  loop.start();
  io.run();
}

}  // namespace

void emit_sync_status(const shell::AppHandle& app, std::string_view status,
                      const sync::QueueCounts& counts) {
  // The ordered variant keeps the keys as inserted; the plain json type would sort them.
  nlohmann::ordered_json payload;
  payload["status"] = status;
  payload["pending"] = counts.pending;
  payload["failed"] = counts.failed;
  payload["conflicts"] = counts.conflicts;
  if (auto sent = app.emit("sync-status", payload); !sent) {
    LOG_WARN("sync: failed to emit sync-status: {}", sent.error());
  }
}

void run_sync_worker(shell::AppHandle app) { run_sync_worker(std::move(app), WorkerOptions{}); }

void run_sync_worker(shell::AppHandle app, WorkerOptions options) {
  std::optional<asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    LOG_ERROR("sync: failed to build the worker's async runtime: {}", e.what());
    return;
  }
  // The loop object is owned here so that it outlives the timer inside sync_loop, which refers to
  // it.
  sync_loop(std::move(app), std::move(options), *io);
}

}  // namespace kelmo::sync
