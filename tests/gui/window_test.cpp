// Runs the real window program (with the fixture front end) on an X display, normally the
// Xvfb that ctest starts, and checks what a user and the page would see: the page's own
// checks of the bridge, events and schemes, the window's size, limits, decorations and icon,
// a screenshot showing the page, and that closing the window ends the program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_display.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Limits that only stop a broken run from hanging; no check depends on how fast things are.
constexpr auto kReportDeadline = std::chrono::seconds(90);
constexpr auto kPaintDeadline = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(30);

class Program {
 public:
  Program(const std::string& path, const fs::path& home) {
    int out[2], in[2];
    if (pipe(out) != 0 || pipe(in) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      dup2(in[0], STDIN_FILENO);
      close(out[0]);
      close(out[1]);
      close(in[0]);
      close(in[1]);
      setenv("HOME", home.c_str(), 1);
      setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
      setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
      setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
      setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
      setenv("KELMO_SKIP_UPDATE_CHECK", "1", 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Program() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (in_ >= 0) close(in_);
  }

  void send_line(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(in_, text.data(), text.size());
  }

  // The first line of the program's output, from its start, that holds `text`, less anything
  // before and including `text`. Every line is echoed to standard error.
  std::optional<std::string> wait_for_line(const std::string& text, Clock::time_point deadline) {
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        std::fprintf(stderr, "program: %s\n", lines_.back().c_str());
      }
      for (const auto& line : lines_) {
        if (auto at = line.find(text); at != std::string::npos)
          return line.substr(at + text.size());
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;  // the program closed its output
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit status, once the program has ended before the deadline.
  std::optional<int> wait_for_exit(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return std::nullopt;
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

TEST(Window, ShowsTheFrontEndAndServesItsBridgeEventsAndSchemes) {
  auto display = gui::XDisplay::open();
  ASSERT_TRUE(display) << "no X display: run under xvfb-run (apt-get install xvfb xauth)";

  const fs::path home = fs::temp_directory_path() / ("kelmo-gui-" + std::to_string(getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  Program program(KELMO_GUI_FIXTURE, home);
  ASSERT_TRUE(program.started());

  const auto line = program.wait_for_line("gui-report: ", Clock::now() + kReportDeadline);
  ASSERT_TRUE(line) << "the page never reported";
  json report = json::parse(*line);  // not const: a missing key reads as null
  std::fprintf(stderr, "report: %s\n", report.dump(1).c_str());

  EXPECT_EQ(report["greet"], (json{{"resolved", "Hello, Ada! Welcome to Kelmo Desktop."}}));
  // Failures reject with the error text itself, not an Error object.
  EXPECT_EQ(report["greet_missing_key"],
            (json{{"rejected",
                   "invalid args `name` for command `greet`: command greet missing required key "
                   "name"},
                  {"type", "string"}}));
  EXPECT_EQ(report["greet_bytes"]["rejected"],
            "invalid args `name` for command `greet`: command greet expected a value for key "
            "name but the IPC call used a bytes payload");
  EXPECT_EQ(report["unknown"],
            (json{{"rejected", "Command no_such_command not found"}, {"type", "string"}}));
  EXPECT_EQ(report["whoami"], (json{{"label", "main"},
                                    {"from_app_origin", true},
                                    {"origin", "kelmo-app://localhost"},
                                    {"on_main_thread", false}}));
  // A quick command runs on the window's thread and sees the same call.
  EXPECT_EQ(report["whoami_quick"], (json{{"label", "main"},
                                          {"from_app_origin", true},
                                          {"origin", "kelmo-app://localhost"},
                                          {"on_main_thread", true}}));
  // A call let go unanswered, on the bridge pool or on the window's thread, still settles.
  for (const char* key : {"dropped", "dropped_quick"}) {
    EXPECT_EQ(report[key],
              (json{{"rejected", "the command ended without an answer"}, {"type", "string"}}))
        << key;
  }
  // Emitted from a worker thread; the handler removed before the event never ran.
  EXPECT_EQ(report["event"],
            (json::array(
                {{{"event", "gui-event"}, {"payload", {{"n", 42}, {"text", "from a worker"}}}}})));
  // A 3x2 PNG that the page stored with cache_file_data, shown by an <img> from kelmo-local.
  EXPECT_EQ(report["image"], json::array({3, 2}));
  EXPECT_EQ(report["echo"]["status"], 200);
  EXPECT_EQ(report["echo"]["content_type"], "application/json");
  EXPECT_EQ(report["echo"]["body"]["method"], "POST");
  EXPECT_EQ(report["echo"]["body"]["uri"], "kelmo-local://localhost/echo?q=1");
  EXPECT_EQ(report["echo"]["body"]["body"], "hello");
  EXPECT_GT(report["echo"]["body"]["header_count"].get<int>(), 0);
  // A cross-origin answer that allows another origin stays unreadable, so the one above was
  // read through the Access-Control-Allow-Origin that the shell added.
  EXPECT_TRUE(report["other_origin_only"].contains("rejected")) << report["other_origin_only"];
  // A frame of another origin reaches the message handler but not the bridge's key.
  EXPECT_EQ(
      report["foreign_frame"],
      (json{{"has_bridge", "undefined"},
            {"answer", {{"id", nullptr}, {"err", "the command bridge refused the message"}}}}));
  EXPECT_EQ(report["version"], (json{{"version", "0.2.60"}}));
  EXPECT_EQ(report["route"], (json{{"status", 200}, {"type", "text/html"}, {"entry", true}}));
  EXPECT_EQ(report["page"]["origin"], "kelmo-app://localhost");
  EXPECT_EQ(report["page"]["secure"], true);
  EXPECT_EQ(report["window_title"], "Kelmo");
  EXPECT_EQ(report["window_inner_size"], (json{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ(report["window_is_maximized"], false);
  EXPECT_EQ(report["window_maximize"],
            (json{{"rejected", "Command plugin:window|maximize not allowed by ACL"},
                  {"type", "string"}}));
  EXPECT_EQ(report["app_version"], "0.2.60");
  EXPECT_EQ(report["confirm"], (json{{"answer", false}, {"type", "boolean"}}));
  EXPECT_EQ(report["blank_link"], "kelmo-app://localhost/index.html");
  EXPECT_TRUE(program.wait_for_line("gui-opened: xdg-open https://example.invalid/new-window",
                                    Clock::now() + kReportDeadline));

  const auto window = display->find_window("Kelmo");
  ASSERT_TRUE(window) << "no top-level window titled Kelmo";
  const auto geometry = display->geometry(*window);
  EXPECT_EQ(geometry.width, 1200);
  EXPECT_EQ(geometry.height, 800);
  EXPECT_TRUE(geometry.viewable);
  const auto hints = display->size_hints(*window);
  EXPECT_EQ(hints.min, (std::array<int, 2>{800, 600}));
  EXPECT_FALSE(hints.max);
  // Motif hints: flags bit 2 says "decorations given", and the decorations are none.
  const auto motif = display->cardinal_property(*window, "_MOTIF_WM_HINTS");
  ASSERT_GE(motif.size(), 3u);
  EXPECT_TRUE(motif[0] & 2);
  EXPECT_EQ(motif[2], 0u);
  // The icon from config/icons/32x32.png, one opaque blue (40, 90, 200) in ARGB.
  const auto icon = display->cardinal_property(*window, "_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32u);
  EXPECT_EQ(icon[1], 32u);
  EXPECT_EQ(icon[2] & 0xFFFFFFFFu, 0xFF285AC8u);

  // The page fills the window with its background and, once its checks have run, shows a
  // marker in its top right corner.
  const std::array<int, 3> background{42, 111, 78};
  const std::array<int, 3> marker{250, 200, 40};
  const int x = geometry.x, y = geometry.y;
  gui::Screenshot shot;
  const auto paint_deadline = Clock::now() + kPaintDeadline;
  do {
    shot = display->grab_screen();
    if (shot.at(x + 1100, y + 100) == marker) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (Clock::now() < paint_deadline);
  const fs::path screenshot = KELMO_GUI_SCREENSHOT;
  ASSERT_TRUE(shot.save_png(screenshot));
  std::fprintf(stderr, "screenshot: %s\n", screenshot.c_str());
  EXPECT_EQ(shot.at(x + 1100, y + 100), marker) << "the page's results did not paint";
  EXPECT_EQ(shot.at(x + 600, y + 700), background) << "the page did not paint";
  EXPECT_EQ(shot.at(x + 1195, y + 795), background) << "the page does not fill the window";

  // After reporting, the page tried to leave the application's origin; the window stayed.
  EXPECT_TRUE(
      program.wait_for_line("[DEBUG] shell: a link to https://example.invalid is left to "
                            "the opener",
                            Clock::now() + kReportDeadline));
  EXPECT_TRUE(
      program.wait_for_line("[WARN] shell: refused to navigate the window away to "
                            "kelmo-local://localhost",
                            Clock::now() + kReportDeadline));
  // The page that answers is the first one, never reloaded.
  program.send_line("ping");
  const auto pong = program.wait_for_line("gui-pong: ", Clock::now() + kReportDeadline);
  ASSERT_TRUE(pong) << "the page no longer answers";
  EXPECT_EQ(json::parse(*pong), (json{{"href", "kelmo-app://localhost/index.html"}, {"runs", 1}}));

  display->close_window(*window);
  EXPECT_EQ(program.wait_for_exit(Clock::now() + kExitDeadline), 0)
      << "closing the window did not end the program";
  fs::remove_all(home);
}

}  // namespace
