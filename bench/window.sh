#!/usr/bin/env bash
# The window and start-up rows of scripts/bench (runner contract: see the top of scripts/bench).
#   bench/window.sh BUILD_DIR [--quick]
# Builds what the harnesses start, then runs bench/window/window_bench.py (the program against
# a bare WebKitGTK program under Xvfb: window_start, greet, pss) and
# bench/window/headless_start.py (headless start to first answer against the floor program that
# does the start-up work: headless_start; against the bare floor: headless_start_bare; with the
# home folder on tmpfs: headless_start_tmpfs), which print their bench-row lines themselves.
set -euo pipefail
cd "$(dirname "$0")/.."

build="$1"
# Window pairs: a pair's start ratio swings by several percent (web processes, the X server) and
# the window_start goal leaves a few percent, so the median of the ratios needs a dozen pairs
# or more to keep its verdict from run to run; a pair costs a few seconds.
window_runs=30
# Headless start rounds: a start takes about 10 ms and varies by a millisecond or more from run
# to run, so a round's ratio swings by 10% or more; hundreds of rounds cost seconds.
start_runs=300
if [ "${2:-}" = "--quick" ]; then
  window_runs=15
  start_runs=150
fi

cmake --build "$build" -j2 --target kelmo-desktop kelmo_floor_headless_start \
  kelmo_floor_headless_bare kelmo_window_bench_app kelmo_bare_window >&2

status=0
python3 bench/window/window_bench.py --build "$build" --runs "$window_runs" || status=$?
python3 bench/window/headless_start.py --build "$build" --runs "$start_runs" || status=$?
exit "$status"
