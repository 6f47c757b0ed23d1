/*
 * Checks the JSON form of each update phase and how set_update_status publishes one. That call
 * writes to the UpdateState managed by the app and then emits an update-status event, and
 * update_status reads the stored value back. The last two tests break one half at a time: a
 * poisoned state or a refused event is logged as a warning, and the other half must still happen.
 */
#include "updater/status.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "support/test_app.h"
#include "updater/commands.h"

namespace kelmo::updater {
namespace {

using testing::EventRecorder;
using testing::LogCapture;

TEST(UpdateStatus, WritesPhaseFirstThenItsFieldsInOrder) {
  // The dumped text is compared, not JSON objects, so the order of fields counts; sorted keys
  // would put "downloaded" before "phase". The large number is the highest unsigned 64-bit value,
  // which a signed integer or a double would not keep exactly. An unknown total is written as null
  // and not left out.
  const std::vector<std::pair<UpdateStatus, std::string>> cases = {
      {UpdateStatus::checking(), R"({"phase":"checking"})"},
      {UpdateStatus::up_to_date(), R"({"phase":"upToDate"})"},
      {UpdateStatus::available("0.3.0"), R"({"phase":"available","version":"0.3.0"})"},
      {UpdateStatus::downloading("0.3.0", 100, 1000),
       R"({"phase":"downloading","version":"0.3.0","downloaded":100,"total":1000})"},
      {UpdateStatus::downloading("0.3.0", 18446744073709551615u, std::nullopt),
       R"({"phase":"downloading","version":"0.3.0","downloaded":18446744073709551615,"total":null})"},
      {UpdateStatus::installing("0.3.0"), R"({"phase":"installing","version":"0.3.0"})"},
      {UpdateStatus::ready("0.3.0"), R"({"phase":"ready","version":"0.3.0"})"},
      {UpdateStatus::failed(UpdateStage::Check, "no \"feed\"\n"),
       R"({"phase":"failed","stage":"check","message":"no \"feed\"\n"})"},
      {UpdateStatus::failed(UpdateStage::Download, "gone"),
       R"({"phase":"failed","stage":"download","message":"gone"})"},
  };
  for (const auto& [status, text] : cases) EXPECT_EQ(status.to_json().dump(), text);
}

TEST(SetUpdateStatus, StoresThenEmits) {
  auto app = testing::make_test_app();
  // The test and the app share this object, so what set_update_status stores through the app can
  // be read here directly.
  auto state = std::make_shared<UpdateState>();
  app.manage<UpdateState>(state);
  // Has to exist before the status is set, or the event would be missed.
  EventRecorder events(app, {"update-status"});
  set_update_status(app, UpdateStatus::ready("1.0.0"));
  EXPECT_EQ(update_status(*state).to_json().dump(), R"({"phase":"ready","version":"1.0.0"})");
  EXPECT_EQ(events.events(),
            std::vector<std::string>{R"(update-status {"phase":"ready","version":"1.0.0"})"});
}

TEST(SetUpdateStatus, PoisonedStateIsLeftAloneAndTheEventStillGoesOut) {
  LogCapture logs;
  auto app = testing::make_test_app();
  auto state = std::make_shared<UpdateState>();
  app.manage<UpdateState>(state);
  // Poisoned before the call, so the new status cannot be stored and only the event carries it.
  state->status.poison();
  EventRecorder events(app, {"update-status"});
  set_update_status(app, UpdateStatus::ready("1.0.0"));
  EXPECT_EQ(events.events().size(), 1u);
  EXPECT_EQ(logs.messages("kelmo_desktop_lib::updater", "WARN"),
            std::vector<std::string>{"updater: phase state poisoned, emitting event only"});
  // The command reads a poisoned state as current.
  EXPECT_EQ(update_status(*state).to_json().dump(), R"({"phase":"upToDate"})");
}

TEST(SetUpdateStatus, AFailedEmitIsLoggedAndTheStatusKept) {
  LogCapture logs;
  auto app = testing::make_test_app({}, /*refuse_events=*/true);
  auto state = std::make_shared<UpdateState>();
  app.manage<UpdateState>(state);
  // Storing comes before emitting, so the refused event cannot undo the stored status.
  set_update_status(app, UpdateStatus::up_to_date());
  EXPECT_EQ(update_status(*state).to_json().dump(), R"({"phase":"upToDate"})");
  EXPECT_EQ(logs.messages("kelmo_desktop_lib::updater", "WARN"),
            std::vector<std::string>{"updater: failed to emit update-status: the webview is gone"});
}

}  // namespace
}  // namespace kelmo::updater
