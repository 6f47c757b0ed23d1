#!/usr/bin/env python3
"""Memory of the headless program caching many pages: 50 cache_pages lines of 1,000 pages of
about 4-5 KiB each (each line its own workspace, so that 50,000 pages end up cached), piped into
`kelmo-desktop --headless` on a fresh home as fast as it reads them.

Measures the peak resident size (VmHWM) once every line is answered, the resident size after the
program has then stayed idle for a while (input still open), and the resident size of a fresh
program that has answered one greet. Prints two bench-row lines (bench/window/bench_row.py):
headless_memory_peak, the peak as a multiple of its limit, twice the largest line plus 128 MiB;
headless_memory_idle, the idle size less the fresh one, in MiB. Their goals are in
bench/goals.tsv. Exit status 2 when the program fails.

    headless_memory.py --build BUILD_DIR [--lines 50] [--pages 1000] [--idle-seconds 60]
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "window"))
from bench_row import print_row  # noqa: E402

MIB = 1 << 20


def document(seed, bytes_wanted):
    """A document as the editor sends it: keys in the editor's order, not sorted."""
    blocks = []
    size = 0
    i = 0
    while size < bytes_wanted:
        if i % 5 == 0:
            block = {"type": "heading", "attrs": {"level": 2, "id": f"h-{seed}-{i}"},
                     "content": [{"type": "text", "text": f"Section {i}"}]}
        else:
            block = {"type": "paragraph", "attrs": {"id": f"p-{seed}-{i}", "indent": 0},
                     "content": [{"type": "text",
                                  "text": "The quick brown fox jumps over the lazy dog. "},
                                 {"type": "text", "marks": [{"type": "bold"}],
                                  "text": f"Remember the milk, ratio {i * 0.25}"}]}
        size += len(json.dumps(block, separators=(",", ":"))) + 1
        blocks.append(block)
        i += 1
    return {"type": "doc", "content": blocks}


def cache_pages_line(line_number, pages):
    workspace = f"w{line_number}"
    listed = []
    for p in range(pages):
        seed = line_number * pages + p
        listed.append({"id": f"page-{seed}", "workspace_id": workspace, "parent_id": None,
                       "title": f"Page {seed}", "icon": "", "cover_image": "",
                       "position": p, "page_type": "document",
                       "updated_at": "2024-01-01T00:00:00+00:00",
                       "content": document(seed, 4864 + (seed % 4) * 256)})
    request = {"id": line_number, "cmd": "cache_pages",
               "args": {"workspace_id": workspace, "pages": listed}}
    return json.dumps(request, separators=(",", ":"), ensure_ascii=False) + "\n"


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def start(binary, home):
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_DATA_HOME", "XDG_STATE_HOME")}
    env.update(HOME=home, KELMO_SKIP_UPDATE_CHECK="1", VITE_API_URL="http://127.0.0.1:9")
    return subprocess.Popen([binary, "--headless"], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def wait_for_answers(child, count):
    """Reads answer lines until `count` calls are answered; fails on an error answer."""
    answered = 0
    while answered < count:
        line = child.stdout.readline()
        if not line:
            raise RuntimeError(f"the program ended after {answered} answers "
                               f"(exit {child.wait()})")
        if line.startswith(b'{"id":'):
            if b',"err":' in line:
                raise RuntimeError(f"error answer: {line[:300]!r}")
            answered += 1


def finish(child):
    child.stdin.close()
    child.stdout.read()
    if child.wait(timeout=120) != 0:
        raise RuntimeError(f"the program exited {child.returncode}")


def fresh_rss_kib(binary, settle_seconds):
    with tempfile.TemporaryDirectory(prefix="headless-memory-fresh-") as home:
        child = start(binary, home)
        child.stdin.write(b'{"id":1,"cmd":"greet","args":{"name":"Ada"}}\n')
        child.stdin.flush()
        wait_for_answers(child, 1)
        time.sleep(settle_seconds)
        rss = status_kib(child.pid, "VmRSS")
        finish(child)
        return rss


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (Release)")
    parser.add_argument("--lines", type=int, default=50)
    parser.add_argument("--pages", type=int, default=1000, help="pages per line")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "kelmo-desktop")

    lines = [cache_pages_line(n, args.pages).encode() for n in range(args.lines)]
    largest = max(len(line) for line in lines)
    total = sum(len(line) for line in lines)

    with tempfile.TemporaryDirectory(prefix="headless-memory-") as home:
        child = start(binary, home)

        def feed():
            try:
                for line in lines:
                    child.stdin.write(line)
                child.stdin.flush()
            except OSError:
                pass  # the program ended: the reader of its answers says so

        started = time.monotonic()
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        wait_for_answers(child, len(lines))
        elapsed = time.monotonic() - started
        feeder.join()
        peak = status_kib(child.pid, "VmHWM")
        after = status_kib(child.pid, "VmRSS")
        time.sleep(args.idle_seconds)
        idle = status_kib(child.pid, "VmRSS")
        idle_anon = status_kib(child.pid, "RssAnon")
        finish(child)
    fresh = fresh_rss_kib(binary, min(args.idle_seconds, 5.0))

    limit = (2 * largest + 128 * MIB) / 1024
    workload = (f"{args.lines} cache_pages lines of {args.pages} pages ({total / MIB:.0f} MiB, "
                f"largest {largest / MIB:.1f} MiB, {elapsed:.1f} s)")
    print_row("headless_memory_peak", f"{workload}: peak RSS against 2 x largest line + 128 MiB",
              f"{peak / 1024:.1f} MiB (then {after / 1024:.1f} MiB)", f"{limit / 1024:.1f} MiB",
              f"{peak / limit:.3f}", "x limit")
    print_row("headless_memory_idle",
              f"{workload}, then {args.idle_seconds:g} s idle: RSS over a fresh start",
              f"{idle / 1024:.1f} MiB ({idle_anon / 1024:.1f} MiB anonymous)",
              f"{fresh / 1024:.1f} MiB fresh", f"{(idle - fresh) / 1024:.1f}", "MiB")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.TimeoutExpired) as failure:
        print(f"headless_memory: {failure}", file=sys.stderr)
        sys.exit(2)
