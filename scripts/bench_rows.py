#!/usr/bin/env python3
"""Turns kelmo_bench's JSON output into scripts/bench table rows (format: see scripts/bench).

A benchmark with an `x_raw` counter is a row: ours is its time, the floor is the time of its
baseline (the benchmark of the same name ending in _Raw or _Floor, or that of the name less its
last part), and `goal_x` (if reported) is the goal for the ratio. A benchmark that runs its floor
in turn with ours reports both medians itself (`ours_s`, `floor_s`). A `peak_x_file` counter adds a
memory row, `*_p50_us`/`*_p99_us` counters add latency rows whose goal is no "database is
locked" (counter `locked`) and no failed call (counter `failed`).
"""
import json
import sys

NAMES = {
    "BM_CachePages": "cache_pages 1,000 x 4 KiB (request line to answer line)",
    "BM_GetCachedPage": "get_cached_page 256 KiB",
    "BM_SearchCachedPages": "search_cached_pages, 20,000 pages",
    "BM_CachePageEvicting": "cache_page evicting among 20,000 pages",
    "BM_CachePagesAsTheCacheGrows":
        "1,000 cache_page through headless: 20,000 pages cached (ours) vs none (floor)",
    "BM_CacheDatabaseRows": "cache_database_rows, 10,000 rows",
    "BM_CompactQueue": "compaction of 10,000 entries",
    "BM_CacheFileData": "cache_file_data 50 MiB",
    "BM_CacheFileData_ParseOnly": "cache_file_data 50 MiB: reading the request only",
    "BM_LocalFileLoad": "kelmo-local load 50 MiB",
}


def short_name(b):
    return b["name"].split("/")[0].split("::")[-1]


def time_text(b):
    return "%.3g %s" % (b["real_time"], b["time_unit"])


def seconds_text(seconds):
    if seconds >= 1:
        return "%.3g s" % seconds
    if seconds >= 1e-3:
        return "%.3g ms" % (seconds * 1e3)
    return "%.3g us" % (seconds * 1e6)


def row(*fields):
    return "\t".join(["bench-row"] + [str(f) for f in fields])


def main(path):
    benches = [b for b in json.load(open(path))["benchmarks"] if b.get("run_type") != "aggregate"]
    by_name = {short_name(b): b for b in benches}
    for b in benches:
        name = short_name(b)
        if "x_raw" in b:
            floor = (by_name.get(name + "_Raw") or by_name.get(name + "_Floor")
                     or by_name.get(name.rsplit("_", 1)[0] + "_Raw"))
            ratio = b["x_raw"]
            goal = b.get("goal_x")
            ours_text, floor_text = time_text(b), time_text(floor) if floor else "-"
            if "floor_s" in b:  # run in turn with its floor: both medians, as the ratio uses
                ours_text, floor_text = seconds_text(b["ours_s"]), seconds_text(b["floor_s"])
            print(row(NAMES.get(name, name), ours_text, floor_text,
                      "%.2fx" % ratio, "<= %.2fx" % goal if goal else "-",
                      ("yes" if ratio <= goal else "no") if goal else "-"))
        if "peak_x_file" in b:
            peak, goal = b["peak_x_file"], b.get("goal_peak_x_file", 2.0)
            print(row(NAMES.get(name, name) + ": peak memory", "%.2f x file" % peak, "-", "-",
                      "< %.1f x file" % goal, "yes" if peak < goal else "no"))
        kinds = sorted(k[: -len("_p50_us")] for k in b if k.endswith("_p50_us"))
        for kind in kinds:
            clean = b.get("locked", 0) == 0 and b.get("failed", 0) == 0
            print(row("8 clients, mixed: " + kind,
                      "p50 %.0f us, p99 %.0f us" % (b[kind + "_p50_us"], b[kind + "_p99_us"]),
                      "-", "-", "no failures (locked %d, failed %d)" % (b.get("locked", 0),
                                                                         b.get("failed", 0)),
                      "yes" if clean else "no"))


if __name__ == "__main__":
    main(sys.argv[1])
