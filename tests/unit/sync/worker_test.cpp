/*
 * Runs the sync worker on the test's own thread, with a real queue database and local HTTP
 * servers, and checks the events it emits, the records it logs and the requests it sends.
 * WorkerRun replaces the worker's sleep, which makes the number of cycles exact and gives tests a
 * hook between cycles. The SyncWorker fixture holds the log capture, database, server address and
 * event recorder. A test sets the address and fills the queue first, then runs the worker, then
 * compares. Records and events add up over several runs within one test, so expected lists cover
 * all of them.
 */
#include "sync/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/app_with_db.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/test_app.h"
#include "sync/service.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using testing::AppWithDb;
using testing::EventRecorder;
using testing::HttpReply;
using testing::HttpServer;
using testing::LogCapture;
using testing::TempDir;

constexpr std::string_view kTarget = "kelmo_desktop_lib::sync_engine";

HttpReply status(int code, std::string reason) {
  HttpReply r;
  r.status = code;
  r.reason = std::move(reason);
  return r;
}

// The reply is copied into the handler, so it stays valid after the caller's own is gone. Every
// target gets the same one.
HttpServer::Handler always(HttpReply reply) {
  return [reply](const std::string&) { return reply; };
}

// Gives the recorder's text form, event name then payload: ("syncing", 1, 0, 0) becomes
// sync-status {"status":"syncing","pending":1,"failed":0,"conflicts":0}. Doubled braces are how
// fmt writes a literal brace.
std::string status_event(std::string_view status, int pending, int failed, int conflicts) {
  return fmt::format(R"(sync-status {{"status":"{}","pending":{},"failed":{},"conflicts":{}}})",
                     status, pending, failed, conflicts);
}

// Runs the worker on the test's thread for `cycles` cycles: its sleeps return at once, and the
// one after the last cycle never wakes it, which ends the worker.
class WorkerRun {
 public:
  explicit WorkerRun(int cycles) : cycles_(cycles) {}

  // Called at each sleep, before the worker is woken (or left asleep).
  std::function<void(int sleep_index)> at_sleep;
  // Tests with a silent server lower this so that they don't wait out the full limit.
  std::chrono::milliseconds health_timeout = sync::HEALTH_CHECK_TIMEOUT;

  void run(const shell::AppHandle& app) {
    sync::WorkerOptions options;
    options.health_timeout = health_timeout;
    // The callback captures this, so the WorkerRun must live until the worker is done with it. A
    // temporary does, up to the end of its statement.
    options.sleep = [this](std::chrono::milliseconds interval, std::function<void()> wake) {
      // Taken before the push, so the first sleep has index 0.
      const int index = static_cast<int>(sleeps.size());
      sleeps.push_back(interval);
      if (at_sleep) at_sleep(index);
      // With cycles_ at 1, sleep 0 wakes the worker for its cycle and sleep 1 drops the wake, so N
      // cycles show N + 1 sleeps.
      if (index < cycles_) wake();
    };
    sync::run_sync_worker(app, std::move(options));
  }

  // Not cleared by run, and the index is taken from its size, so a second run on the same object
  // would get no new cycles. Use a fresh WorkerRun each time.
  std::vector<std::chrono::milliseconds> sleeps;

 private:
  int cycles_;
};

class SyncWorker : public ::testing::Test {
 protected:
  explicit SyncWorker(std::map<std::string, std::string> env = {}, bool refuse_events = false)
      : db_({.env = std::move(env), .refuse_events = refuse_events}) {
    app_.manage(server_url_);
  }

  void set_server_url(const std::string& url) {
    server_url_->url->with_lock([&](std::string& held) { held = url; });
  }

  // A page created and deleted offline (compaction removes both) and one pending update.
  void seed_queue() {
    // Three pending rows before compaction, one after it. The counts in the events below therefore
    // tell whether compaction ran.
    db_.enqueue("createPage", "page", "p", "{}");
    db_.enqueue("deletePage", "page", "p", "{}");
    db_.enqueue("updateRow", "row", "r", R"({"a":1})");
  }

  std::vector<std::string> warnings() const { return logs_.messages(kTarget, "WARN"); }
  std::vector<std::string> errors() const { return logs_.messages(kTarget, "ERROR"); }

  // Members are built in this order: the capture comes first so that it covers the setup of the
  // rest, app_ is taken from db_, and events_ listens on app_.
  LogCapture logs_;
  AppWithDb db_;
  std::shared_ptr<sync::ServerUrlState> server_url_ = std::make_shared<sync::ServerUrlState>();
  shell::AppHandle app_ = db_.app();
  EventRecorder events_{app_, {"sync-status", "sync-replay-request"}};
};

TEST_F(SyncWorker, ReachableCycleSleepsFirstThenCompactsAndAsksForAReplay) {
  HttpServer server(always(status(200, "OK")));
  set_server_url(server.base() + "//");
  seed_queue();
  db_.enqueue("updateRow", "row", "s", "{}");
  db_.enqueue("updateRow", "row", "t", "{}", "failed");
  std::vector<std::size_t> requests_at_sleep;
  WorkerRun worker(1);
  // No request at the first sleep and one at the second shows that the worker sleeps before its
  // first health check.
  worker.at_sleep = [&](int) { requests_at_sleep.push_back(server.targets().size()); };
  worker.run(app_);

  EXPECT_EQ(worker.sleeps, (std::vector<std::chrono::milliseconds>{15s, 15s}));
  EXPECT_EQ(requests_at_sleep, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/health"});
  // Five rows were queued. Compaction drops the pair for p, leaving r and s pending and t failed.
  // One failed row makes the status "error", yet the replay of the two pending ones is still
  // requested.
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{status_event("error", 2, 1, 0), "sync-replay-request 2"}));
  EXPECT_EQ(db_.queue().size(), 3u);
  EXPECT_TRUE(warnings().empty());
  EXPECT_TRUE(errors().empty());
}

TEST_F(SyncWorker, ReachableWithNothingPending) {
  const HttpReply replies[] = {status(204, "No Content"), status(200, "OK")};
  for (HttpReply reply : replies) {
    // A body that never ends must not hold the answer back.
    if (reply.status == 200) reply.kind = HttpReply::Body::Endless;
    HttpServer server(always(reply));
    set_server_url(server.base());
    WorkerRun(1).run(app_);
  }
  // With nothing pending there is a status event but no replay request.
  EXPECT_EQ(events_.events(), (std::vector<std::string>{status_event("synced", 0, 0, 0),
                                                        status_event("synced", 0, 0, 0)}));
}

TEST_F(SyncWorker, UnreachableServiceGivesOfflineWithoutCompaction) {
  HttpServer unavailable(always(status(503, "Service Unavailable")));
  HttpReply silence;
  silence.never_answer = true;
  HttpServer silent(always(silence));
  const std::string closed = fmt::format("http://127.0.0.1:{}", HttpServer::closed_port());
  struct Case {
    std::string base;
    std::string warning_start;
  };
  const std::vector<Case> cases = {
      {unavailable.base() + "/",
       "sync: health check " + unavailable.base() + "/health -> HTTP 503 Service Unavailable"},
      {closed, "sync: health check " + closed + "/health failed: Failed to connect"},
      {silent.base(),
       "sync: health check " + silent.base() + "/health failed: Operation timed out"},
      {"not a url",
       "sync: health check not a url/health failed: invalid URL: no http or https "
       "scheme"},
      {unavailable.base().substr(7), "sync: health check " + unavailable.base().substr(7) +
                                         "/health failed: invalid URL: no http or https scheme"},
  };
  seed_queue();
  // Compared after all the cases to show that no offline cycle touched a row.
  const auto before = db_.queue();
  for (const auto& c : cases) {
    set_server_url(c.base);
    WorkerRun worker(1);
    // Bounds the wait for the silent server, which would otherwise last for the default limit.
    worker.health_timeout = 300ms;
    worker.run(app_);
    ASSERT_FALSE(warnings().empty()) << c.base;
    EXPECT_TRUE(warnings().back().starts_with(c.warning_start)) << warnings().back();
  }
  EXPECT_EQ(warnings().size(), cases.size());
  // Three pending, not one: the create and delete of p are still counted.
  EXPECT_EQ(events_.events(),
            std::vector<std::string>(cases.size(), status_event("offline", 3, 0, 0)));
  EXPECT_EQ(db_.queue(), before);
  // Only the one with a scheme was asked; the text without one never became a request.
  EXPECT_EQ(unavailable.targets(), std::vector<std::string>{"/health"});
}

TEST_F(SyncWorker, TheWarningNamesTheHealthAddressAsFormedFromTheStoredText) {
  HttpServer server(always(status(500, "Internal Server Error")));
  const std::string upper = "HTTP://" + server.base().substr(std::string("http://").size());
  set_server_url(upper + "//");
  WorkerRun(1).run(app_);
  EXPECT_EQ(warnings(), std::vector<std::string>{"sync: health check " + upper +
                                                 "/health -> HTTP 500 Internal Server Error"});
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/health"});
}

TEST_F(SyncWorker, EachCycleReadsTheAddressAnew) {
  HttpServer first(always(status(503, "Service Unavailable")));
  HttpServer second(always(status(200, "OK")));
  set_server_url(first.base());
  seed_queue();
  WorkerRun worker(2);
  worker.at_sleep = [&](int index) {
    // Sleep 1 lies between the two cycles, so the first asks the old address and the second the
    // new one.
    if (index == 1) set_server_url(second.base());
  };
  worker.run(app_);
  EXPECT_EQ(first.targets().size(), 1u);
  EXPECT_EQ(second.targets().size(), 1u);
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{status_event("offline", 3, 0, 0),
                                      status_event("syncing", 1, 0, 0), "sync-replay-request 1"}));
}

TEST_F(SyncWorker, UsesTheFallbackWhenTheStoredAddressIsUnusable) {
  HttpServer fallback(always(status(200, "OK")));
  // A separate application, because the fixture's own already has a ServerUrlState registered and
  // the first run needs none.
  auto app = testing::make_test_app({{"VITE_API_URL", fallback.base() + "/"}});
  app.manage(db_.shared_pool());
  EventRecorder events(app, {"sync-status"});

  WorkerRun(1).run(app);  // no ServerUrlState at all
  auto state = std::make_shared<sync::ServerUrlState>();
  app.manage(state);
  WorkerRun(1).run(app);  // an empty address
  // A usable-looking address that isn't the fallback: if it were still read after the poisoning,
  // the fallback would miss its third request.
  state->url->with_lock([](std::string& url) { url = "http://127.0.0.1:1"; });
  state->url->poison();
  WorkerRun(1).run(app);  // a poisoned one

  EXPECT_EQ(fallback.targets(), std::vector<std::string>(3, "/health"));
  EXPECT_EQ(events.events(), std::vector<std::string>(3, status_event("synced", 0, 0, 0)));
}

TEST_F(SyncWorker, CyclesWithoutTheDatabaseSendNothing) {
  HttpServer server(always(status(200, "OK")));
  auto app = testing::make_test_app();
  auto state = std::make_shared<sync::ServerUrlState>();
  state->url->with_lock([&](std::string& url) { url = server.base(); });
  app.manage(state);
  EventRecorder events(app, {"sync-status", "sync-replay-request"});
  WorkerRun(2).run(app);  // no pool registered: the cycles are skipped

  TempDir dir;
  db::PoolSettings settings;
  // With one connection at most, holding it makes the worker's own request for one time out after
  // 200ms.
  settings.max_size = 1;
  settings.connection_timeout = 200ms;
  auto pool = db::init_database(dir.path(), settings);
  ASSERT_TRUE(pool) << pool.error().message;
  app.manage(*pool);
  {
    auto held = (*pool)->get();  // the only connection is taken
    ASSERT_TRUE(held);
    WorkerRun(1).run(app);
  }
  // The server is up and its address is stored, so the lack of requests shows that a cycle needs
  // its connection before it makes the health check.
  EXPECT_TRUE(server.targets().empty());
  EXPECT_TRUE(events.events().empty());
  // Just one error for three cycles: those without a registered pool are skipped without an ERROR
  // record.
  EXPECT_EQ(errors(), std::vector<std::string>{
                          "sync: db pool unavailable: timed out waiting for connection"});
}

TEST_F(SyncWorker, UnreadableCountsSendNoEvent) {
  HttpServer up(always(status(200, "OK")));
  HttpServer down(always(status(500, "Internal Server Error")));
  // Makes reads of the queue fail while the database itself still opens.
  db_.exec("ALTER TABLE sync_queue RENAME TO sync_queue_elsewhere;");
  // Both outcomes of the health check report counts, so both are tried.
  for (const auto* server : {&up, &down}) {
    set_server_url(server->base());
    WorkerRun(1).run(app_);
  }
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(errors(), std::vector<std::string>(2,
                                               "sync: failed to read queue counts: no such "
                                               "table: sync_queue"));
}

TEST_F(SyncWorker, AFailedCompactionStillReportsTheQueue) {
  HttpServer server(always(status(200, "OK")));
  set_server_url(server.base());
  seed_queue();
  // Only deletes are refused, so compaction fails while the counts can still be read.
  db_.exec(
      "CREATE TRIGGER refuse_delete BEFORE DELETE ON sync_queue "
      "BEGIN SELECT RAISE(ABORT, 'forced failure'); END;");
  WorkerRun(1).run(app_);
  EXPECT_EQ(errors(), std::vector<std::string>{"sync: queue compaction failed: forced failure"});
  // All three rows remain and are reported, and the replay is requested despite the failure.
  EXPECT_EQ(events_.events(),
            (std::vector<std::string>{status_event("syncing", 3, 0, 0), "sync-replay-request 3"}));
}

class SyncWorkerWithoutWebview : public SyncWorker {
 protected:
  // Refusal is set when the base class builds its database application, so it has to be passed
  // through the constructor.
  SyncWorkerWithoutWebview() : SyncWorker({}, /*refuse_events=*/true) {}
};

TEST_F(SyncWorkerWithoutWebview, FailedDeliveriesAreLoggedAndTheCycleEnds) {
  HttpServer server(always(status(200, "OK")));
  set_server_url(server.base());
  // One pending row makes the cycle attempt both events. The second warning shows that the first
  // failed delivery doesn't stop the next.
  db_.enqueue("updateRow", "row", "r", "{}");
  WorkerRun(1).run(app_);
  EXPECT_EQ(warnings(), (std::vector<std::string>{
                            "sync: failed to emit sync-status: the webview is gone",
                            "sync: failed to emit sync-replay-request: the webview is gone"}));
}

}  // namespace
}  // namespace kelmo
