#!/usr/bin/env python3
"""The tunnel benchmark's report, from the figures one run saved in DIRECTORY: the paths
compared (throughput, first byte, connections at once) with the tunnel's ratios, what
each phase cost the agents and the dev edge, and the figures the targets are read from.

    tunnel_report.py DIRECTORY

A measurement that failed shows "failed" in its cells and "n/a" in what needs it; its
error is listed under the tables and the exit code is 1."""
import json
import os
import sys

PATHS = (("tunnel", "tunnel (A -> edge -> B)"), ("ssh", "ssh -L (A -> sshd on B)"),
         ("direct", "direct (loopback on B)"))
WORLD = ("agent A", "agent B", "dev edge")
AGENTS = ("agent A", "agent B")
MB = 1024


class Figures:
    def __init__(self, directory):
        self.directory = directory
        self.errors = {}  # measurement -> its error, once
        with open(os.path.join(directory, "settings.json"), encoding="utf-8") as file:
            self.settings = json.load(file)
        self.phases = {}  # phase -> {"start": record, "end": record, "snapshot": record}
        with open(os.path.join(directory, "usage.jsonl"), encoding="utf-8") as file:
            for line in file:
                record = json.loads(line)
                self.phases.setdefault(record["phase"], {})[record["mark"]] = record
        self.losses = {}  # phase -> {"start": record, "end": record}
        losses = os.path.join(directory, "losses.jsonl")
        if os.path.exists(losses):
            with open(losses, encoding="utf-8") as file:
                for line in file:
                    record = json.loads(line)
                    self.losses.setdefault(record["phase"], {})[record["mark"]] = record["namespaces"]

    def lost(self, phase):
        """Per namespace, what it dropped or sent again in a phase; None when not recorded."""
        marks = self.losses.get(phase, {})
        if "start" not in marks or "end" not in marks:
            return None
        return {name: {key: value - marks["start"][name][key] for key, value in counters.items()}
                for name, counters in marks["end"].items()}

    def result(self, name, label):
        """A measurement's figures; {} when it failed or was not made (its error noted)."""
        path = os.path.join(self.directory, f"{name}.json")
        if not os.path.exists(path):
            return {}
        with open(path, encoding="utf-8") as file:
            measured = json.load(file)
        if "error" in measured:
            self.errors.setdefault(name, f"{label}: {measured['error']}")
            return {}
        return measured

    def usage(self, phase, process):
        """CPU seconds, wall seconds, peak and current RSS (MB) of a process in a phase."""
        marks = self.phases.get(phase, {})
        last = marks.get("end") or marks.get("snapshot")
        if not last or process not in last["processes"]:
            return None
        figures = {"rss": last["processes"][process]["rss_kb"] / MB}
        start = marks.get("start")
        if start and "end" in marks:
            figures["cpu"] = last["processes"][process]["cpu_s"] - start["processes"][process]["cpu_s"]
            figures["wall"] = last["time"] - start["time"]
            figures["peak"] = last["processes"][process]["peak_kb"] / MB
        return figures


def number(value, form, missing="n/a"):
    return missing if value is None else form.format(value)


def paths_table(figures):
    measured = {}
    for path, label in PATHS:
        measured[path] = {}
        for kind in ("throughput", "latency", "burst"):
            result = figures.result(f"{path}-{kind}", f"{label}, {kind}")
            measured[path].update({f"{kind}.{key}": value for key, value in result.items()})

    columns = (("throughput.best_mb_per_s", "{:.1f}", "{:.3f}x"), ("throughput.median_mb_per_s", "{:.1f}", "{:.3f}x"),
               ("latency.median_ms", "{:.3f} ms", "{:.2f}x"), ("latency.p99_ms", "{:.3f} ms", "{:.2f}x"),
               ("burst.all_ms", "{:.1f} ms", "{:.2f}x"))
    row = "{:<28} {:>11} {:>12} {:>18} {:>12} {:>14}"
    channels = figures.settings["channels"]
    print(row.format("path", "best MB/s", "median MB/s", "first byte median", "p99", f"{channels} at once"))
    for path, label in PATHS:
        cells = [form.format(measured[path][key]) if key in measured[path] else "failed" for key, form, _ in columns]
        print(row.format(label, *cells))
    tunnel = measured["tunnel"]
    for path in ("direct", "ssh"):
        other = measured[path]
        cells = [form.format(tunnel[key] / other[key]) if key in tunnel and key in other else "n/a"
                 for key, _, form in columns]
        print(row.format(f"tunnel / {path}", *cells))
    transfers(figures)
    return measured


def transfers(figures):
    """Each transfer's rate, and what the namespaces dropped or sent again meanwhile: a
    median alone hides how far the runs spread and whether a slow one lost packets."""
    print()
    print("each transfer, MB/s; meanwhile UDP datagrams dropped for a full receive buffer, TCP segments resent")
    phases = [(f"{path}-throughput", label) for path, label in PATHS]
    phases.append(("long-throughput", "tunnel, long transfer"))
    for phase, label in phases:
        rates = figures.result(phase, phase).get("runs_mb_per_s")
        if not rates:
            continue
        lost = figures.lost(phase)
        line = f"  {label:<26} {' '.join(f'{rate:.1f}' for rate in rates)}"
        if lost:
            drops = " ".join(f"{name} {counters['udp_receive_buffer_drops']}" for name, counters in lost.items())
            resent = " ".join(f"{name} {counters['tcp_resent']}" for name, counters in lost.items())
            line += f"; dropped {drops}; resent {resent}"
        print(line)


def phase_label(figures, phase):
    settings = figures.settings
    channels = settings["channels"]
    labels = {
        "started": "agents connected",
        "ssh-latency": f"ssh -L first byte, {settings['connections']} conns",
        "ssh-throughput": f"ssh -L {settings['runs']} x {settings['megabytes']} MB",
        "idle": f"idle, no channels, {settings['idle_seconds']} s",
        "tunnel-burst": f"open {channels} at once",
        "held": f"{channels} idle channels, {settings['idle_seconds']} s",
        "closed": f"{channels} closed",
        "tunnel-latency": f"first byte, {settings['connections']} conns",
        "tunnel-throughput": f"{settings['runs']} x {settings['megabytes']} MB",
        "long-throughput": f"long transfer, {settings['long_seconds']} s",
    }
    if phase in labels:
        return labels[phase]
    if phase.startswith("cycle-"):
        return f"cycle {phase[6:]}: {channels} open+close"
    if phase.endswith("settled"):
        settle = figures.result(phase, phase)
        left = settle.get("sessions", {})
        state = f"sessions left A {left.get('a')} B {left.get('b')}" if any(left.values()) else "sessions gone"
        return f"{state} after {settle.get('seconds', 0):.0f} s"
    return phase


def usage_table(figures, processes, title):
    """One row a phase: wall time, then each process's CPU seconds, peak and final RSS;
    a throughput phase also gets each process's CPU seconds per 100 MB."""
    rows = [phase for phase in figures.phases
            if any(figures.usage(phase, process) for process in processes)]
    if not rows:
        return
    print()
    print(title)
    head = "{:<38} {:>6}" + " | {:>7} {:>7} {:>7}" * len(processes)
    print(head.format("", "", *[text for process in processes for text in (process, "", "")]))
    print(head.format("phase", "wall s", *["CPU s", "peak MB", "RSS MB"] * len(processes)))
    per_100 = []
    for phase in rows:
        cells, wall = [], None
        for process in processes:
            usage = figures.usage(phase, process) or {}
            wall = usage.get("wall", wall)
            cells += [number(usage.get("cpu"), "{:.2f}", "-"), number(usage.get("peak"), "{:.1f}", "-"),
                      number(usage.get("rss"), "{:.1f}", "-")]
        print(head.format(phase_label(figures, phase)[:38], number(wall, "{:.1f}", "-"), *cells))
        megabytes = figures.result(phase, phase).get("megabytes_total")
        if megabytes:
            per_100.append((phase, [(figures.usage(phase, process) or {}).get("cpu") for process in processes],
                            megabytes))
    for phase, cpus, megabytes in per_100:
        shares = ", ".join(f"{process} {number(cpu and cpu * 100 / megabytes, '{:.2f}')}"
                           for process, cpu in zip(processes, cpus))
        print(f"CPU s per 100 MB, {phase_label(figures, phase)}: {shares}")


def share_of_cpu(figures, phase, process):
    usage = figures.usage(phase, process)
    if not usage or "cpu" not in usage or not usage["wall"]:
        return None
    return usage["cpu"] / usage["wall"] * 100


def targets(figures, paths):
    """The figures the issue's targets are read from, each with its target."""
    settings = figures.settings
    tunnel, ssh = paths["tunnel"], paths["ssh"]
    ratio = None
    if "throughput.median_mb_per_s" in tunnel and "throughput.median_mb_per_s" in ssh:
        ratio = tunnel["throughput.median_mb_per_s"] / ssh["throughput.median_mb_per_s"]
    two_cpus = settings["cpu_count"] <= 2
    lines = [
        (f"tunnel / ssh -L median throughput{' (2 CPUs)' if two_cpus else ''}", number(ratio, "{:.3f}x"),
         ">= 0.25x" if two_cpus else ">= 0.5x"),
        ("first byte median, new channel", number(tunnel.get("latency.median_ms"), "{:.2f} ms"), "<= 5 ms"),
        ("first byte p99, new channel", number(tunnel.get("latency.p99_ms"), "{:.2f} ms"), "<= 20 ms"),
    ]
    channels = settings["channels"]
    bursts = [figures.result("tunnel-burst", "tunnel, burst").get("all_ms")]
    bursts += [figures.result(f"cycle-{index}", f"cycle {index}").get("all_ms")
               for index in range(1, settings["cycles"] + 1)]
    lines.append((f"{channels} at once, all answered (first, then each cycle)",
                  " ".join(number(value, "{:.0f}") for value in bursts) + " ms", "<= 300 ms"))
    for phase, label in (("idle", "idle agent CPU, no channels"), ("held", f"idle agent CPU, {channels} channels")):
        lines.append((label, " ".join(f"{process[-1]} {number(share_of_cpu(figures, phase, process), '{:.2f} %')}"
                                      for process in AGENTS), "< 1 %"))

    def rss(phase, label):
        cells = []
        for process in AGENTS:
            usage = figures.usage(phase, process)
            cells.append(f"{process[-1]} {number(usage and usage['rss'], '{:.1f} MB')}")
        lines.append((label, " ".join(cells), "< 50 MB"))

    rss("held", f"agent RSS with {channels} idle channels")
    rss("cycles-settled", f"agent RSS after {settings['cycles']} cycles, sessions closed")
    if "long-settled" in figures.phases:
        rss("long-throughput", "agent RSS at the end of the long transfer")
        rss("long-settled", "agent RSS after the long transfer, sessions closed")
    print()
    print("targets")
    for label, value, target in lines:
        print(f"  {label:<58} {value:<24} target {target}")


def main():
    figures = Figures(sys.argv[1])
    paths = paths_table(figures)
    usage_table(figures, WORLD, "what each phase cost (CPU = user+sys; peak = VmHWM within the phase; "
                                "RSS = VmRSS at its end)")
    usage_table(figures, ("ssh client", "sshd"), "the same for ssh -L (sshd with its per-connection processes)")
    targets(figures, paths)
    for error in figures.errors.values():
        print(f"failed: {error}")
    return 1 if figures.errors else 0


if __name__ == "__main__":
    sys.exit(main())
