/*
 * Sends check_server_reachable and set_server_url through a test application and compares what
 * comes back with what was logged and with what a local HTTP server was asked. The reachability
 * tests start a server whose handler picks the reply by request target, then check the answer, the
 * WARN records and the targets received, so a refused address is shown to send nothing. Two tests
 * use servers that stay silent, one to show that slow checks don't hold up a quick one, the other
 * to reach the time limit. The address tests register a ServerUrlState and read the INFO records.
 */
#include "sync/connectivity.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/calls.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/test_app.h"
#include "sync/service.h"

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
    // The second target is percent-encoded, so the "/my api" case below answers true only if the
    // space is encoded before the request is sent.
    if (target == "/up/health" || target == "/my%20api/health") {
      reply.status = 204;
      reply.reason = "No Content";
    } else {
      reply.status = 404;
      reply.reason = "Not Found";
    }
    return reply;
  });
  const std::string closed = fmt::format("http://127.0.0.1:{}", HttpServer::closed_port());
  // The live server's host and port without the scheme, so that a refusal can't be put down to a
  // server that is down.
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
      // Read as the page's URL parser reads them.
      {" " + server.base() + "/up\n", "ok: true", ""},
      {"http:" + hostport + "/up", "ok: true", ""},
      {server.base() + "/my api", "ok: true", ""},
      {"http://", "ok: false",
       "connectivity: request to http:/health failed: invalid URL: No host part in the URL"},
      // Control characters never reach a record as they are.
      {"no\x1b[2Jscheme", "ok: false",
       "connectivity: request to no\\x1b[2Jscheme/health failed: invalid URL: no http or https "
       "scheme"},
  };
  auto app = testing::make_test_app();
  for (const auto& c : cases) {
    // Records pile up in one capture over all cases, so each case is judged by how many it adds.
    const auto before = logs.messages(kTarget, "WARN").size();
    EXPECT_EQ(call_command(app, "check_server_reachable", {{"server_url", c.server_url}}), c.answer)
        << c.server_url;
    const auto warnings = logs.messages(kTarget, "WARN");
    if (c.warning.empty()) {
      EXPECT_EQ(warnings.size(), before) << c.server_url;
    } else {
      // Must hold before back() is read, which is undefined on an empty vector.
      ASSERT_EQ(warnings.size(), before + 1) << c.server_url;
      EXPECT_TRUE(warnings.back().starts_with(c.warning)) << warnings.back();
    }
  }
  // Six of the eleven cases get this far, in table order. The closed port and the four invalid
  // addresses leave no target here.
  EXPECT_EQ(server.targets(),
            (std::vector<std::string>{"/up/health", "/up/health", "/down/health", "/up/health",
                                      "/up/health", "/my%20api/health"}));
}

// The record names the address formed from the text as given (every trailing '/' gone,
// "/health" after it), not the one the request went to.
TEST(CheckServerReachable, TheWarningNamesTheAddressAsFormedFromTheTextGiven) {
  LogCapture logs;
  HttpServer server([](const std::string&) {
    HttpReply reply;
    reply.status = 500;
    reply.reason = "Internal Server Error";
    return reply;
  });
  // The upper-case scheme tells the given text apart from a parsed address, in which the scheme
  // would be lower case.
  const std::string upper = "HTTP://" + server.base().substr(std::string("http://").size());
  auto app = testing::make_test_app();
  EXPECT_EQ(call_command(app, "check_server_reachable", {{"server_url", upper + "//"}}),
            "ok: false");
  EXPECT_EQ(logs.messages(kTarget, "WARN"),
            std::vector<std::string>{"connectivity: " + upper +
                                     "/health returned HTTP 500 Internal Server Error"});
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/health"});
}

TEST(CheckServerReachable, AQuickCheckAnswersWhileManySlowOnesWait) {
  HttpReply silence;
  silence.never_answer = true;
  HttpServer slow([&](const std::string&) { return silence; });
  HttpServer healthy([](const std::string&) { return HttpReply{}; });
  auto app = testing::make_test_app();
  // Guards answers, which responders may fill from other threads while the test waits.
  std::mutex mutex;
  std::condition_variable answered;
  std::vector<std::string> answers;
  auto check = [&](const std::string& name, const std::string& base) {
    // Handed to the shell directly, so that the answers are recorded in the order they come.
    auto call = testing::make_call("check_server_reachable", {{"server_url", base}});
    ASSERT_TRUE(call) << call.error().message;
    // name is copied because the responder can run after check has returned and its argument is
    // gone. The rest is captured by reference, so these locals have to outlive the calls.
    call->responder = shell::Responder([&, name](shell::Answer answer) {
      std::lock_guard lock(mutex);
      answers.push_back(name + " " + to_json_text(answer.value));
      answered.notify_all();
    });
    app.handle_call(*call);
  };
  constexpr std::size_t kSlow = 8;
  for (std::size_t i = 0; i < kSlow; ++i) check("slow", slow.base());
  // Every slow check has sent its request and waits for the answer that never comes.
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (slow.targets().size() < kSlow && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends when its time runs out, so the count is tested again: the order proves
  // something only with all eight checks in flight.
  ASSERT_EQ(slow.targets().size(), kSlow);
  check("healthy", healthy.base());
  std::unique_lock lock(mutex);
  // The predicate is tested before waiting, so answers that came before this point are counted
  // too. The slow checks must give up by themselves within the 60 seconds.
  ASSERT_TRUE(answered.wait_for(lock, 60s, [&] { return answers.size() == kSlow + 1; }));
  std::vector<std::string> expected{"healthy true"};
  // Gives nine entries, "healthy true" followed by eight times "slow false". The healthy check was
  // sent last and must still answer first.
  expected.resize(kSlow + 1, "slow false");
  EXPECT_EQ(answers, expected);
}

TEST(CheckServerReachable, ASilentServerIsUnreachableOnceTheLimitPasses) {
  LogCapture logs;
  HttpReply silence;
  silence.never_answer = true;
  HttpServer server([&](const std::string&) { return silence; });
  // Called directly rather than as a command, so that the limit can be as short as 300ms.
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
  // The test keeps its own pointer to the registered state so that it can poison the lock later.
  auto state = std::make_shared<sync::ServerUrlState>();
  app.manage(state);
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", " https://a.example/ \n"}}),
            "ok: null");
  // Whitespace alone trims to nothing and is refused, so it adds no record.
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", " \t"}}),
            "err: server_url cannot be empty");
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", "https://a.example/"}}),
            "ok: null");
  // From here on storing fails, which is why b.example is missing from the records below.
  state->url->poison();
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", "https://b.example"}}),
            "err: server URL state poisoned");
  // Two of the four calls stored something. Storing the same address again logs again, and
  // trimming leaves its final slash in place.
  EXPECT_EQ(logs.messages(kTarget, "INFO"),
            std::vector<std::string>(2, "connectivity: server URL set to https://a.example/"));
}

TEST(SetServerUrl, ALineFeedInsideTheAddressStaysInsideItsRecord) {
  LogCapture logs;
  auto app = testing::make_test_app();
  app.manage(std::make_shared<sync::ServerUrlState>());
  // Trimming works on the ends only, so the inner line feed is stored, and the record shows it as
  // a backslash and an n.
  EXPECT_EQ(call_command(app, "set_server_url", {{"server_url", "https://a.example/\nx"}}),
            "ok: null");
  EXPECT_EQ(logs.messages(kTarget, "INFO"),
            std::vector<std::string>{"connectivity: server URL set to https://a.example/\\nx"});
}

}  // namespace
}  // namespace kelmo
