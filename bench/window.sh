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
window_runs=10
# A headless start takes about 10 ms and varies by a millisecond or more from run to run on a
# busy machine: the ratio of the medians needs many pairs to be stable, and they cost seconds.
start_runs=100
if [ "${2:-}" = "--quick" ]; then
  # With three pairs, one disturbed pair moves the median of the ratios; seven cost about 15
  # seconds more.
  window_runs=7
  start_runs=40
fi

cmake --build "$build" -j2 --target kelmo-desktop kelmo_floor_headless_start \
  kelmo_floor_headless_bare kelmo_window_bench_app kelmo_bare_window >&2

status=0
python3 bench/window/window_bench.py --build "$build" --runs "$window_runs" || status=$?
python3 bench/window/headless_start.py --build "$build" --runs "$start_runs" || status=$?
exit "$status"
