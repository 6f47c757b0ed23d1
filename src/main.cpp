#include "app/arguments.h"
#include "app/run.h"
#include "shell/process.h"
#include "support/platform.h"

int main(int argc, char** argv) {
  // A headless run is started per task, and its caller waits for the first answer: its code is
  // mapped before the first of it runs, so that no first call into a page of it faults. The
  // window's process lives long, and code it never runs would only add to its memory.
  if (argc > 1 && kelmo::asks_for_headless(std::span(argv + 1, argc - 1))) {
    kelmo::platform::map_program_code();
  }
  kelmo::shell::standard_startup(argc, argv);
  kelmo::run();
}
