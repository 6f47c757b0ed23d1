#include "shell/app.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "shell/permissions.h"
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
    builder.backend(std::move(fake)).before_exit([&](AppHandle) { ++runs; });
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
