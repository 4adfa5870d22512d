#!/usr/bin/env python3
"""What the network namespaces of the benchmark lost while a phase ran, read from
/proc/PID/net of a process in each: UDP datagrams dropped because a socket's receive
buffer was full, and TCP segments sent again. A transfer's rate can only be read
alongside these: a drop costs the connection above it a loss recovery and a smaller
window. Each call appends one JSON line to FILE, for the report:

    net_losses.py start|end FILE PHASE NAME=PID...

NAME stands for the network namespace that process PID runs in."""
import json
import sys

COUNTERS = {"udp_receive_buffer_drops": ("Udp", "RcvbufErrors"), "tcp_resent": ("Tcp", "RetransSegs")}


def counters(pid):
    # Each protocol is a line of names followed by a line of values, both led by "Proto:".
    with open(f"/proc/{pid}/net/snmp", encoding="utf-8") as file:
        lines = file.read().splitlines()
    table = {}
    for names, values in zip(lines[0::2], lines[1::2]):
        protocol = names.split(":")[0]
        table.update({(protocol, name): int(value) for name, value in zip(names.split()[1:], values.split()[1:])})
    return {key: table.get(field, 0) for key, field in COUNTERS.items()}


def main():
    mark, path, phase, *namespaces = sys.argv[1:]
    if mark not in ("start", "end") or not namespaces:
        sys.exit(__doc__)
    record = {"phase": phase, "mark": mark, "namespaces": {}}
    for namespace in namespaces:
        name, pid = namespace.split("=", 1)
        record["namespaces"][name] = counters(pid)
    with open(path, "a", encoding="utf-8") as file:
        file.write(json.dumps(record) + "\n")


if __name__ == "__main__":
    main()
