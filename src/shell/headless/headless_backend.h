// The headless backend: no window; the command bridge is JSON lines on standard input and
// output. Each line is one request or answer of the bridge protocol (shell/bridge_protocol.h);
// events are {"event": "<name>", "payload": <value>}; a request to one of the application's
// schemes is the line of shell/headless/scheme_line.h. Every line is written whole and flushed.
//
// It ends in order at the end of input (once every call read is answered) and on exit() or
// TERM, INT or HUP (caught through a self-pipe, shell/headless/stop_signals.h): it reads no
// further line, gives the calls running at most ORDERLY_END_WAIT, and writes nothing more, so
// that the exit hook's fold of the database log comes after the last answer. For a restart it
// hands on every line it has read and then reads nothing until the process is replaced.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/app.h"

namespace kelmo::shell::headless {

std::unique_ptr<Backend> make_backend(std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace kelmo::shell::headless
