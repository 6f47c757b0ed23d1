// The headless backend: no window; the command bridge is JSON lines on standard input and
// output. Each line is one request or answer of the bridge protocol (shell/bridge_protocol.h);
// events are {"event": "<name>", "payload": <value>}; a request to one of the application's
// schemes is the line of shell/headless/scheme_line.h. Every line is written whole and flushed.
//
// It ends in order at the end of input (once every call read is answered) and when an end is
// asked for (AppHandle::exit; TERM, INT or HUP, which shell/stop_signals.h takes and wakes the
// reader for): it reads no further line and returns, and the core gives the calls running their
// bounded wait and closes the output, which never waits behind a blocked write, so that the exit
// hook's fold of the database log comes after the last answer. A call counts among those read
// ahead until its answer is written out, so an output nobody reads stops the reader. After a
// line that asks for a restart it hands nothing more out, and keeps what it read and did not
// hand out, which goes to the new run in an in-memory file.
#pragma once

#include <cstdio>
#include <memory>
#include <string_view>

#include "shell/app.h"

namespace kelmo::shell::headless {

std::unique_ptr<Backend> make_backend(std::FILE* in = stdin, std::FILE* out = stdout);

}  // namespace kelmo::shell::headless
