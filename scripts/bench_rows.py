#!/usr/bin/env python3
"""The table side of scripts/bench: kelmo_bench's results as rows, and rows joined with goals.

  bench_rows.py rows RESULTS.json          kelmo_bench's JSON output as bench-row lines
  bench_rows.py quick-filter GOALS.tsv     reads `kelmo_bench --benchmark_list_tests` on standard
                                           input; prints the filter that runs every benchmark
                                           giving a row that has a goal
  bench_rows.py table ROWS GOALS.tsv [--quick]
                                           prints the table; with --quick, exits 1 when a goal
                                           is missed or no row gave it (missing)

A row is one line, fields separated by one TAB:
  bench-row  key  workload  ours  floor  value  unit
and a goal one line of GOALS.tsv: key  limit  why (`#` starts a comment). A row meets its goal
when value <= limit.

A benchmark whose name ends in Tmpfs runs its namesake's workload with its folders on tmpfs,
where no disk's flushes hide the program's own work: its row has no goal, and --quick runs it
beside its namesake.

A benchmark gives rows by its counters: `x_raw` (ours as a multiple of the floor; with `ours_s`
and `floor_s` when it ran in turn with its floor, bench::paired_loop, else the floor is the
benchmark of the same name ending in _Raw or _Floor), `peak_x_file` (peak memory in file sizes),
`<kind>_p50_us`/`<kind>_p99_us` with `failed` (calls that failed, those that found the database
locked among them: `locked`).
"""
import json
import re
import sys

# Benchmark -> key of its row. A benchmark not listed takes its name in lower case with
# underscores (BM_HeadlessOutside -> headless_outside). Two benchmarks that time one job on two
# workloads give rows of one key, each judged by its goal; BENCH_WORKLOADS tells them apart.
KEYS = {
    "BM_CachePagesAsTheCacheGrows": "cache_pages_as_cache_grows",
    "BM_CachePagesAsTheCacheGrowsTmpfs": "cache_pages_as_cache_grows_tmpfs",
    "BM_ConcurrentClients": "concurrency",  # a row per kind: concurrency_<kind>
    "BM_HeadlessOutsideEditor": "headless_outside",
    "BM_HeadlessOutsideEditorTmpfs": "headless_outside_tmpfs",
}
# The suffix of a benchmark that runs its namesake's workload on tmpfs.
TMPFS = "Tmpfs"
# Benchmarks that give a row per kind of call, keyed <key>_<kind>.
ROW_PER_KIND = {"BM_ConcurrentClients"}
# Benchmark -> key of its peak memory row.
PEAK_KEYS = {
    "BM_CacheFileData": "cache_file_data_peak",
    "BM_LocalFileLoad": "local_file_load_peak",
}

WORKLOADS = {
    "cache_pages": "cache_pages 1,000 x 4 KiB (request line to answer line)",
    "get_cached_page": "get_cached_page 256 KiB",
    "search_cached_pages": "search_cached_pages, 20,000 pages",
    "cache_page_evicting": "cache_page evicting among 20,000 pages",
    "cache_pages_as_cache_grows":
        "1,000 cache_page through headless: 20,000 pages cached (ours) vs none (floor)",
    "cache_database_rows": "cache_database_rows, 10,000 rows",
    "compact_queue": "compaction of 10,000 entries",
    "compact_queue_linear": "compaction: 10,000 entries (ours) vs 2 x 5,000 (floor)",
    "cache_file_data": "cache_file_data 50 MiB",
    "cache_file_data_parse_only": "cache_file_data 50 MiB: reading the request only",
    "local_file_load": "kelmo-local load 50 MiB",
    "cache_file_data_peak": "cache_file_data 50 MiB: peak memory of the store",
    "local_file_load_peak": "kelmo-local load 50 MiB: peak memory",
    "headless_outside": "1,000 cache_page lines through kelmo-desktop --headless vs a small program",
    "concurrency": "8 clients, mixed",
}
ON_TMPFS = ", folders on tmpfs"
# The workload of a benchmark that shares its key with another (KEYS).
BENCH_WORKLOADS = {
    "BM_HeadlessOutside": "1,000 cache_page lines through kelmo-desktop --headless vs a small "
                          "program: content one canonical string",
    "BM_HeadlessOutsideEditor": "1,000 cache_page lines through kelmo-desktop --headless vs a "
                                "small program: content editor documents, keys in editor order",
}


def short_name(name):
    return name.split("/")[0].split("::")[-1]


def workload_of(name, key):
    if name.endswith(TMPFS):
        base = name[: -len(TMPFS)]
        return (BENCH_WORKLOADS.get(base) or WORKLOADS.get(key_of(base), base)) + ON_TMPFS
    return BENCH_WORKLOADS.get(name) or WORKLOADS.get(key, name)


def key_of(name):
    if name in KEYS:
        return KEYS[name]
    plain = name[3:] if name.startswith("BM_") else name
    return re.sub(r"(?<=[a-z0-9])(?=[A-Z])", "_", plain).lower()


def seconds_text(seconds):
    if seconds >= 1:
        return "%.3g s" % seconds
    if seconds >= 1e-3:
        return "%.3g ms" % (seconds * 1e3)
    return "%.3g us" % (seconds * 1e6)


def row(*fields):
    return "\t".join(["bench-row"] + [str(f) for f in fields])


def rows(path):
    benches = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") != "aggregate"]
    by_name = {short_name(b["name"]): b for b in benches}
    for b in benches:
        name = short_name(b["name"])
        key = key_of(name)
        workload = workload_of(name, key)
        if "x_raw" in b:
            if "floor_s" in b:
                ours, floor = seconds_text(b["ours_s"]), seconds_text(b["floor_s"])
            else:
                base = (by_name.get(name + "_Raw") or by_name.get(name + "_Floor")
                        or by_name.get(name.rsplit("_", 1)[0] + "_Raw"))
                ours = "%.3g %s" % (b["real_time"], b["time_unit"])
                floor = "%.3g %s" % (base["real_time"], base["time_unit"]) if base else "-"
            print(row(key, workload, ours, floor, "%.2f" % b["x_raw"], "x"))
        if "peak_x_file" in b:
            peak_key = PEAK_KEYS.get(name, key + "_peak")
            print(row(peak_key, WORKLOADS.get(peak_key, workload + ": peak memory"),
                      "%.2f x file" % b["peak_x_file"], "-", "%.2f" % b["peak_x_file"], "x file"))
        for kind in sorted(k[: -len("_p50_us")] for k in b if k.endswith("_p50_us")):
            failed = int(b.get("failed", 0))
            print(row("%s_%s" % (key, kind), "%s: %s" % (workload, kind),
                      "p50 %.0f us, p99 %.0f us (locked %d)" % (
                          b[kind + "_p50_us"], b[kind + "_p99_us"], b.get("locked", 0)),
                      "-", failed, "failures"))


def read_goals(path):
    goals = {}
    for line in open(path):
        line = line.rstrip("\n")
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        key, limit, why = (line.split("\t") + ["", ""])[:3]
        goals[key] = (float(limit), limit, why)
    return goals


def quick_filter(goals_path):
    goals = read_goals(goals_path)
    names = {short_name(line.strip()) for line in sys.stdin if line.strip()}
    chosen = set()
    for name in names:
        key = key_of(name)
        keys = {key, PEAK_KEYS.get(name, key + "_peak")}
        per_kind = name in ROW_PER_KIND and any(g.startswith(key + "_") for g in goals)
        if keys & goals.keys() or per_kind:
            chosen.add(name)
            # A floor timed on its own (not in turn) runs beside its benchmark, and so does
            # the same workload on tmpfs.
            chosen.update(n for n in names if n in (name + "_Raw", name + "_Floor", name + TMPFS))
    print("(^|::)(" + "|".join(sorted(chosen)) + ")(/|$)")


def number(text):
    try:
        return float(text)
    except ValueError:
        return None


def table(rows_path, goals_path, quick):
    goals = read_goals(goals_path)
    lines = [line.rstrip("\n").split("\t") for line in open(rows_path) if line.strip()]
    out = []
    seen = set()
    missed = 0
    for fields in lines:
        if len(fields) != 7 or not re.fullmatch(r"[a-z0-9_]+", fields[1]) or (
                fields[5] != "-" and number(fields[5]) is None):
            print("bench: a row that is not in the row format: %r" % "\t".join(fields),
                  file=sys.stderr)
            missed += 1
            continue
        _, key, workload, ours, floor, value, unit = fields
        seen.add(key)
        goal, met = "-", "-"
        if key in goals:
            limit, limit_text, _ = goals[key]
            goal = "<= %s %s" % (limit_text, unit)
            got = number(value)
            met = "yes" if got is not None and got <= limit else "no"
            missed += met == "no"
        shown = "-" if value == "-" else "%s %s" % (value, unit)
        out.append([workload, ours, floor, shown, goal, met])
    for key, (_, limit_text, why) in goals.items():
        if key not in seen:
            out.append(["%s (%s)" % (key, why), "-", "-", "-", "<= " + limit_text, "missing"])
            missed += 1
    header = ["workload", "ours", "floor", "value", "goal", "met"]
    widths = [max(len(r[i]) for r in out + [header]) for i in range(6)]
    fmt = lambda r: "| " + " | ".join(c.ljust(w) for c, w in zip(r, widths)) + " |"
    print(fmt(header))
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in out:
        print(fmt(r))
    if quick and missed:
        print("bench: %d goal(s) missed or missing" % missed, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    if command == "rows":
        rows(args[0])
    elif command == "quick-filter":
        quick_filter(args[0])
    elif command == "table":
        sys.exit(table(args[0], args[1], "--quick" in args[2:]))
    else:
        sys.exit("bench_rows.py: unknown command " + command)
