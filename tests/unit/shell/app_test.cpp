#include "shell/app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "shell/permissions.h"
#include "support/commit_credit.h"
#include "support/fake_backend.h"

namespace kelmo::shell {
namespace {

using kelmo::testing::FakeBackend;

struct ShellCore : ::testing::Test {
  std::shared_ptr<const FakeBackend::Record> backend;
  AppHandle app;
  void SetUp() override {
    Plugin plugin;
    plugin.name = "test";
    plugin.commands["throws"] = [](AppHandle, Call) { throw std::runtime_error("broken command"); };
    auto fake = std::make_unique<FakeBackend>();
    backend = fake->record();
    Builder builder;
    builder.backend(std::move(fake)).plugin(std::move(plugin));
    auto permissions = std::make_shared<PermissionSet>();
    permissions->allowed["plugin:test|throws"].push_back(GrantEntry{{"main"}, {}, {}});
    AppContext context;
    context.permissions = permissions;
    auto built = builder.build(std::move(context));
    ASSERT_TRUE(built) << built.error().message;
    app = *built;
  }
};

TEST_F(ShellCore, ACommandThatThrowsAnswersItsCallAndTheProcessGoesOn) {
  std::promise<Answer> answered;
  Call call;
  call.name = "plugin:test|throws";
  call.responder = Responder([&](Answer a) { answered.set_value(std::move(a)); });
  app.dispatch(std::move(call));
  app.wait_for_calls();
  Answer answer = answered.get_future().get();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "broken command");
}

TEST_F(ShellCore, EventsReachEveryWebviewAndTheShellsListenersAndNamesAreChecked) {
  std::vector<std::string> heard;
  const auto id = app.listen("sync-status",
                             [&](const nlohmann::ordered_json& p) { heard.push_back(p.dump()); });
  ASSERT_TRUE(app.emit("sync-status", nlohmann::ordered_json{{"status", "online"}}));
  app.unlisten(id);
  ASSERT_TRUE(app.emit("sync-status", 2));
  EXPECT_EQ(heard, std::vector<std::string>{R"({"status":"online"})"});
  EXPECT_EQ(backend->events(),
            (std::vector<std::string>{R"(sync-status {"status":"online"})", "sync-status 2"}));
  for (const char* bad : {"", "sync status", "sync.status", "émis"}) {
    EXPECT_FALSE(app.emit(bad, nullptr)) << bad;
  }
  EXPECT_TRUE(app.emit("a-b/c:d_E9", nullptr));
}

// A quick command is answered on the thread that delivers it, before deliver() returns; any
// other call, a plugin's included whatever the filter says, goes to the bridge pool.
TEST(Deliver, RunsQuickCommandsWhereTheyArriveAndTheRestOnTheBridgePool) {
  const auto caller = std::this_thread::get_id();
  auto where = [caller](const Call& call) {
    call.responder.resolve(std::this_thread::get_id() == caller);
  };
  Plugin plugin;
  plugin.name = "test";
  plugin.commands["where"] = [where](AppHandle, Call call) { where(call); };
  Builder builder;
  builder.backend(std::make_unique<FakeBackend>())
      .plugin(std::move(plugin))
      .invoke_handler([where](AppHandle, Call& call) {
        if (call.name == "missing") return false;
        where(call);
        return true;
      })
      .quick_commands([](std::string_view name) { return name != "slow"; });
  auto permissions = std::make_shared<PermissionSet>();
  permissions->allowed["plugin:test|where"].push_back(GrantEntry{{"main"}, {}, {}});
  AppContext context;
  context.permissions = permissions;
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().message;

  struct Case {
    const char* name;
    bool on_caller_thread;
    ojson answer;  // true when the command ran on the caller's thread
  };
  for (const Case& c : {Case{"quick", true, true}, Case{"slow", false, false},
                        Case{"plugin:test|where", false, false},
                        Case{"missing", true, "Command missing not found"}}) {
    std::optional<Answer> answer;
    std::mutex mutex;
    Call call;
    call.name = c.name;
    call.responder = Responder([&](Answer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
    });
    app->deliver(std::move(call));
    if (c.on_caller_thread) {
      EXPECT_TRUE(answer) << c.name << " was not answered at once";
    }
    app->wait_for_calls();
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->value, c.answer) << c.name;
  }
}

// exit() only asks the loop to end; the hook runs once the loop has ended, on the thread that
// ran it, either way the loop ends, and never from exit() itself.
TEST(ExitHook, RunsOnceAfterTheLoopEndsAndTheExitCodeComesBack) {
  for (bool by_exit : {false, true}) {
    SCOPED_TRACE(by_exit ? "exit" : "end of the loop");
    auto fake = std::make_unique<FakeBackend>();
    auto record = fake->record();
    int runs = 0;
    Builder builder;
    builder.backend(std::move(fake))
        .end_options(EndOptions{std::chrono::seconds(1), std::chrono::seconds(7)})
        .before_exit([&](AppHandle, std::chrono::steady_clock::time_point deadline) {
          ++runs;
          // The hook has the fold's budget, counted from when it starts.
          const auto left = deadline - std::chrono::steady_clock::now();
          EXPECT_GT(left, std::chrono::seconds(6));
          EXPECT_LE(left, std::chrono::seconds(7));
        });
    auto app = builder.build(AppContext{});
    ASSERT_TRUE(app) << app.error().message;
    if (by_exit) app->exit(3);
    EXPECT_EQ(runs, 0) << "exit() ran the hook while calls may still be writing";
    auto ended = app->run();
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, by_exit ? 3 : 0);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(record->exit_code(), by_exit ? std::optional<int>(3) : std::nullopt);
  }
}

// The orderly end's wait is bounded, and a wait from inside a call does not wait for that call;
// a task that a call started counts as part of the call until it ends.
TEST(WaitForCalls, IsBoundedAndLeavesTheCallerOutButCountsTheTasksOfCalls) {
  std::promise<void> release_hold, release_task;
  Plugin plugin;
  plugin.name = "test";
  plugin.commands["hold"] = [held = release_hold.get_future().share()](AppHandle, Call call) {
    held.wait();
    call.responder.resolve(nullptr);
  };
  plugin.commands["task"] = [held = release_task.get_future().share()](AppHandle app, Call call) {
    auto started = app.spawn_waiting([held, call] {
      held.wait();
      call.responder.resolve(nullptr);
    });
    if (!started) call.responder.reject(started.error().message);
  };
  plugin.commands["wait"] = [](AppHandle app, Call call) {
    call.responder.resolve(
        app.wait_for_calls_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
  };
  Builder builder;
  builder.backend(std::make_unique<FakeBackend>()).plugin(std::move(plugin));
  auto permissions = std::make_shared<PermissionSet>();
  for (const char* name : {"plugin:test|hold", "plugin:test|task", "plugin:test|wait"}) {
    permissions->allowed[name].push_back(GrantEntry{{"main"}, {}, {}});
  }
  AppContext context;
  context.permissions = permissions;
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app) << app.error().message;

  auto ask = [&](const char* name) {
    auto answer = std::make_shared<std::promise<Answer>>();
    Call call;
    call.name = name;
    call.responder = Responder([answer](Answer a) { answer->set_value(std::move(a)); });
    app->dispatch(std::move(call));
    return answer->get_future();
  };
  // Alone, a call's own wait ends at once.
  EXPECT_EQ(ask("plugin:test|wait").get().value, true);
  struct Case {
    const char* holder;
    std::promise<void>& release;
  };
  for (const Case& c :
       {Case{"plugin:test|hold", release_hold}, Case{"plugin:test|task", release_task}}) {
    SCOPED_TRACE(c.holder);
    auto held = ask(c.holder);
    EXPECT_EQ(ask("plugin:test|wait").get().value, false);
    EXPECT_FALSE(app->wait_for_calls_until(std::chrono::steady_clock::now() +
                                           std::chrono::milliseconds(50)));
    c.release.set_value();
    EXPECT_TRUE(
        app->wait_for_calls_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_EQ(held.get().value, nullptr);
  }
}

// ---- the end and the restart --------------------------------------------------------------------

// An app whose "hold" calls run until released, and whose "answer" calls answer at once; with
// four holds running, the bridge pool's four threads are taken and further calls wait unstarted.
struct HeldCalls {
  std::shared_ptr<const FakeBackend::Record> backend;
  std::optional<AppHandle> app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holds_started{0};
  std::atomic<int> hook_runs{0};
  // What the change stopper was asked, in order: true to stop, false to let changes again.
  std::mutex stops_mutex;
  std::vector<bool> stops;
  std::atomic<bool> changes_stopped{false};

  explicit HeldCalls(EndOptions end) {
    Plugin plugin;
    plugin.name = "test";
    plugin.commands["hold"] = [this](AppHandle, Call call) {
      ++holds_started;
      released.wait();
      call.responder.resolve("held");
    };
    plugin.commands["answer"] = [](AppHandle, Call call) { call.responder.resolve("answered"); };
    // Commits a change (as the database credits it), then holds until the changes are stopped
    // and answers for itself, as a call whose later work is refused does.
    plugin.commands["commit"] = [this](AppHandle, Call call) {
      thread_commit_credit()->committed = true;
      ++holds_started;
      while (!changes_stopped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      call.responder.reject("its own error");
    };
    plugin.commands["restart"] = [](AppHandle app, Call call) { app.restart(call.responder); };
    auto fake = std::make_unique<FakeBackend>();
    backend = fake->record();
    Builder builder;
    builder.backend(std::move(fake))
        .plugin(std::move(plugin))
        .end_options(end)
        .change_stopper([this](AppHandle, bool stop) {
          {
            std::lock_guard lock(stops_mutex);
            stops.push_back(stop);
          }
          changes_stopped = stop;
        })
        .before_exit([this](AppHandle, std::chrono::steady_clock::time_point) { ++hook_runs; });
    auto permissions = std::make_shared<PermissionSet>();
    for (const char* name :
         {"plugin:test|hold", "plugin:test|answer", "plugin:test|restart", "plugin:test|commit"}) {
      permissions->allowed[name].push_back(GrantEntry{{"main"}, {}, {}});
    }
    AppContext context;
    context.permissions = permissions;
    auto built = builder.build(std::move(context));
    EXPECT_TRUE(built) << built.error().message;
    app = *built;
  }
  ~HeldCalls() {
    release_holds();
    app->wait_for_calls();
  }
  void release_holds() {
    if (!released_once.exchange(true)) release.set_value();
  }

  // Every answer the call got, in order: a second one would be a fault.
  struct Answers {
    std::mutex mutex;
    std::vector<Answer> got;
    std::condition_variable changed;
    bool wait_for(std::size_t count) {
      std::unique_lock lock(mutex);
      return changed.wait_for(lock, std::chrono::seconds(30), [&] { return got.size() >= count; });
    }
    std::string text() {
      std::lock_guard lock(mutex);
      std::string all;
      for (const auto& a : got) all += (a.ok ? "ok " : "err ") + a.value.dump() + ";";
      return all;
    }
  };
  std::shared_ptr<Answers> ask(const char* name) {
    auto answers = std::make_shared<Answers>();
    Call call;
    call.name = name;
    call.responder = Responder([answers](Answer a) {
      std::lock_guard lock(answers->mutex);
      answers->got.push_back(std::move(a));
      answers->changed.notify_all();
    });
    app->dispatch(std::move(call));
    return answers;
  }
  std::vector<std::shared_ptr<Answers>> start_four_holds() {
    std::vector<std::shared_ptr<Answers>> holds;
    for (int n = 0; n < 4; ++n) holds.push_back(ask("plugin:test|hold"));
    while (holds_started < 4) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return holds;
  }

 private:
  std::atomic<bool> released_once{false};
};

std::string refused(std::string_view text) { return "err \"" + std::string(text) + "\";"; }

// Once an end is asked for, no call starts: those waiting for a thread are refused at once, not
// when a thread frees up, and so are later ones; the calls running are still answered, and the
// first end's code is the status.
TEST(EndAndRestart, AnEndStartsNothingNewAndTheFirstEndWins) {
  HeldCalls held(EndOptions{std::chrono::seconds(30), std::chrono::seconds(5)});
  auto holds = held.start_four_holds();
  auto waiting = held.ask("plugin:test|answer");
  held.app->exit(3);
  ASSERT_TRUE(waiting->wait_for(1));
  EXPECT_EQ(waiting->text(), refused(ENDING_TEXT)) << "refused before any thread was free";
  EXPECT_EQ(held.ask("plugin:test|answer")->text(), refused(ENDING_TEXT));
  auto restart = held.ask("plugin:test|restart");
  EXPECT_EQ(restart->text(), refused(ENDING_TEXT));
  held.app->exit(5);
  EXPECT_TRUE(held.app->ending());
  EXPECT_EQ(held.hook_runs, 0) << "the hook runs once the calls are done, from run()";
  held.release_holds();
  EXPECT_EQ(held.app->run(), 3);
  EXPECT_EQ(held.hook_runs, 1);
  for (auto& hold : holds) EXPECT_EQ(hold->text(), "ok \"held\";");
  EXPECT_EQ(held.backend->exit_code(), 3);
  EXPECT_EQ(held.backend->replacements_asked(), 0);
}

// The end waits for the calls running no longer than its bound; then it stops their changes,
// refuses them, closes and runs the hook while they still run. Their own answers, later, are
// not given.
TEST(EndAndRestart, AnEndGivesUpOnCallsStillRunningAtItsBound) {
  HeldCalls held(EndOptions{std::chrono::milliseconds(50), std::chrono::seconds(5)});
  auto holds = held.start_four_holds();
  held.app->exit(143);
  EXPECT_EQ(held.app->run(), 143);
  EXPECT_EQ(held.hook_runs, 1);
  EXPECT_EQ(held.stops, std::vector<bool>{true});
  for (auto& hold : holds) EXPECT_EQ(hold->text(), refused(ENDING_TEXT));
  held.release_holds();
  held.app->wait_for_calls();
  for (auto& hold : holds) EXPECT_EQ(hold->text(), refused(ENDING_TEXT)) << "answered twice";
}

// At a bound, a call that committed a change before the changes were stopped is not refused:
// it answers for itself (within its own bound), while one that did not is refused. A restart
// that cannot replace the process lets changes again.
TEST(EndAndRestart, ACallThatCommittedAnswersForItselfAtABound) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "a restart" : "an end");
    HeldCalls held(EndOptions{std::chrono::milliseconds(50), std::chrono::seconds(5),
                              std::chrono::seconds(30)});
    auto committed = held.ask("plugin:test|commit");
    auto hold = held.ask("plugin:test|hold");
    while (held.holds_started < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::string_view refusal = restart ? RESTARTING_TEXT : ENDING_TEXT;
    if (restart) {
      held.app->restart(Responder([](Answer) {}));
      EXPECT_EQ(held.stops, (std::vector<bool>{true, false}));
    } else {
      held.app->exit(143);
      EXPECT_EQ(held.app->run(), 143);
      EXPECT_EQ(held.stops, std::vector<bool>{true});
    }
    EXPECT_EQ(committed->text(), "err \"its own error\";");
    EXPECT_EQ(hold->text(), refused(refusal));
  }
}

// A restart answers every call it has: those not started and those still running at its bound
// are refused; when the process could not be replaced, it answers its own call with the
// failure and the program takes calls again.
TEST(EndAndRestart, ARestartAnswersEveryCallAndTheProgramGoesOnWhenItCannotReplaceTheProcess) {
  HeldCalls held(EndOptions{std::chrono::milliseconds(100), std::chrono::seconds(5)});
  auto holds = held.start_four_holds();
  auto waiting = held.ask("plugin:test|answer");
  HeldCalls::Answers own;
  held.app->restart(Responder([&own](Answer a) {
    std::lock_guard lock(own.mutex);
    own.got.push_back(std::move(a));
  }));
  EXPECT_EQ(waiting->text(), refused(RESTARTING_TEXT));
  for (auto& hold : holds) EXPECT_EQ(hold->text(), refused(RESTARTING_TEXT));
  EXPECT_EQ(own.text(), refused(FakeBackend::kNotReplaced));
  EXPECT_EQ(held.backend->replacements_asked(), 1);
  held.release_holds();
  held.app->wait_for_calls();
  for (auto& hold : holds) EXPECT_EQ(hold->text(), refused(RESTARTING_TEXT)) << "answered twice";
  auto after = held.ask("plugin:test|answer");
  ASSERT_TRUE(after->wait_for(1));
  EXPECT_EQ(after->text(), "ok \"answered\";");
}

// An end asked for while a restart waits wins: the restart gives up at once, long before its
// bound, refuses its own call and never replaces the process.
TEST(EndAndRestart, AnEndAskedForWhileARestartWaitsWins) {
  HeldCalls held(EndOptions{std::chrono::seconds(60), std::chrono::seconds(5)});
  auto hold = held.ask("plugin:test|hold");
  while (held.holds_started < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto restart = std::async(std::launch::async, [&] {
    HeldCalls::Answers own;
    held.app->restart(Responder([&own](Answer a) {
      std::lock_guard lock(own.mutex);
      own.got.push_back(std::move(a));
    }));
    return own.text();
  });
  // Calls are refused as restarting once the restart has begun.
  while (held.ask("plugin:test|answer")->text() != refused(RESTARTING_TEXT)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  held.app->exit(7);
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(restart.get(), refused(ENDING_TEXT));
  EXPECT_EQ(held.backend->replacements_asked(), 0);
  held.release_holds();
  EXPECT_EQ(held.app->run(), 7);
  EXPECT_EQ(hold->text(), "ok \"held\";");
}

TEST(Responder, AnswersOnlyOnce) {
  int answers = 0;
  Responder responder([&](Answer) { ++answers; });
  Responder copy = responder;
  responder.resolve(1);
  copy.reject("late");
  EXPECT_EQ(answers, 1);
  EXPECT_TRUE(copy.answered());
}

}  // namespace
}  // namespace kelmo::shell
