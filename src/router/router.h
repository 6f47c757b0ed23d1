// The command router: the table of the front end's 71 commands and the selection by name.
//
// Thread-safety: the table is built once, on first use, and only read after that; route()
// may be called from any thread.
#pragma once

#include <span>
#include <string_view>

#include "router/binding.h"

namespace kelmo::router {

// Every command of the table, in table order.
std::span<const Command> all_commands();

// The command whose name equals `name` byte for byte, or null.
const Command* find_command(std::string_view name);

// Whether the table declares `name` quick (Runs::Quick): the shell's QuickCommandFilter.
bool is_quick_command(std::string_view name);

// The program's command handler: logs the call's name ("ipc: {name}", debug) and runs its
// command. Answers false when the name is unknown (the call is left unanswered for the shell);
// otherwise the call has been answered, or a task now owns it and will answer it.
bool route(const shell::AppHandle& app, shell::Call& call);

}  // namespace kelmo::router

namespace kelmo {

std::string greet(const std::string& name);

}  // namespace kelmo
