#!/usr/bin/env python3
"""What the benchmark's processes cost, read from /proc. `start` resets each process's peak
resident set to its current one and records its CPU time; `end` records the CPU time,
the peak since the start and the current resident set; `snapshot` only the current one.
Each call appends one JSON line to FILE, for the report:

    process_usage.py start|end|snapshot FILE PHASE NAME=PID...

A NAME stands for the process PID and its descendants: CPU time (user+sys, with that of
its children that ended) and memory are summed over them, so a server that forks per
connection is counted whole."""
import json
import os
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def stat_fields(pid):
    # The command name may hold spaces and parentheses: the fields start after the last ')'.
    with open(f"/proc/{pid}/stat", encoding="utf-8") as file:
        text = file.read()
    return text[text.rindex(")") + 2:].split()


def process_tree(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            children.setdefault(int(stat_fields(entry)[1]), []).append(int(entry))
        except (OSError, ValueError):
            continue  # ended meanwhile
    tree, pending = [], [root]
    while pending:
        pid = pending.pop()
        tree.append(pid)
        pending.extend(children.get(pid, []))
    return tree


def status_kb(pid, field):
    with open(f"/proc/{pid}/status", encoding="utf-8") as file:
        for line in file:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    fields = stat_fields(pid)
    utime, stime, cutime, cstime = (int(value) for value in fields[11:15])
    return (utime + stime + cutime + cstime) / TICKS


def figures(tree, mark):
    totals = {"cpu_s": 0.0, "peak_kb": 0, "rss_kb": 0}
    for pid in tree:
        try:
            if mark == "start":
                # Peak resident set back to the current one, so the end reads this phase's peak.
                with open(f"/proc/{pid}/clear_refs", "w", encoding="utf-8") as file:
                    file.write("5")
            totals["cpu_s"] += cpu_seconds(pid)
            totals["peak_kb"] += status_kb(pid, "VmHWM")
            totals["rss_kb"] += status_kb(pid, "VmRSS")
        except OSError:
            continue  # a descendant that ended meanwhile
    return totals


def main():
    mark, path, phase, *processes = sys.argv[1:]
    if mark not in ("start", "end", "snapshot") or not processes:
        sys.exit(__doc__)
    # The trees first: scanning /proc is slow on a busy machine, and the time stamp has to
    # be close to the CPU times read.
    trees = {}
    for process in processes:
        name, pid = process.split("=")
        trees[name] = process_tree(int(pid))
    record = {"phase": phase, "mark": mark, "time": time.monotonic()}
    record["processes"] = {name: figures(tree, mark) for name, tree in trees.items()}
    with open(path, "a", encoding="utf-8") as file:
        file.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
