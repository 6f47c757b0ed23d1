#!/usr/bin/env python3
"""The window rows of the benchmarks: the program showing the benchmark page against a bare
WebKitGTK program showing the same page, started in turn (A B, B A, ...) under one X display.

For each run it notes the time just before exec, reads the page's report (the wall-clock time
of its load event and the time of 1000 sequential greet calls), then sums the proportional set
size of the process tree (the program and the web processes it started), and stops the tree,
waiting until every process of it has ended: a tree still tearing down would take the processors
from the next run. Both programs write to a file that is read only between polls, so the
harness wakes no more often for the program, which logs each call, than for the floor.
A first pair is not counted: it makes the database and brings the libraries and the web
processes into the page cache. Prints one bench-row line per workload (bench_row.py): for the
times the median of the pairwise ratios, for the memory the median of the pairwise differences
in MiB; each pair's figures and the spread of the ratios go to standard error. Starts itself
under xvfb-run when there is no display.

    window_bench.py --build BUILD_DIR [--runs N]
"""
import argparse
import json
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

from bench_row import print_row

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT = "bench_report:"


def session_processes(session):
    """The processes of the session (the program and what it started) that have not ended, by
    their /proc entries; one that ended but is not reaped yet is left out."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # a process that ended meanwhile
        # fields[0] is the state, fields[3] (field 6 of stat) the session id.
        if len(fields) > 3 and int(fields[3]) == session and fields[0] != "Z":
            yield entry


def session_pss_kib(session):
    """The Pss of every process in the session, in KiB."""
    total = 0
    for entry in session_processes(session):
        try:
            with open(f"/proc/{entry}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue  # a process that ended meanwhile
    return total


def session_alive(session):
    """Whether a process of the session is still there."""
    return next(session_processes(session), None) is not None


def stop_session(child):
    """Stops the program's process tree and waits until every process of it has ended."""
    for sig, wait_s in ((signal.SIGTERM, 10.0), (signal.SIGKILL, 10.0)):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            pass
        give_up = time.monotonic() + wait_s
        try:
            child.wait(timeout=wait_s)
        except subprocess.TimeoutExpired:
            continue
        while time.monotonic() < give_up:
            if not session_alive(child.pid):
                return
            time.sleep(0.01)
    raise RuntimeError(f"{child.args[0]}: its processes did not end")


def read_report(child, out_path, timeout):
    """The report line the page sent, read from the program's output file."""
    give_up = time.monotonic() + timeout
    seen = 0
    pending = b""
    with open(out_path, "rb") as out:
        while True:
            ended = child.poll() is not None
            out.seek(seen)
            chunk = out.read()
            seen += len(chunk)
            pending += chunk
            lines = pending.split(b"\n")
            pending = lines.pop()
            for line in lines:
                text = line.decode("utf-8", "replace")
                if REPORT in text:
                    return text
            if ended:
                raise RuntimeError(f"{child.args[0]} ended without a report")
            if time.monotonic() > give_up:
                raise RuntimeError(f"{child.args[0]} sent no report in {timeout} s")
            time.sleep(0.02)


def run_once(argv, env, timeout, out_path):
    with open(out_path, "wb") as out:
        start = time.time()
        child = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        line = read_report(child, out_path, timeout)
        report = json.loads(line[line.index(REPORT) + len(REPORT):].strip())
        if "error" in report:
            raise RuntimeError(f"{argv[0]}: the page failed: {report['error']}")
        pss = session_pss_kib(child.pid)
        return {"start_ms": report["load_epoch_ms"] - start * 1000.0,
                "round_trips_ms": report["round_trips_ms"], "pss_mib": pss / 1024.0}
    finally:
        stop_session(child)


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
        out = os.path.join(home, "output")
        pairs = []
        for i in range(args.runs + 1):
            if i % 2 == 0:
                a = run_once(ours, env, args.timeout, out)
                b = run_once(bare, env, args.timeout, out)
            else:
                b = run_once(bare, env, args.timeout, out)
                a = run_once(ours, env, args.timeout, out)
            print(f"window_bench: pair {i}{' (not counted)' if i == 0 else ''}: start "
                  f"{a['start_ms']:.0f}/{b['start_ms']:.0f} ms, greet {a['round_trips_ms']:.0f}/"
                  f"{b['round_trips_ms']:.0f} ms, pss {a['pss_mib']:.1f}/{b['pss_mib']:.1f} MiB",
                  file=sys.stderr, flush=True)
            if i > 0:
                pairs.append((a, b))

    def row(key, workload, field, unit, extra=False):
        ours_median = statistics.median(a[field] for a, _ in pairs)
        floor_median = statistics.median(b[field] for _, b in pairs)
        if extra:  # how much more than the bare window, in the field's unit
            value = statistics.median(a[field] - b[field] for a, b in pairs)
            value_unit = unit
        else:
            ratios = [a[field] / b[field] for a, b in pairs]
            value = statistics.median(ratios)
            value_unit = "x"
            if len(ratios) >= 2:
                quartiles = statistics.quantiles(ratios, n=4)
                print(f"window_bench: {key}: {len(ratios)} pairs, ratio quartiles "
                      f"{quartiles[0]:.3f} {quartiles[1]:.3f} {quartiles[2]:.3f}", file=sys.stderr)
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
