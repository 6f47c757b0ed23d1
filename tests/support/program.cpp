#include "support/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "db/connection.h"

extern char** environ;

namespace kelmo::testing {

ProgramRun run_program(const std::vector<std::string>& args, const std::string& input,
                       const std::map<std::string, std::string>& env, int timeout_seconds,
                       bool inherit_environment,
                       const std::function<bool(const std::string& out)>& input_after) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; inherit_environment && *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v == kUnset)
      merged.erase(k);
    else
      merged[k] = v;
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  ProgramRun run;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  bool input_due = !input_after;
  if (input.empty() && input_due) {
    ::close(in_fd);
    in_fd = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  int open_outputs = 2;
  signal(SIGPIPE, SIG_IGN);
  while (open_outputs > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (!input_due && input_after(run.out)) {
      input_due = true;
      if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
    ::poll(fds, in_fd >= 0 && input_due ? 3 : 2, 200);
    char buffer[65536];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? run.out : run.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        (i == 0 ? out_pipe[0] : err_pipe[0]) = -1;
        --open_outputs;
      }
    }
    if (in_fd >= 0 && input_due && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_pipe[0] >= 0) ::close(out_pipe[0]);
  if (err_pipe[0] >= 0) ::close(err_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
  return run;
}

std::map<int, std::string> run_headless_calls(const std::string& binary,
                                              const std::filesystem::path& home,
                                              const std::vector<nlohmann::json>& requests) {
  std::vector<std::string> lines;
  for (const auto& request : requests) lines.push_back(request.dump());
  return run_headless_lines(binary, home, lines);
}

std::vector<std::string> queued_edits(const std::filesystem::path& home) {
  auto conn = db::Connection::open(home / ".local/share/app.kelmo.desktop/kelmo.db");
  EXPECT_TRUE(conn) << conn.error().message;
  if (!conn) return {};
  auto entries = conn->query_all(
      "SELECT operation || ' ' || entity_id || ' ' || payload FROM sync_queue ORDER BY id", {},
      [](const db::Row& row) { return row.get<std::string>(0); });
  EXPECT_TRUE(entries) << entries.error().message;
  return entries ? *entries : std::vector<std::string>{};
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::map<int, std::string> run_headless_lines(const std::string& binary,
                                              const std::filesystem::path& home,
                                              const std::vector<std::string>& lines) {
  std::string input;
  for (const auto& line : lines) input += line + "\n";
  auto result = run_program({binary, "--headless"}, input, headless_environment(home));
  EXPECT_EQ(result.exit_status, 0) << result.err;
  std::map<int, std::string> answers;
  for (const auto& line : lines_of(result.out)) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("id") && value["id"].is_number_integer()) {
      answers[value["id"].get<int>()] = line;
    }
  }
  return answers;
}

}  // namespace kelmo::testing
