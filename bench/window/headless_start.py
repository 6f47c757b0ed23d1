#!/usr/bin/env python3
"""Headless start to first answer on a warm database: the time from just before exec of
`kelmo-desktop --headless` to its answer to one get_cached_page call, against the same for the
floor program (bench/outside/floor_headless.cpp built as kelmo_floor_headless_start, which loads
no shared library the program does not), which opens the same database with the same
settings and answers the same line with the same bytes. The two start in turn (A B, B A, ...).

A first run, not counted, stores the page, so each counted run opens an existing database and
reads from it; before the timing, the two answers must be the same text. Prints one bench-row
line (bench_row.py) whose value is the ratio of the medians.

    headless_start.py --build BUILD_DIR [--runs N]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

from bench_row import print_row

STORE = {"id": 1, "cmd": "cache_page",
         "args": {"page": {"id": "p", "workspace_id": "w", "title": "Start",
                           "updated_at": "2024-01-01T00:00:00+00:00", "content": {"a": 1}}}}
READ = {"id": 1, "cmd": "get_cached_page", "args": {"page_id": "p"}}


def first_answer(argv, env, request):
    """Milliseconds from just before exec to the first answer line, and that line; the program
    then gets end of input and must exit 0."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True)
    child.stdin.write(json.dumps(request) + "\n")
    child.stdin.flush()
    for line in child.stdout:
        if line.startswith('{"id":1,'):
            elapsed = (time.perf_counter() - start) * 1000.0
            break
    else:
        child.wait()
        raise RuntimeError(f"no answer from {argv[0]} (exit {child.returncode})")
    child.stdin.close()
    child.stdout.read()
    if child.wait(timeout=30) != 0:
        raise RuntimeError(f"{argv[0]} exited {child.returncode}")
    if '"err"' in line:
        raise RuntimeError(f"{argv[0]} answered with an error: {line.strip()}")
    return elapsed, line


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (Release)")
    parser.add_argument("--runs", type=int, default=20, help="pairs of runs counted")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    with tempfile.TemporaryDirectory(prefix="headless-start-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_STATE_HOME")}
        env.update(HOME=home, KELMO_SKIP_UPDATE_CHECK="1", VITE_API_URL="http://127.0.0.1:9")
        ours = [os.path.join(build, "kelmo-desktop"), "--headless"]
        floor = [os.path.join(build, "bench/outside/kelmo_floor_headless_start"),
                 os.path.join(home, ".local/share/app.kelmo.desktop/kelmo.db")]
        first_answer(ours, env, STORE)
        our_answer, floor_answer = first_answer(ours, env, READ)[1], first_answer(floor, env, READ)[1]
        if our_answer != floor_answer:
            raise RuntimeError(f"the floor answers {floor_answer.strip()}\n"
                               f"where the program answers {our_answer.strip()}")
        our_times, floor_times = [], []
        for i in range(args.runs):
            order = [(ours, our_times), (floor, floor_times)]
            for argv, times in order if i % 2 == 0 else reversed(order):
                times.append(first_answer(argv, env, READ)[0])
    ours_ms, floor_ms = statistics.median(our_times), statistics.median(floor_times)
    print_row("headless_start", "headless start to first answer (get_cached_page), warm database",
              f"{ours_ms:.1f} ms", f"{floor_ms:.1f} ms", f"{ours_ms / floor_ms:.3f}", "x")


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.TimeoutExpired) as failure:
        print(f"headless_start: {failure}", file=sys.stderr)
        sys.exit(2)
