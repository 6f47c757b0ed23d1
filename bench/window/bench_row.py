"""One row of scripts/bench's table, as its runners print it: bench-row, key, workload, ours,
floor, value, unit, separated by tabs (the format is described in scripts/bench)."""


def print_row(key, workload, ours, floor, value, unit):
    print("\t".join(["bench-row", key, workload, ours, floor, value, unit]), flush=True)
