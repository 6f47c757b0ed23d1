#!/usr/bin/env python3
"""Headless start to first answer on a warm database: the time from just before exec of
`kelmo-desktop --headless` to its answer to one get_cached_page call, against the same for two
floor programs (bench/outside/floor_headless.cpp; each loads no shared library the program does
not), which open the same database with the same settings and answer the same line with the
same bytes:

  kelmo_floor_headless_start   first does what the program must do before its first answer,
                               with the least work (bench/outside/floor_start_up.h: the context
                               thread, the log file and its records, the data folders, the sync
                               worker's thread and event loop, the update-status event)
  kelmo_floor_headless_bare    the answer alone

The programs start in turn, one round of each after another, each round in another order. A
first run, not counted, stores the page, so each counted run opens an existing database and
reads from it; before the timing, every answer must be the same text, and a first round, not
counted either, brings every program's files into the page cache. Prints bench-row lines
(bench_row.py) whose value is the median of the ratios round by round (a round's runs follow
one another within milliseconds, so a ratio sees one state of the machine, where the ratio of
two medians takes each side's median from other moments): headless_start against the start-up
floor, headless_start_bare against the bare floor, and headless_start_tmpfs against the
start-up floor with the home folder (data folder and log) on tmpfs, where no disk's latency
hides the work of a start. The ours and floor columns are each side's median; the spread of the
ratios (their quartiles) goes to standard error.

    headless_start.py --build BUILD_DIR [--runs N] [--tmpfs DIR]
"""
import argparse
import itertools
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
WORKLOAD = "headless start to first answer (get_cached_page), warm database"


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


def timed_rounds(build, parent, runs, floors):
    """Milliseconds to first answer of the program and of each floor named in `floors` ("start",
    "bare"), by name, one value per round: `runs` rounds after a round not counted, each
    program started once a round, in a home folder under `parent`."""
    with tempfile.TemporaryDirectory(prefix="headless-start-", dir=parent) as home:
        env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_STATE_HOME")}
        env.update(HOME=home, KELMO_SKIP_UPDATE_CHECK="1", VITE_API_URL="http://127.0.0.1:9")
        argvs = {"ours": [os.path.join(build, "kelmo-desktop"), "--headless"],
                 "start": [os.path.join(build, "bench/outside/kelmo_floor_headless_start")],
                 "bare": [os.path.join(build, "bench/outside/kelmo_floor_headless_bare"),
                          os.path.join(home, ".local/share/app.kelmo.desktop/kelmo.db")]}
        names = ["ours"] + floors
        first_answer(argvs["ours"], env, STORE)
        our_answer = first_answer(argvs["ours"], env, READ)[1]
        for name in floors:
            answer = first_answer(argvs[name], env, READ)[1]
            if answer != our_answer:
                raise RuntimeError(f"the {name} floor answers {answer.strip()}\n"
                                   f"where the program answers {our_answer.strip()}")
        for name in names:  # the round not counted
            first_answer(argvs[name], env, READ)
        times = {name: [] for name in names}
        orders = list(itertools.permutations(names))
        for i in range(runs):
            for name in orders[i % len(orders)]:
                times[name].append(first_answer(argvs[name], env, READ)[0])
    return times


def is_tmpfs(path):
    """Whether the file system that holds `path` is a tmpfs."""
    path = os.path.realpath(path)
    best, kind = "", None
    with open("/proc/self/mounts") as mounts:
        for line in mounts:
            fields = line.split()
            point = fields[1].replace("\\040", " ")
            inside = path == point or path.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, kind = point, fields[2]
    return kind == "tmpfs"


def print_start_row(key, workload, ours_ms, floor_ms):
    """The row of the program's times against a floor's, taken in the same rounds."""
    ratios = [a / b for a, b in zip(ours_ms, floor_ms)]
    if len(ratios) >= 2:
        quartiles = statistics.quantiles(ratios, n=4)
        print(f"headless_start: {key}: {len(ratios)} rounds, ratio quartiles {quartiles[0]:.3f} "
              f"{quartiles[1]:.3f} {quartiles[2]:.3f}", file=sys.stderr)
    print_row(key, workload, f"{statistics.median(ours_ms):.1f} ms",
              f"{statistics.median(floor_ms):.1f} ms", f"{statistics.median(ratios):.3f}", "x")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (Release)")
    parser.add_argument("--runs", type=int, default=20, help="rounds counted")
    parser.add_argument("--tmpfs", default="/dev/shm",
                        help="a folder on tmpfs for the home folder of the tmpfs row")
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    disk = timed_rounds(build, None, args.runs, ["start", "bare"])
    print_start_row("headless_start", WORKLOAD + ", against the start-up work (least work)",
                    disk["ours"], disk["start"])
    print_start_row("headless_start_bare", WORKLOAD + ", against the answer alone (bare floor)",
                    disk["ours"], disk["bare"])
    if not os.path.isdir(args.tmpfs) or not is_tmpfs(args.tmpfs):
        print(f"headless_start: {args.tmpfs} is not a tmpfs folder: no tmpfs row", file=sys.stderr)
        return
    tmpfs = timed_rounds(build, args.tmpfs, args.runs, ["start"])
    print_start_row("headless_start_tmpfs",
                    WORKLOAD + ", against the start-up work (least work), home on tmpfs",
                    tmpfs["ours"], tmpfs["start"])


if __name__ == "__main__":
    try:
        main()
    except (RuntimeError, subprocess.TimeoutExpired) as failure:
        print(f"headless_start: {failure}", file=sys.stderr)
        sys.exit(2)
