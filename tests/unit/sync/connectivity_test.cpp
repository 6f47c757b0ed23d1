#include "sync/connectivity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/states.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_app.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::call_command;
using testing::HttpReply;
using testing::HttpServer;
using testing::LogCapture;

constexpr std::string_view kTarget = "kelmo_desktop_lib::commands::connectivity";

TEST(CheckServerReachable, AnswersWhetherHealthAnswers2xx) {
  LogCapture logs;
  HttpServer server([](const std::string& target) {
    HttpReply reply;
    if (target == "/up/health") {
      reply.status = 204;
      reply.reason = "No Content";
    } else {
      reply.status = 404;
      reply.reason = "Not Found";
    }
    return reply;
  });
  const std::string closed = fmt::format("http://127.0.0.1:{}", HttpServer::closed_port());
  const std::string hostport = server.base().substr(std::string("http://").size());
  struct Case {
    std::string server_url;
    const char* answer;
    std::string warning;  // its start; empty: none
  };
  const std::vector<Case> cases = {
      {server.base() + "/up", "ok: true", ""},
      {server.base() + "/up//", "ok: true", ""},
      {server.base() + "/down/", "ok: false",
       "connectivity: " + server.base() + "/down/health returned HTTP 404 Not Found"},
      {closed, "ok: false",
       "connectivity: request to " + closed + "/health failed: Failed to connect"},
      {"not a url", "ok: false",
       "connectivity: request to not a url/health failed: invalid URL: no http or https scheme"},
      // Without a scheme nothing is sent, although a server listens there.
      {hostport + "/up", "ok: false",
       "connectivity: request to " + hostport +
           "/up/health failed: invalid URL: no http or https scheme"},
  };
  auto app = testing::make_test_app();
  for (const auto& c : cases) {
    const auto before = logs.messages(kTarget, "WARN").size();
    EXPECT_EQ(call_command(app, "check_server_reachable", {{"server_url", c.server_url}}), c.answer)
        << c.server_url;
    const auto warnings = logs.messages(kTarget, "WARN");
    if (c.warning.empty()) {
      EXPECT_EQ(warnings.size(), before) << c.server_url;
    } else {
      ASSERT_EQ(warnings.size(), before + 1) << c.server_url;
      EXPECT_TRUE(warnings.back().starts_with(c.warning)) << warnings.back();
    }
  }
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/up/health", "/up/health", "/down/health"}));
}

TEST(CheckServerReachable, ASilentServerIsUnreachableOnceTheLimitPasses) {
  LogCapture logs;
  HttpReply silence;
  silence.never_answer = true;
  HttpServer server([&](const std::string&) { return silence; });
  EXPECT_FALSE(sync::check_server_reachable_within(server.base(), 300ms));
  const auto warnings = logs.messages(kTarget, "WARN");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("connectivity: request to " + server.base() +
                                      "/health failed: Operation timed out"))
      << warnings[0];
}

TEST(SetServerUrl, LogsTheTrimmedAddressOnlyWhenStored) {
  LogCapture logs;
  auto app = testing::make_test_app();
  auto state = std::make_shared<ServerUrlState>();
  app.manage(state);
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", " https://a.example/ \n"}}),
            "ok: null");
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", " \t"}}),
            "err: server_url cannot be empty");
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", "https://a.example/"}}),
            "ok: null");
  state->url->poison();
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", "https://b.example"}}),
            "err: server URL state poisoned");
  EXPECT_EQ(logs.messages(kTarget, "INFO"),
            std::vector<std::string>(2, "connectivity: server URL set to https://a.example/"));
}

}  // namespace
}  // namespace kelmo
