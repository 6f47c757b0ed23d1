// A stream of mixed local edits, as the front end sends them while someone works offline:
// pages, a database with its properties, views and rows, and favorites. Ids come from small
// pools, so later edits update and delete what earlier ones made (and some miss on purpose:
// an update of something deleted must fail and leave nothing behind).
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

namespace kelmo::testing {

// `count` requests {"id": n, "cmd": ..., "args": ...} with ids 1..count, the same for the same
// seed. The first creates the database every table edit below works on.
std::vector<nlohmann::json> local_edit_stream(std::size_t count, unsigned seed);

}  // namespace kelmo::testing
