#!/usr/bin/env python3
"""The window rows of the benchmarks: the program showing the benchmark page against a bare
WebKitGTK program showing the same page, started in turn (A B, B A, ...) under one X display.

For each run it notes the time just before exec, reads the page's report (the wall-clock time
of its load event and the time of 1000 sequential greet calls), then sums the proportional set
size of the process tree (the program and the web processes it started), and stops the tree.
Prints one bench-row line per workload (bench_row.py): for the times the median of the pairwise
ratios, for the memory the median of the pairwise differences in MiB. Starts itself under
xvfb-run when there is no display.

    window_bench.py --build BUILD_DIR [--runs N]
"""
import argparse
import json
import os
import queue
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_row import print_row

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = "bench_report:"


def session_pss_kib(session):
    """The Pss of every process in the session (the program and what it started), in KiB."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:  # field 6 of stat: the session id
                continue
            with open(f"/proc/{entry}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue  # a process that ended meanwhile
    return total


def run_once(argv, env, timeout):
    lines = queue.Queue()
    start = time.time()
    child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, start_new_session=True, text=True)

    def drain():  # the program logs every call: keep its pipe from filling up
        for line in child.stdout:
            if REPORT in line:
                lines.put(line)
        lines.put(None)

    threading.Thread(target=drain, daemon=True).start()
    try:
        line = lines.get(timeout=timeout)
        if line is None:
            raise RuntimeError(f"{argv[0]} ended without a report")
        report = json.loads(line[line.index(REPORT) + len(REPORT):].strip())
        if "error" in report:
            raise RuntimeError(f"{argv[0]}: the page failed: {report['error']}")
        pss = session_pss_kib(child.pid)
        return {"start_ms": report["load_epoch_ms"] - start * 1000.0,
                "round_trips_ms": report["round_trips_ms"], "pss_mib": pss / 1024.0}
    finally:
        try:
            os.killpg(child.pid, signal.SIGTERM)
            child.wait(timeout=10)
        except (ProcessLookupError, subprocess.TimeoutExpired):
            try:
                os.killpg(child.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            child.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (Release)")
    parser.add_argument("--runs", type=int, default=10, help="pairs of runs counted")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds for one run")
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", "-screen 0 1280x900x24", sys.executable,
                               os.path.abspath(__file__)] + sys.argv[1:])

    build = os.path.abspath(args.build)
    ours = [os.path.join(build, "bench/window/kelmo_window_bench_app")]
    bare = [os.path.join(build, "bench/window/kelmo_bare_window"), os.path.join(HERE, "page")]
    with tempfile.TemporaryDirectory(prefix="window-bench-") as home:
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data",
                   XDG_STATE_HOME=f"{home}/state", XDG_CACHE_HOME=f"{home}/cache",
                   XDG_CONFIG_HOME=f"{home}/config", KELMO_SKIP_UPDATE_CHECK="1",
                   VITE_API_URL="http://127.0.0.1:9")
        # Warm: the database exists, the libraries and the web process are in the page cache.
        run_once(ours, env, args.timeout)
        run_once(bare, env, args.timeout)
        pairs = []
        for i in range(args.runs):
            if i % 2 == 0:
                a = run_once(ours, env, args.timeout)
                b = run_once(bare, env, args.timeout)
            else:
                b = run_once(bare, env, args.timeout)
                a = run_once(ours, env, args.timeout)
            pairs.append((a, b))

    def row(key, workload, field, unit, extra=False):
        ours_median = statistics.median(a[field] for a, _ in pairs)
        floor_median = statistics.median(b[field] for _, b in pairs)
        if extra:  # how much more than the bare window, in the field's unit
            value = statistics.median(a[field] - b[field] for a, b in pairs)
            value_unit = unit
        else:
            value = statistics.median(a[field] / b[field] for a, b in pairs)
            value_unit = "x"
        print_row(key, workload, f"{ours_median:.1f} {unit}", f"{floor_median:.1f} {unit}",
                  f"{value:.3f}", value_unit)

    row("window_start", "window start (exec to load event)", "start_ms", "ms")
    row("greet", "1,000 sequential invoke('greet')", "round_trips_ms", "ms")
    row("pss", "PSS of the process tree after load", "pss_mib", "MiB", extra=True)


if __name__ == "__main__":
    try:
        main()
    except RuntimeError as failure:
        print(f"window_bench: {failure}", file=sys.stderr)
        sys.exit(2)
