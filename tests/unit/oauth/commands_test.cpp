// The sign-in commands through the router, in this process. The browser is real as far as the
// program can tell: the opener plugin starts xdg-open, whose $BROWSER is a script of the test's
// that records the arguments it was given. Suites named "LoopbackSignIn*" bind the sign-in's
// fixed port 44567; ctest runs them under the resource lock loopback_sign_in_port
// (tests/CMakeLists.txt).
#include "oauth/commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "shell/plugins/plugins.h"
#include "support/program.h"
#include "support/tcp_client.h"
#include "support/temp_dir.h"
#include "support/test_app.h"

namespace kelmo::oauth {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using shell::plugins::Launcher;
using testing::answer_of;
using testing::call_command;
using testing::start_command;

TEST(OAuthLoopbackRedirectUri, AnswersTheAddressForPlainLowerCaseProviders) {
  const std::pair<std::string, std::string> cases[] = {
      {"google", "http://127.0.0.1:44567/auth/callback/google"},
      {"github2", "http://127.0.0.1:44567/auth/callback/github2"},
      {"0", "http://127.0.0.1:44567/auth/callback/0"},
      {"Google", "unsupported OAuth provider: Google"},
      {"git-hub", "unsupported OAuth provider: git-hub"},
      {"g\xC3\xB6\xC3\xB6gle", "unsupported OAuth provider: g\xC3\xB6\xC3\xB6gle"},
      {"google/../x", "unsupported OAuth provider: google/../x"},
      {"google ", "unsupported OAuth provider: google "},
      {"", "unsupported OAuth provider: "},
  };
  for (const auto& [provider, expected] : cases) {
    const auto uri = oauth_loopback_redirect_uri(provider);
    EXPECT_EQ(uri ? *uri : uri.error().message, expected) << provider;
  }
}

// The opener's launcher, with xdg-open run as on a machine without a desktop session, where
// $BROWSER picks the browser.
Launcher browser_launcher(const std::filesystem::path& script) {
  const Launcher system = Launcher::system();
  Launcher launcher = system;
  launcher.start = [system, script](const std::vector<std::string>& argv) {
    std::vector<std::string> wrapped = {"env",
                                        "-u",
                                        "DISPLAY",
                                        "-u",
                                        "WAYLAND_DISPLAY",
                                        "-u",
                                        "XDG_CURRENT_DESKTOP",
                                        "-u",
                                        "DESKTOP_SESSION",
                                        "BROWSER=" + script.string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return system.start(wrapped);
  };
  return launcher;
}

// The opener's launcher on a machine where its program is missing.
Launcher missing_program_launcher() {
  const Launcher system = Launcher::system();
  Launcher launcher = system;
  launcher.start = [system](std::vector<std::string> argv) {
    argv.front() = "/nonexistent/xdg-open";
    return system.start(argv);
  };
  return launcher;
}

class LoopbackSignInCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "{ printf '%s\\n' \"$#\" \"$@\"; } > '"
                           << (dir_ / "args.tmp").string() << "'\n"
                           << "mv '" << (dir_ / "args.tmp").string() << "' '" << seen_.string()
                           << "'\n";
    ::chmod(script_.c_str(), 0755);
  }

  shell::AppHandle app_with(Launcher launcher) {
    std::vector<shell::Plugin> plugins;
    plugins.push_back(shell::plugins::opener_plugin(std::move(launcher)));
    return testing::make_test_app({}, false, std::move(plugins));
  }

  // What the browser was started with: the number of arguments, then each on a line; empty
  // when it did not start.
  std::string browser_arguments() {
    for (int i = 0; i < 3000 && !std::filesystem::exists(seen_); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return testing::read_file(seen_);
  }

  testing::TempDir dir_;
  std::filesystem::path script_ = dir_ / "browser";
  std::filesystem::path seen_ = dir_ / "args";
};

TEST_F(LoopbackSignInCommand, OpensTheBrowserAndAnswersWhatTheRedirectCarried) {
  auto app = app_with(browser_launcher(script_));
  // Shell syntax in the address stays text: the browser gets it as one argument.
  const std::string auth_url =
      "https://id.example/authorize?client_id=kelmo&redirect_uri=http%3A%2F%2F127.0.0.1%3A44567"
      "&state=s 1;$(touch pwned)`id`'\"&scope=a|b>c";
  auto pending = start_command(app, "oauth_loopback_authorize", {{"auth_url", auth_url}});
  ASSERT_EQ(browser_arguments(), "1\n" + auth_url + "\n");

  // While it waits: the port is taken by it, and an address that is not https is refused
  // before anything is bound.
  EXPECT_EQ(call_command(app, "oauth_loopback_authorize", {{"auth_url", "https://again.example"}}),
            "err: could not listen on 127.0.0.1:44567 for the sign-in redirect (Address already in "
            "use); another program may be using that port");
  for (const char* refused : {"http://id.example/", "HTTPS://id.example/", "https:/id.example",
                              " https://id.example", ""}) {
    EXPECT_EQ(call_command(app, "oauth_loopback_authorize", {{"auth_url", refused}}),
              "err: authorization URL must be https")
        << refused;
  }

  EXPECT_EQ(testing::exchange(OAUTH_LOOPBACK_PORT, "GET /favicon.ico HTTP/1.1\r\n\r\n"),
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const auto page = testing::exchange(
      OAUTH_LOOPBACK_PORT,
      "GET /auth/callback/google?code=abc&state=xyz HTTP/1.1\r\nHost: 127.0.0.1:44567\r\n\r\n");
  EXPECT_NE(page.find("<h1>You are signed in</h1>"), std::string::npos) << page;
  EXPECT_EQ(answer_of(pending), R"(ok: {"code":"abc","state":"xyz","error":null})");
  EXPECT_TRUE(testing::can_listen_on(OAUTH_LOOPBACK_PORT));
}

TEST_F(LoopbackSignInCommand, FailsWhenNoBrowserCanBeStartedAndFreesThePort) {
  struct Case {
    std::vector<shell::Plugin> plugins;
    std::string expected;
  };
  std::vector<shell::Plugin> missing_program;
  missing_program.push_back(shell::plugins::opener_plugin(missing_program_launcher()));
  Case cases[] = {
      {std::move(missing_program),
       "err: could not open the browser for sign-in: failed to start /nonexistent/xdg-open: No "
       "such file or directory"},
      {{}, "err: could not open the browser for sign-in: no external opener is registered"},
  };
  for (auto& c : cases) {
    auto app = testing::make_test_app({}, false, std::move(c.plugins));
    EXPECT_EQ(call_command(app, "oauth_loopback_authorize", {{"auth_url", "https://id.example"}}),
              c.expected);
    EXPECT_TRUE(testing::can_listen_on(OAUTH_LOOPBACK_PORT));
  }
}

TEST_F(LoopbackSignInCommand, DeadlineComesFromTheOptions) {
  auto app = app_with(browser_launcher(script_));
  std::promise<Result<records::OAuthRedirectResult>> answered;
  oauth_loopback_authorize_with(app, "https://id.example", ListenerOptions{.timeout = 300ms})
      .start([&answered](auto result) { answered.set_value(std::move(result)); });
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
  const auto result = future.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "timed out waiting for the sign-in redirect");
  EXPECT_TRUE(testing::can_listen_on(OAUTH_LOOPBACK_PORT));
}

}  // namespace
}  // namespace kelmo::oauth
