// The plugins that start-up registers: the external opener, native dialogs, process control
// and the self-updater's front-end commands. (The logging plugin is the program's own.)
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace kelmo::shell::plugins {

// How the opener starts other programs. Both take an argv whose first entry is looked up on
// PATH; nothing goes through a shell.
struct Launcher {
  // Starts the program and returns once it runs; it is reaped in the background.
  std::function<Status(const std::vector<std::string>& argv)> start;
  // Runs the program to its end and answers its exit status.
  std::function<Result<int>(const std::vector<std::string>& argv)> run;

  static Launcher system();
};

// open_url opens a URL within the opener's scope with the desktop's default handler
// (xdg-open); reveal_item_in_dir shows files in the file manager. Its page script hands
// qualifying link clicks to open_url.
Plugin opener_plugin(Launcher launcher = Launcher::system());
// message, open and save through the window backend; its page script sends alert() to
// message and makes confirm() answer false.
Plugin dialog_plugin();
// exit and restart.
Plugin process_plugin();
// The program checks for updates itself at start-up; the front end's updater commands are
// not offered.
Plugin updater_plugin();

// "file:///..." for an absolute path, every byte outside the unreserved set and '/'
// percent-encoded.
std::string file_uri(const std::string& absolute_path);

}  // namespace kelmo::shell::plugins
