#!/usr/bin/env python3
"""Memory of the headless program caching many pages, piped into `kelmo-desktop --headless` on a
fresh home as fast as it reads them, in two workloads of the same 50,000 pages of about 4-5 KiB
each (editor documents, keys in the editor's order):

  lines    50 cache_pages lines of 1,000 pages (each line its own workspace, so that every page
           ends up cached)
  single   the same pages as 50,000 cache_page lines, one page each (the cache's budget makes
           the program evict as it goes)

While a workload runs, the program's anonymous memory (RssAnon: its heap and stacks) and the
resident pages of its maps of kelmo.db (from /proc/PID/smaps: clean file pages of the database,
which the kernel takes back when it needs them) are sampled every few milliseconds; the peak goal
(under twice the largest line plus 128 MiB) is on the anonymous memory, and the mapped pages are
shown beside it. Sampling can miss a peak shorter than its period; VmHWM, the kernel's own peak
of the whole resident size (both kinds together), is shown too.

After the lines workload, the resident size once the program has stayed idle for a while (input
still open) is compared with that of a fresh program that has answered one greet.

Prints bench-row lines (bench/window/bench_row.py): headless_memory_peak for each workload, the
anonymous peak as a multiple of its limit; headless_memory_mapped and
headless_memory_mapped_single, the peak of mapped kelmo.db pages in MiB (no goal);
headless_memory_idle, the idle size less the fresh one, in MiB. The goals are in
bench/goals.tsv. Exit status 2 when the program fails.

    headless_memory.py --build BUILD_DIR [--lines 50] [--pages 1000] [--idle-seconds 60]
                       [--workloads lines,single]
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


def page(line_number, pages, p):
    seed = line_number * pages + p
    return {"id": f"page-{seed}", "workspace_id": f"w{line_number}", "parent_id": None,
            "title": f"Page {seed}", "icon": "", "cover_image": "",
            "position": p, "page_type": "document",
            "updated_at": "2024-01-01T00:00:00+00:00",
            "content": document(seed, 4864 + (seed % 4) * 256)}


def request_line(request):
    return (json.dumps(request, separators=(",", ":"), ensure_ascii=False) + "\n").encode()


def cache_pages_line(line_number, pages):
    listed = [page(line_number, pages, p) for p in range(pages)]
    return request_line({"id": line_number, "cmd": "cache_pages",
                         "args": {"workspace_id": f"w{line_number}", "pages": listed}})


def cache_page_lines(line_number, pages):
    """The pages of cache_pages_line(line_number, pages), a cache_page line each."""
    return [request_line({"id": line_number * pages + p, "cmd": "cache_page",
                          "args": {"page": page(line_number, pages, p)}})
            for p in range(pages)]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} for process {pid}")


def mapped_database_kib(pid):
    """Resident pages of the process's maps of kelmo.db (its -wal and -shm files not counted)."""
    total = 0
    counting = False
    with open(f"/proc/{pid}/smaps") as smaps:
        for line in smaps:
            first = line.split(None, 1)[0]
            if "-" in first and not first.endswith(":"):  # a mapping's header line
                counting = line.rstrip("\n").endswith("/kelmo.db")
            elif counting and first == "Rss:":
                total += int(line.split()[1])
    return total


class Sampler:
    """Samples a process's anonymous memory and mapped kelmo.db pages until stopped; keeps the
    peak of each (in KiB)."""

    def __init__(self, pid, period=0.005):
        self.pid = pid
        self.period = period
        self.anon = 0
        self.file = 0
        self.mapped = 0
        self.samples = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            try:
                self.anon = max(self.anon, status_kib(self.pid, "RssAnon"))
                self.file = max(self.file, status_kib(self.pid, "RssFile"))
                # The maps are longer to read: every fourth sample.
                if self.samples % 4 == 0:
                    self.mapped = max(self.mapped, mapped_database_kib(self.pid))
                self.samples += 1
            except (OSError, RuntimeError):
                return  # the process is gone
            time.sleep(self.period)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self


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


def run_workload(binary, lines, idle_seconds):
    """Feeds `lines` to a fresh program and answers its peaks, and its resident size after
    `idle_seconds` idle (none when 0)."""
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
        sampler = Sampler(child.pid)
        feeder = threading.Thread(target=feed, daemon=True)
        feeder.start()
        wait_for_answers(child, len(lines))
        sampler.stop()
        elapsed = time.monotonic() - started
        feeder.join()
        got = {"elapsed": elapsed, "anon": sampler.anon, "file": sampler.file,
               "mapped": sampler.mapped, "samples": sampler.samples,
               "hwm": status_kib(child.pid, "VmHWM"), "after": status_kib(child.pid, "VmRSS"),
               "after_anon": status_kib(child.pid, "RssAnon")}
        if idle_seconds > 0:
            time.sleep(idle_seconds)
            got["idle"] = status_kib(child.pid, "VmRSS")
            got["idle_anon"] = status_kib(child.pid, "RssAnon")
        finish(child)
        return got


def print_peaks(key_suffix, workload, lines, got):
    largest = max(len(line) for line in lines)
    limit = (2 * largest + 128 * MIB) / 1024
    print_row("headless_memory_peak",
              f"{workload}: peak anonymous memory against 2 x largest line + 128 MiB",
              f"{got['anon'] / 1024:.1f} MiB anonymous (VmHWM {got['hwm'] / 1024:.1f} MiB; "
              f"then {got['after_anon'] / 1024:.1f} MiB anonymous)",
              f"{limit / 1024:.1f} MiB", f"{got['anon'] / limit:.3f}", "x limit")
    print_row("headless_memory_mapped" + key_suffix,
              f"{workload}: peak of mapped kelmo.db pages (clean file pages; no goal)",
              f"{got['mapped'] / 1024:.1f} MiB (all file pages: {got['file'] / 1024:.1f} MiB)",
              "-", f"{got['mapped'] / 1024:.1f}", "MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build folder (Release)")
    parser.add_argument("--lines", type=int, default=50)
    parser.add_argument("--pages", type=int, default=1000, help="pages per line")
    parser.add_argument("--idle-seconds", type=float, default=60.0)
    parser.add_argument("--workloads", default="lines,single",
                        help="lines (cache_pages lines), single (cache_page lines), or both")
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build), "kelmo-desktop")
    workloads = args.workloads.split(",")
    pages = args.lines * args.pages

    if "lines" in workloads:
        lines = [cache_pages_line(n, args.pages) for n in range(args.lines)]
        got = run_workload(binary, lines, args.idle_seconds)
        workload = (f"{args.lines} cache_pages lines of {args.pages} pages "
                    f"({sum(map(len, lines)) / MIB:.0f} MiB, largest "
                    f"{max(map(len, lines)) / MIB:.1f} MiB, {got['elapsed']:.1f} s)")
        print_peaks("", workload, lines, got)
        fresh = fresh_rss_kib(binary, min(args.idle_seconds, 5.0))
        print_row("headless_memory_idle",
                  f"{workload}, then {args.idle_seconds:g} s idle: RSS over a fresh start",
                  f"{got['idle'] / 1024:.1f} MiB ({got['idle_anon'] / 1024:.1f} MiB anonymous)",
                  f"{fresh / 1024:.1f} MiB fresh", f"{(got['idle'] - fresh) / 1024:.1f}", "MiB")
        del lines
    if "single" in workloads:
        lines = [line for n in range(args.lines) for line in cache_page_lines(n, args.pages)]
        got = run_workload(binary, lines, 0)
        workload = (f"the same {pages} pages as {len(lines)} cache_page lines "
                    f"({sum(map(len, lines)) / MIB:.0f} MiB, largest "
                    f"{max(map(len, lines)) / 1024:.1f} KiB, {got['elapsed']:.1f} s)")
        print_peaks("_single", workload, lines, got)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (RuntimeError, subprocess.TimeoutExpired) as failure:
        print(f"headless_memory: {failure}", file=sys.stderr)
        sys.exit(2)
