#!/usr/bin/env python3
"""Headless start to first answer on a warm database: the time from just before exec of
`kelmo-desktop --headless` to its answer to one get_cached_page call, median of N runs.

A first run, not counted, stores the page, so each counted run opens an existing database and
reads from it. Prints one row (tab-separated): workload, ours, floor, ratio, goal, met. The goal
is absolute (50 ms): a program started without the database work would not be a fair floor.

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

GOAL_MS = 50.0
STORE = {"id": 1, "cmd": "cache_page",
         "args": {"page": {"id": "p", "workspace_id": "w", "title": "Start",
                           "updated_at": "2024-01-01T00:00:00+00:00", "content": {"a": 1}}}}
READ = {"id": 1, "cmd": "get_cached_page", "args": {"page_id": "p"}}


def first_answer_ms(binary, env, request):
    """Milliseconds from just before exec to the first answer line; the program then gets end
    of input and must exit 0."""
    start = time.perf_counter()
    child = subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    child.stdin.write(json.dumps(request) + "\n")
    child.stdin.flush()
    for line in child.stdout:
        if line.startswith('{"id":1,'):
            elapsed = (time.perf_counter() - start) * 1000.0
            break
    else:
        child.wait()
        raise RuntimeError(f"no answer from {binary} (exit {child.returncode})")
    child.stdin.close()
    child.stdout.read()
    if child.wait(timeout=30) != 0:
        raise RuntimeError(f"{binary} exited {child.returncode}")
    if '"err"' in line:
        raise RuntimeError(f"{binary} answered with an error: {line.strip()}")
    return elapsed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (Release)")
    parser.add_argument("--runs", type=int, default=20, help="runs counted")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "kelmo-desktop")
    with tempfile.TemporaryDirectory(prefix="headless-start-") as home:
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_STATE_HOME")}
        env.update(HOME=home, KELMO_SKIP_UPDATE_CHECK="1", VITE_API_URL="http://127.0.0.1:9")
        first_answer_ms(binary, env, STORE)
        times = [first_answer_ms(binary, env, READ) for _ in range(args.runs)]
    ours = statistics.median(times)
    print(f"headless start to first answer, warm database\t{ours:.1f} ms\t-\t-"
          f"\t<= {GOAL_MS:g} ms\t{'yes' if ours <= GOAL_MS else 'no'}", flush=True)


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.TimeoutExpired) as failure:
        print(f"headless_start: {failure}", file=sys.stderr)
        sys.exit(2)
