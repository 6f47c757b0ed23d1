/*
 * Runs the start-up hook, setup_app, on applications built without a window and checks what it
 * leaves behind: folders, database, registered states, log lines and events. A test follows one
 * order: make a temporary home, build the app with its own variables, attach whatever must observe
 * the hook, then call setup_app. Some work goes on in other threads after the hook returns, so
 * those results are awaited with a time limit. Observers share their data by shared_ptr with the
 * callbacks, which may outlive the test body.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/run.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "pages/page_cache.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "sync/service.h"
#include "sync/worker.h"
#include "updater/status.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::TempDir;
using Vars = std::map<std::string, std::string>;

// The lookup sees only `vars`, never the real environment, and the fallback for the home folder
// answers nothing. A test without HOME therefore has no home at all.
shell::PathEnvironment environment(Vars vars) {
  return shell::PathEnvironment{
      [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
      },
      []() -> std::optional<std::string> { return std::nullopt; }};
}

// The hook starts the sync worker on its own thread. Unless `own_worker_options`, its sleep
// never wakes it, so it ends after its first cycle: a worker left running would probe the
// default server again 15 s later, into whichever test is capturing the log by then.
shell::AppHandle make_app(Vars vars, bool own_worker_options = false) {
  shell::Builder builder;
  builder.path_environment(environment(std::move(vars)));
  shell::AppContext context;
  context.config.identifier = "app.kelmo.desktop";
  context.package.name = "Kelmo";
  auto app = builder.build(std::move(context));
  EXPECT_TRUE(app) << app.error().message;
  if (app && !own_worker_options) {
    auto options = std::make_shared<sync::WorkerOptions>();
    // The second argument is the function that would wake the worker; returning without keeping or
    // calling it is what lets the worker end.
    options->sleep = [](std::chrono::milliseconds, std::function<void()>) {};
    // Registered before the caller runs setup_app, because the hook starts the worker and the
    // options must be there by then.
    app->manage(options);
  }
  return *app;
}

// Collects the payloads of one event as they arrive, from any thread. The listener shares the
// collected list, so a task that emits after the test ends touches nothing freed.
class EventLog {
 public:
  // Listening begins in the constructor, so an EventLog has to be made before setup_app to see the
  // events the hook itself emits.
  EventLog(const shell::AppHandle& app, std::string name) : shared_(std::make_shared<Shared>()) {
    app.listen(std::move(name), [shared = shared_](const nlohmann::ordered_json& payload) {
      std::lock_guard lock(shared->mutex);
      // dump() writes compact JSON without spaces, which is why the tests can compare against
      // exact text such as {"phase":"checking"}.
      shared->payloads.push_back(payload.dump());
      shared->arrived.notify_all();
    });
  }
  std::vector<std::string> now() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->payloads;
  }
  // Waits (boundedly) until `count` payloads arrived.
  std::vector<std::string> wait_for(std::size_t count) const {
    std::unique_lock lock(shared_->mutex);
    // The condition is checked before sleeping, so payloads that came earlier count. After 10 s
    // the call returns what there is, possibly fewer than `count` and without failing the test;
    // the caller has to check.
    shared_->arrived.wait_for(lock, 10s, [&] { return shared_->payloads.size() >= count; });
    return shared_->payloads;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> payloads;
  };
  std::shared_ptr<Shared> shared_;
};

std::string server_url(const shell::AppHandle& app) {
  auto state = app.try_state<sync::ServerUrlState>();
  EXPECT_TRUE(state);
  // The lambda returns by value, so the string is copied while the lock is held and no reference
  // to it escapes.
  return state->url->with_lock([](std::string& url) { return url; });
}

TEST(SetupApp, PreparesFoldersDatabaseAndStates) {
  TempDir home;
  // Made before the hook runs, so that the worker's first message is captured.
  LogCapture logs;
  // The variable is set but empty, which already counts as a request to skip; this keeps the
  // update check out of the test.
  auto app = make_app({{"HOME", home.path().string()}, {"KELMO_SKIP_UPDATE_CHECK", ""}});
  ASSERT_TRUE(setup_app(app));

  const auto data = home / ".local/share/app.kelmo.desktop";
  struct stat info {};
  ASSERT_EQ(::stat(data.c_str(), &info), 0);
  // The mask drops the file type bits, leaving the permissions: the data folder must be open to
  // its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_directory(data / "files" / "pending"));
  EXPECT_TRUE(std::filesystem::is_regular_file(data / "kelmo.db"));

  auto pool = app.try_state<db::DbPool>();
  ASSERT_TRUE(pool);
  auto conn = pool->get();
  ASSERT_TRUE(conn) << conn.error().message;
  EXPECT_EQ(*db::read_schema_version(**conn), db::SCHEMA_VERSION);

  auto active = app.try_state<pages::ActivePageState>();
  ASSERT_TRUE(active);
  // No page is active yet after the start; the id is copied out under its lock.
  EXPECT_EQ(active->page_id.with_lock([](auto& id) { return id; }), std::nullopt);

  // The worker thread runs beside the hook; it announces itself once.
  for (int i = 0; i < 200 && logs.messages("kelmo_desktop_lib::sync_engine", "INFO").empty(); ++i) {
    // At most 200 pauses of 10 ms, so about two seconds. If the message never comes, the
    // comparison below fails on an empty list.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(logs.messages("kelmo_desktop_lib::sync_engine", "INFO"),
            std::vector<std::string>{"sync: worker started"});
}

// A test build's worker settings, registered before the hook as run_with does, reach the worker;
// its sleep here reports the interval and never wakes it, which ends the worker.
TEST(SetupApp, WorkerRunsWithRegisteredOptions) {
  TempDir home;
  auto app = make_app({{"HOME", home.path().string()}, {"KELMO_SKIP_UPDATE_CHECK", ""}},
                      /*own_worker_options=*/true);
  // Shared with the sleep function, because the worker's thread may still hold that function when
  // the test body has ended.
  auto slept = std::make_shared<std::promise<std::chrono::milliseconds>>();
  auto options = std::make_shared<sync::WorkerOptions>();
  options->interval = 1000ms;
  options->sleep = [slept](std::chrono::milliseconds interval, std::function<void()>) {
    // A promise takes one value and throws on a second, so this relies on the worker sleeping only
    // once.
    slept->set_value(interval);
  };
  app.manage(options);
  ASSERT_TRUE(setup_app(app));
  auto interval = slept->get_future();
  // Waiting with a limit comes first, since get() alone would block forever if the worker never
  // slept.
  ASSERT_EQ(interval.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(interval.get(), 1000ms);
}

TEST(SetupApp, ServerUrlComesFromTheEnvironmentWhenUsable) {
  struct Case {
    const char* what;
    std::optional<std::string> value;
    std::string expected;
  };
  // An empty value is a value and is kept as it is, while one that is not valid UTF-8 is treated
  // as unset and gives the default.
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "http://127.0.0.1:8080"},
      {"empty", "", ""},
      {"set", "https://api.kelmo.test/base", "https://api.kelmo.test/base"},
      {"not UTF-8", std::string("http://h\xFF/"), "http://127.0.0.1:8080"},
  };
  for (const auto& c : cases) {
    // A fresh home for each case, so no case meets the database of the one before.
    TempDir home;
    Vars vars = {{"HOME", home.path().string()}, {"KELMO_SKIP_UPDATE_CHECK", "1"}};
    // The variable is added only when the case has a value, which keeps "unset" and "empty" apart.
    if (c.value) vars["VITE_API_URL"] = *c.value;
    auto app = make_app(vars);
    ASSERT_TRUE(setup_app(app)) << c.what;
    EXPECT_EQ(server_url(app), c.expected) << c.what;
  }
}

TEST(SetupApp, SkippedUpdateCheckReportsUpToDateDuringTheHook) {
  // The presence of the variable decides, not its content: even "no" skips the check.
  for (const std::string value : {"", "1", "no"}) {
    TempDir home;
    LogCapture logs;
    auto app = make_app({{"HOME", home.path().string()}, {"KELMO_SKIP_UPDATE_CHECK", value}});
    EventLog events(app, "update-status");
    ASSERT_TRUE(setup_app(app));
    // Uses now() and not wait_for(), because the event has to have arrived by the time the hook
    // returns.
    EXPECT_EQ(events.now(), std::vector<std::string>{R"({"phase":"upToDate"})"}) << value;
    auto state = app.try_state<updater::UpdateState>();
    ASSERT_TRUE(state);
    // The stored state must agree with the event, for a reader that asks later and missed it.
    EXPECT_EQ(state->status.with_lock([](auto& s) { return s.phase; }),
              updater::UpdateStatus::Phase::UpToDate);
    EXPECT_EQ(logs.messages("kelmo_desktop_lib::updater", "INFO"),
              std::vector<std::string>{
                  "updater: startup check skipped (dev build or KELMO_SKIP_UPDATE_CHECK)"});
  }
}

TEST(SetupApp, UpdateCheckRunsAsATaskWhenNotSkipped) {
  TempDir home;
  LogCapture logs;
  // Without KELMO_SKIP_UPDATE_CHECK the check really starts. Its outcome depends on the machine's
  // network, so the test looks only at how it begins.
  auto app = make_app({{"HOME", home.path().string()}});
  EventLog events(app, "update-status");
  ASSERT_TRUE(setup_app(app));
  ASSERT_TRUE(app.try_state<updater::UpdateState>());
  // The task begins by reporting Checking again, whatever it finds after.
  auto seen = events.wait_for(2);
  // One event is enough to go on: if the second does not come within the limit, the first is still
  // checked.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), R"({"phase":"checking"})");
  for (const auto& message : logs.messages("kelmo_desktop_lib::updater", "INFO")) {
    EXPECT_EQ(message.find("startup check skipped"), std::string::npos);
  }
}

TEST(SetupApp, UnknownHomeStopsBeforeAnythingIsMade) {
  // No variables and no fallback, so the home folder cannot be found.
  auto app = make_app({});
  auto status = setup_app(app);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message, "unknown home directory");
  // The failure has to come before the hook registers anything, so none of its four states may be
  // found afterwards.
  EXPECT_FALSE(app.try_state<db::DbPool>());
  EXPECT_FALSE(app.try_state<sync::ServerUrlState>());
  EXPECT_FALSE(app.try_state<pages::ActivePageState>());
  EXPECT_FALSE(app.try_state<updater::UpdateState>());
}

TEST(SetupApp, ExistingFoldersAndDatabaseAreReused) {
  TempDir home;
  {
    // The first application and its connection go out of scope at the closing brace, before the
    // second start opens the same home.
    auto first = make_app({{"HOME", home.path().string()}, {"KELMO_SKIP_UPDATE_CHECK", ""}});
    ASSERT_TRUE(setup_app(first));
    auto conn = first.try_state<db::DbPool>()->get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute(
        "INSERT INTO workspaces (id, name, slug, owner_id, role) VALUES ('w', 'W', 'w', 'o', "
        "'owner')"));
  }
  // Captured only from here, so that the first start, which creates the database, does not count.
  // A second start on an up-to-date database must log nothing at INFO for it.
  LogCapture logs;
  auto second = make_app({{"HOME", home.path().string()}, {"KELMO_SKIP_UPDATE_CHECK", ""}});
  ASSERT_TRUE(setup_app(second));
  EXPECT_TRUE(logs.messages("kelmo_desktop_lib::db", "INFO").empty());
  auto conn = second.try_state<db::DbPool>()->get();
  ASSERT_TRUE(conn);
  // The row written through the first application is the proof that the database was kept and not
  // made anew.
  auto name = (*conn)->query_row("SELECT name FROM workspaces WHERE id = ?1", {"w"},
                                 [](const db::Row& r) { return r.get<std::string>(0); });
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "W");
}

}  // namespace
}  // namespace kelmo
