// Runs the real window program (with the fixture front end) on an X display, normally the
// Xvfb that ctest starts, and checks what a user and the page would see: the page's own
// checks of the bridge, events and schemes, the window's size, limits, decorations and icon,
// a screenshot showing the page, that closing the window ends the program, that TERM ends it
// in order; and that the window outlives its web process, but not one that keeps ending.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "x11_display.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Limits that only stop a broken run from hanging; no check depends on how fast things are.
constexpr auto kReportDeadline = std::chrono::seconds(90);
constexpr auto kPaintDeadline = std::chrono::seconds(20);
constexpr auto kExitDeadline = std::chrono::seconds(30);

// The window program's output, a line at a time, each line echoed to standard error. A wait
// looks at every line from `from` on (by default from the start), so a line that came before an
// earlier wait's still counts.
class OutputLines {
 public:
  explicit OutputLines(kelmo::testing::RunningProgram& program) : program_(program) {}

  // The first line from line `from` on that holds `text`, less anything before and including
  // `text`.
  std::optional<std::string> wait_for_line(const std::string& text, Clock::time_point deadline,
                                           std::size_t from = 0) {
    for (std::size_t i = from;; ++i) {
      while (i >= lines_.size()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        auto line = program_.read_line(left);
        if (!line) return std::nullopt;  // the deadline passed or the program closed its output
        std::fprintf(stderr, "program: %s\n", line->c_str());
        lines_.push_back(std::move(*line));
      }
      if (auto at = lines_[i].find(text); at != std::string::npos) {
        return lines_[i].substr(at + text.size());
      }
    }
  }

  // How many lines were read so far: a later wait from here sees only what comes after.
  std::size_t read_so_far() const { return lines_.size(); }

 private:
  kelmo::testing::RunningProgram& program_;
  std::vector<std::string> lines_;
};

// One connection for the whole run: an X server resets when its last client leaves, and a
// program started during the reset finds no display.
gui::XDisplay* shared_display() {
  static const auto display = gui::XDisplay::open();
  return display.get();
}

// The running WebKit web processes among the descendants of `root`. A process's name in
// /proc is cut to 15 characters.
std::vector<pid_t> web_processes(pid_t root) {
  std::map<pid_t, std::vector<pid_t>> children;
  std::map<pid_t, std::string> names;
  std::set<pid_t> running;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // not a process, or one that just ended
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) != 2) continue;
    const pid_t pid = std::atoi(stat.c_str());
    children[parent].push_back(pid);
    names[pid] = stat.substr(open + 1, close - open - 1);
    if (state != 'Z') running.insert(pid);
  }
  std::vector<pid_t> found;
  std::vector<pid_t> todo{root};
  while (!todo.empty()) {
    const pid_t pid = todo.back();
    todo.pop_back();
    for (pid_t child : children[pid]) {
      if (names[child] == "WebKitWebProces" && running.contains(child)) found.push_back(child);
      todo.push_back(child);
    }
  }
  return found;
}

// Each test runs the window program with the fixture front end, isolated in a home folder of
// its own, on the shared display.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    display = shared_display();
    ASSERT_TRUE(display) << "no X display: run under xvfb-run (apt-get install xvfb xauth)";
    fs::remove_all(home_);
    fs::create_directories(home_);
    running_ = std::make_unique<kelmo::testing::RunningProgram>(
        std::vector<std::string>{KELMO_GUI_FIXTURE},
        std::map<std::string, std::string>{{"HOME", home_.string()},
                                           {"XDG_DATA_HOME", (home_ / "data").string()},
                                           {"XDG_STATE_HOME", (home_ / "state").string()},
                                           {"XDG_CACHE_HOME", (home_ / "cache").string()},
                                           {"XDG_CONFIG_HOME", (home_ / "config").string()},
                                           {"KELMO_SKIP_UPDATE_CHECK", "1"}},
        true,
        kelmo::testing::ProgramOptions{
            .line_at_a_time = true, .on_error_line = [](std::string_view line) {
              std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
            }});
    lines_.emplace(*running_);
  }

  void TearDown() override {
    lines_.reset();
    running_.reset();  // kills a program that still runs
    fs::remove_all(home_);
  }

  kelmo::testing::RunningProgram& program() { return *running_; }
  OutputLines& output() { return *lines_; }
  const fs::path& home() const { return home_; }

  gui::XDisplay* display = nullptr;

 private:
  fs::path home_ = fs::temp_directory_path() / ("kelmo-gui-" + std::to_string(getpid()));
  std::unique_ptr<kelmo::testing::RunningProgram> running_;
  std::optional<OutputLines> lines_;
};

TEST_F(Window, ShowsTheFrontEndAndServesItsBridgeEventsAndSchemes) {
  auto& program = this->program();
  auto& output = this->output();

  const auto line = output.wait_for_line("gui-report: ", Clock::now() + kReportDeadline);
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
  EXPECT_TRUE(output.wait_for_line("gui-opened: xdg-open https://example.invalid/new-window",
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
      output.wait_for_line("[DEBUG] shell: a link to https://example.invalid is left to "
                           "the opener",
                           Clock::now() + kReportDeadline));
  EXPECT_TRUE(
      output.wait_for_line("[WARN] shell: refused to navigate the window away to "
                           "kelmo-local://localhost",
                           Clock::now() + kReportDeadline));
  // The page that answers is the first one, never reloaded.
  program.send_line("ping");
  const auto pong = output.wait_for_line("gui-pong: ", Clock::now() + kReportDeadline);
  ASSERT_TRUE(pong) << "the page no longer answers";
  EXPECT_EQ(json::parse(*pong), (json{{"href", "kelmo-app://localhost/index.html"}, {"runs", 1}}));

  display->close_window(*window);
  EXPECT_EQ(program.finish(kExitDeadline).exit_status, 0)
      << "closing the window did not end the program";
}

// TERM to the web process, as a crash ends it: the page loads again in a new one and the bridge
// answers there; the third end within a minute ends the program with a failure status.
TEST_F(Window, LoadsItsPageAgainWhenItsWebProcessEndsAndGivesUpWhenItKeepsEnding) {
  auto& program = this->program();
  auto& output = this->output();

  std::size_t from = 0;
  for (int end = 1; end <= 3; ++end) {
    SCOPED_TRACE("end " + std::to_string(end));
    ASSERT_TRUE(output.wait_for_line("gui-report: ", Clock::now() + kReportDeadline, from))
        << "the page never reported";
    // The page's last step is a refused navigation: only its own web process is left to end.
    ASSERT_TRUE(output.wait_for_line("shell: refused to navigate the window away",
                                     Clock::now() + kReportDeadline, from));
    const auto pids = web_processes(program.pid());
    ASSERT_FALSE(pids.empty()) << "no web process runs";
    from = output.read_so_far();
    for (pid_t pid : pids) kill(pid, SIGTERM);
    ASSERT_TRUE(output.wait_for_line("[ERROR] shell: the webview's web process ended (crashed)",
                                     Clock::now() + kReportDeadline, from));
    if (end < 3) {
      EXPECT_TRUE(
          output.wait_for_line("[INFO] shell: loading the window's page again in a new web process",
                               Clock::now() + kReportDeadline, from));
      // The new page runs its checks through the bridge and answers a ping sent through it.
      const auto line = output.wait_for_line("gui-report: ", Clock::now() + kReportDeadline, from);
      ASSERT_TRUE(line) << "the page did not load again";
      json report = json::parse(*line);
      EXPECT_EQ(report["greet"], (json{{"resolved", "Hello, Ada! Welcome to Kelmo Desktop."}}));
      program.send_line("ping");
      const auto pong = output.wait_for_line("gui-pong: ", Clock::now() + kReportDeadline, from);
      ASSERT_TRUE(pong) << "the page no longer answers";
      EXPECT_EQ(json::parse(*pong)["href"], "kelmo-app://localhost/index.html");
    }
  }
  EXPECT_TRUE(output.wait_for_line(
      "[ERROR] shell: the webview's web process ended 3 times within 60 s; ending the program",
      Clock::now() + kReportDeadline, from));
  EXPECT_EQ(program.finish(kExitDeadline).exit_status, 1);
}

// TERM (as Ctrl-C's INT and HUP) ends the window's program in order: its status says which
// signal it was, and kelmo.db alone, without its write-ahead log, holds every table.
TEST_F(Window, TermEndsTheProgramInOrderAndKelmoDbAloneHoldsEveryTable) {
  auto& program = this->program();
  auto& output = this->output();
  // The page reports once set-up is done and its calls have been answered.
  ASSERT_TRUE(output.wait_for_line("gui-report: ", Clock::now() + kReportDeadline))
      << "the page never reported";
  ::kill(program.pid(), SIGTERM);
  const auto run = program.finish(kExitDeadline);
  EXPECT_EQ(run.signal, 0) << "TERM's default action ended the program";
  EXPECT_EQ(run.exit_status, 128 + SIGTERM);

  // Every table that a new database gets.
  kelmo::testing::TempDir fresh;
  auto pool = kelmo::db::init_database(fresh.path());
  ASSERT_TRUE(pool) << pool.error().message;
  ASSERT_TRUE(kelmo::db::checkpoint_database(
      **pool, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  const auto expected = kelmo::testing::copy_database_alone(
      fresh.path() / kelmo::db::DATABASE_FILE_NAME, fresh.path() / "copy");
  ASSERT_FALSE(expected.tables.empty());
  const auto alone = kelmo::testing::copy_database_alone(
      home() / "data/app.kelmo.desktop" / kelmo::db::DATABASE_FILE_NAME, home() / "copy");
  EXPECT_EQ(alone.tables, expected.tables);
}

}  // namespace
