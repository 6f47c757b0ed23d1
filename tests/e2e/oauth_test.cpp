// The browser sign-in seen from outside: the headless program opens the provider's page through
// xdg-open, whose $BROWSER is a script of the test's, and a thread of the test plays the browser
// that comes back to the loopback listener. The program binds the sign-in's fixed port 44567:
// the suite is named LoopbackSignIn*, which ctest runs under the resource lock
// loopback_sign_in_port (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "support/program.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"

namespace kelmo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::uint16_t kPort = 44567;

TEST(LoopbackSignInE2e, HeadlessProgramOpensTheBrowserAndAnswersTheRedirect) {
  testing::TempDir home;
  const auto script = home / "browser";
  const auto seen = home / "args";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << (home / "tmp").string()
                        << "'\nmv '" << (home / "tmp").string() << "' '" << seen.string() << "'\n";
  ::chmod(script.c_str(), 0755);

  std::string favicon;
  std::string page;
  std::thread browser([&] {
    for (int i = 0; i < 6000 && !std::filesystem::exists(seen); ++i)
      std::this_thread::sleep_for(10ms);
    favicon = testing::exchange(kPort, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    page = testing::exchange(
        kPort, "GET /auth/callback/github?error=access_denied&state=s%2F1 HTTP/1.1\r\n\r\n");
  });

  auto env = testing::headless_environment(home.path());
  env["BROWSER"] = script.string();
  for (const char* name :
       {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) {
    env[name] = testing::kUnset;
  }
  const std::string auth_url =
      "https://id.example/authorize?client_id=kelmo&state=s%2F1&redirect_uri=http%3A%2F%2F127.0.0."
      "1%3A44567%2Fauth%2Fcallback%2Fgithub";
  const std::string input =
      json{{"id", 1}, {"cmd", "oauth_loopback_redirect_uri"}, {"args", {{"provider", "github"}}}}
          .dump() +
      "\n" +
      json{{"id", 2}, {"cmd", "oauth_loopback_authorize"}, {"args", {{"auth_url", auth_url}}}}
          .dump() +
      "\n";
  const auto run = testing::run_program({KELMO_BINARY, "--headless"}, input, env);
  browser.join();

  EXPECT_EQ(run.exit_status, 0) << run.err;
  // The answer lines as written: the result keeps its key order.
  std::map<int, std::string> answers;
  for (const auto& line : testing::lines_of(run.out)) {
    const json value = json::parse(line, nullptr, false);
    if (value.contains("id")) answers[value["id"].get<int>()] = line;
  }
  EXPECT_EQ(answers[1], R"({"id":1,"ok":"http://127.0.0.1:44567/auth/callback/github"})");
  EXPECT_EQ(answers[2], R"({"id":2,"ok":{"code":null,"state":"s/1","error":"access_denied"}})");
  EXPECT_EQ(testing::read_file(seen), "1\n" + auth_url + "\n");
  EXPECT_EQ(favicon, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_NE(page.find("<h1>Sign-in was not completed</h1>"), std::string::npos) << page;
  EXPECT_NE(run.err.find("[kelmo_desktop_lib::commands::oauth][INFO] oauth: listening on "
                         "127.0.0.1:44567 for the sign-in redirect"),
            std::string::npos)
      << run.err;
}

}  // namespace
}  // namespace kelmo
