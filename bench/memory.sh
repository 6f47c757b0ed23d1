#!/usr/bin/env bash
# The memory rows of scripts/bench (runner contract: see the top of scripts/bench).
#   bench/memory.sh BUILD_DIR [--quick]
# Runs bench/headless_memory.py (the headless program caching 50,000 pages, in 50 cache_pages
# lines and then as 50,000 cache_page lines: headless_memory_peak for each, on anonymous memory,
# with the mapped database pages beside it; headless_memory_idle), which prints its bench-row
# lines itself. --quick runs the same: fewer lines make a smaller database file and a lower
# peak, which would hide what the rows are for, and the idle minute (the time the goal is stated
# for, in which the connection pool's sweep runs) is most of the run anyway.
set -euo pipefail
cd "$(dirname "$0")/.."

build="$1"
cmake --build "$build" -j2 --target kelmo-desktop >&2
python3 bench/headless_memory.py --build "$build" --lines 50 --idle-seconds 60
