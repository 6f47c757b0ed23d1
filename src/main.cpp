/*
 * Passes the arguments to shell startup, then runs the application.
 */
#include "app/run.h"
#include "shell/process.h"

int main(int argc, char** argv) {
  kelmo::shell::standard_startup(argc, argv);
  // If this returns, main implicitly returns 0.
  kelmo::run();
}
