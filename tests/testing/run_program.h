// Runs a program to its end with a given environment and no input, and keeps what it printed.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace kelmo::testing {

// What a finished program left behind. When the program could not be started, the status stays -1
// and both texts stay empty; after death by a signal the status is -1 too, but the texts hold what
// it printed.
struct ProgramRun {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Binary mode keeps the bytes as they are; a file that cannot be opened reads as an empty string.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output goes to files and is read after the program ends. With pipes, a program that prints more
// than a pipe holds would block while this function waits for its exit.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& env) {
  TempDir io;
  const auto out_path = io / "stdout";
  const auto err_path = io / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // The strings must all be in place before their pointers are taken, as a growing vector moves
  // them. The same holds for the environment below.
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  // The entry {"A", "1"} becomes "A=1". Nothing is inherited from the calling process, so an empty
  // map gives an empty environment.
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  ProgramRun run;
  pid_t pid = 0;
  // posix_spawn does not search PATH, so `program` has to be a path; it returns its error number
  // directly.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  waitpid(pid, &status, 0);
  // WEXITSTATUS has meaning only after a normal exit, hence the check first.
  if (WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace kelmo::testing
