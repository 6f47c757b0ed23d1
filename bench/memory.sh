#!/usr/bin/env bash
# The memory rows of scripts/bench (runner contract: see the top of scripts/bench).
#   bench/memory.sh BUILD_DIR [--quick]
# Runs bench/headless_memory.py (the headless program caching pages: headless_memory_peak,
# headless_memory_idle), which prints its bench-row lines itself. --quick sends 25 lines instead
# of 50: past the first 10 every line already makes the cache evict, so the peak is reached the
# same way. The idle wait stays a full minute, the time the goal is stated for, in which the
# connection pool's sweep has run.
set -euo pipefail
cd "$(dirname "$0")/.."

build="$1"
lines=50
[ "${2:-}" = "--quick" ] && lines=25

cmake --build "$build" -j2 --target kelmo-desktop >&2
python3 bench/headless_memory.py --build "$build" --lines "$lines" --idle-seconds 60
