// The start-up work of the headless start row's floor (kelmo_floor_headless_start): what the
// program must do before its first answer, each step done with the least work and no library
// beyond those the floor already has (nlohmann/json, SQLite; Asio is header-only):
//
//   - the standard start-up: standard streams that are closed opened on /dev/null, the
//     broken-pipe signal ignored;
//   - the context, built on a thread of its own with an 8 MiB stack and joined: the embedded
//     configuration parsed (its identifier and product name name the folders below; the rest of
//     the context, the permission set, the icon and the asset table, is constant data);
//   - the log: its folder made, the file opened for appending and tested against its size cap,
//     then each record formatted once and written once to standard error and once to the file;
//   - the data folder and its files/pending folders made, the database's schema version read;
//   - the sync worker: a detached thread with a 2 MiB stack running an event loop of its own
//     (Asio) whose first cycle is 15 s away, its "worker started" record written from there.
//     Nothing waits for that record: the program's first answer does not either (on a busy
//     machine its record often comes after the answer, or never, when the run ends first);
//   - the update check skipped (KELMO_SKIP_UPDATE_CHECK must be set): its record, and the
//     update-status event written to standard output;
//   - the "ipc: {command}" record of every call.
//
// The records are those the program writes before its first answer on a warm database, under
// its targets and levels.
#pragma once

#include <sqlite3.h>

#include <string>
#include <string_view>

namespace kelmo::bench::start_up {

// The steps up to the database: the standard start-up, the context, the log, the data folders.
// Answers the path of kelmo.db in the data folder. Throws std::runtime_error on a failure.
std::string before_database();

// The steps after the database is open on `db`: its schema version read, the sync worker
// started, the update check skipped with its record and event. Throws on a failure.
void after_database(sqlite3* db);

// The record the program writes for each call, before it runs it.
void log_command(std::string_view name);

}  // namespace kelmo::bench::start_up
