/*
 * Checks what becomes of a Guarded value once a holder has thrown: try_with_lock answers nothing
 * from then on, while with_lock still reaches the value. The second test takes the same state to
 * the updater, which then leaves the stored phase alone, logs a warning and still sends its event.
 */
#include "support/guarded.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "shell/app.h"
#include "support/log_capture.h"
#include "updater/status.h"

namespace kelmo {
namespace {

TEST(Guarded, AHolderThatFailsPoisonsTheLockForEveryLaterUser) {
  Guarded<std::string> url(std::string("http://before"));
  EXPECT_EQ(url.try_with_lock([](std::string& v) { return v; }), "http://before");

  // The exception passes through with_lock to the caller, and the assignment made before it is not
  // rolled back.
  EXPECT_THROW(url.with_lock([](std::string& v) {
    v = "half-";
    throw std::runtime_error("failed while holding the lock");
  }),
               std::runtime_error);
  EXPECT_TRUE(url.poisoned());

  // The careful users leave the value alone and take their fallback...
  bool ran = false;
  // The flag shows that the callback was never called, which the empty result alone would not
  // prove.
  EXPECT_EQ(url.try_with_lock([&](std::string& v) {
    ran = true;
    return v;
  }),
            std::nullopt);
  EXPECT_FALSE(url.try_with_lock([&](std::string& v) { v = "replaced"; }));
  EXPECT_FALSE(ran);
  // ...while the lock still gives access to what the failed holder left.
  EXPECT_EQ(url.with_lock([](std::string& v) { return v; }), "half-");
  EXPECT_TRUE(url.poisoned());
}

TEST(Guarded, PoisonedUpdateStateIsNotStoredButTheEventStillGoesOut) {
  shell::Builder builder;
  shell::AppContext context;
  context.config.identifier = "app.kelmo.desktop";
  auto app = builder.build(std::move(context));
  ASSERT_TRUE(app);
  auto state = std::make_shared<updater::UpdateState>();
  ASSERT_TRUE(app->manage(state));
  std::vector<std::string> events;
  app->listen("update-status",
              [&](const nlohmann::ordered_json& p) { events.push_back(p.dump()); });

  // Sets the poisoned state without a throwing holder, so the phase keeps its initial value,
  // Checking, for the last check.
  state->status.poison();
  // The capture has to exist before the update is set, or the warning would be missed.
  testing::LogCapture logs;
  updater::set_update_status(*app, updater::UpdateStatus::up_to_date());
  EXPECT_EQ(logs.messages("kelmo_desktop_lib::updater", "WARN"),
            std::vector<std::string>{"updater: phase state poisoned, emitting event only"});
  EXPECT_EQ(events, std::vector<std::string>{R"({"phase":"upToDate"})"});
  EXPECT_EQ(state->status.with_lock([](auto& s) { return s.phase; }),
            updater::UpdateStatus::Phase::Checking);
}

}  // namespace
}  // namespace kelmo
