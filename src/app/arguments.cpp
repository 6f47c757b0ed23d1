/*
 * Turns the arguments after the program's name into a set of flags and holds the text that
 * explains them. run() ends the process with a reply when reading fails or when help or version is
 * set; otherwise only the headless flag is carried on into start-up.
 */
#include "app/arguments.h"

namespace kelmo {

namespace {
constexpr std::string_view kHeadless = "--headless";
}  // namespace

Result<CommandLine> read_command_line(std::span<const std::string> arguments) {
  CommandLine line;
  // No arguments leave each flag false, and a repeated option just sets its flag again.
  for (const std::string& argument : arguments) {
    if (argument == kHeadless) {
      line.headless = true;
    } else if (argument == "--help" || argument == "-h") {
      line.help = true;
    } else if (argument == "--version") {
      line.version = true;
    } else {
      // Returning here drops flags already set: "--help --bogus" gives "unknown option --bogus",
      // not a help request.
      return fail("unknown option {}", argument);
    }
  }
  return line;
}

// The text ends with its own newline, because callers print it with nothing added.
std::string_view usage_text() {
  return R"(usage: kelmo-desktop [--headless]

Starts the Kelmo desktop window. With --headless, no window: requests are JSON lines on
standard input, answers and events JSON lines on standard output, log records go to standard
error.

  --headless    run the JSON-lines bridge instead of the window
  -h, --help    print this text and exit
  --version     print the version and exit

Environment:
  VITE_API_URL             the service address (default http://127.0.0.1:8080)
  KELMO_UPDATE_ENDPOINT    an https address of the release feed, in place of the built-in one
  KELMO_SKIP_UPDATE_CHECK  set to any value, even empty, to skip the release feed check that
                           every start makes
  XDG_DATA_HOME, XDG_STATE_HOME, XDG_CACHE_HOME  move the folders below

Files:
  data   ${XDG_DATA_HOME:-~/.local/share}/app.kelmo.desktop (kelmo.db, files/, webview/)
  log    ${XDG_STATE_HOME:-~/.local/state}/app.kelmo.desktop/Kelmo.log
  cache  ${XDG_CACHE_HOME:-~/.cache}/app.kelmo.desktop/webview
)";
}

}  // namespace kelmo
