// The schema of kelmo.db: the ordered scripts that bring a file from any earlier version to the
// current one, and their runner.
//
// Thread-safety: the runner uses only the connection it is given.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "db/connection.h"

namespace kelmo::db {

inline constexpr std::int64_t SCHEMA_VERSION = 7;

// MIGRATIONS[k - 1] brings the schema from version k - 1 to version k.
extern const std::array<std::string_view, SCHEMA_VERSION> MIGRATIONS;

// "PRAGMA user_version", read as a signed 64-bit integer.
Result<std::int64_t> read_schema_version(Connection& conn);

// Runs every script above the file's version, each in its own transaction that takes the write
// lock first ("BEGIN IMMEDIATE"), reads the version inside it, runs the next script and sets
// "PRAGMA user_version"; logs "db: applied schema migration v{k}" after each commit. Programs
// starting at once on one file thus apply each script once between them. A failing script is
// rolled back and ends the run with its error; the scripts committed before it stay applied. A
// file at SCHEMA_VERSION or above runs nothing and takes no lock.
Status apply_migrations(Connection& conn);

// The program's additions that the file of `conn` holds and may be read: found on the first
// call for the connection and remembered with it. An addition counts only in a file at a
// version whose scripts the program knows (up to SCHEMA_VERSION), with every object that keeps
// it there; a file at a later version is served by the statements the additions stand in for.
Result<SchemaAdditions> schema_additions(Connection& conn);

}  // namespace kelmo::db
