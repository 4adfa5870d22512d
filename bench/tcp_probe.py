#!/usr/bin/env python3
"""Both sides of the tunnel benchmark. `serve` is a TCP service that answers a one-byte
request with one byte and counts the bytes streamed into it; `latency` and `throughput`
measure a path to it and print their figures as one JSON line; `report` turns the saved
figures of every path into a table with the tunnel's ratios."""
import argparse
import json
import math
import os
import socket
import socketserver
import statistics
import struct
import sys
import time

# The service's server class is the one the other namespace tools use; no bytecode is
# left in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts", "lib"))
from net_tool import ThreadingTcpServer  # noqa: E402

PING = b"p"
STREAM = b"s"
CHUNK = 1 << 20
PATHS = (("tunnel", "tunnel (A -> edge -> B)"), ("ssh", "ssh -L (A -> sshd on B)"),
         ("direct", "direct (loopback on B)"))


def no_delay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


def receive_exactly(sock, size):
    data = bytearray()
    while len(data) < size:
        chunk = sock.recv(size - len(data))
        if not chunk:
            raise ConnectionError(f"the service closed after {len(data)} of {size} bytes")
        data += chunk
    return bytes(data)


class ProbeHandler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        no_delay(sock)
        kind = sock.recv(1)
        if kind == PING:
            sock.sendall(PING)
        elif kind == STREAM:
            buffer = bytearray(CHUNK)
            total = 0
            while True:
                received = sock.recv_into(buffer)
                if not received:
                    break
                total += received
            sock.sendall(struct.pack(">Q", total))


def serve(args):
    with ThreadingTcpServer((args.host, args.port), ProbeHandler) as server:
        print(f"probe service on {args.host}:{args.port}", flush=True)
        server.serve_forever()


def latency(args):
    # Each sample is a fresh connection: connect, one byte out, one byte back. The first
    # connections are not counted, so a path's one-time set-up does not land in its p99.
    samples = []
    for index in range(args.warmup + args.count):
        started = time.perf_counter()
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
            no_delay(sock)
            sock.sendall(PING)
            reply = receive_exactly(sock, 1)
            elapsed = time.perf_counter() - started
        if reply != PING:
            raise ConnectionError(f"the service answered {reply!r}")
        if index >= args.warmup:
            samples.append(elapsed * 1000)
    samples.sort()
    nearest_rank_p99 = samples[math.ceil(0.99 * len(samples)) - 1]
    print(json.dumps({"connections": len(samples), "median_ms": statistics.median(samples),
                      "p99_ms": nearest_rank_p99}))


def throughput(args):
    # One way, A to B: the clock runs from the first byte sent after the connection is up
    # until the service reports how many bytes it got, so every byte has arrived.
    total = args.megabytes * 1_000_000
    payload = memoryview(os.urandom(CHUNK))
    rates = []
    for _ in range(args.runs):
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
            sock.sendall(STREAM)
            started = time.perf_counter()
            remaining = total
            while remaining:
                size = min(remaining, CHUNK)
                sock.sendall(payload[:size])
                remaining -= size
            sock.shutdown(socket.SHUT_WR)
            (counted,) = struct.unpack(">Q", receive_exactly(sock, 8))
            elapsed = time.perf_counter() - started
        if counted != total:
            raise ConnectionError(f"the service counted {counted} bytes of {total}")
        rates.append(total / elapsed / 1_000_000)
    print(json.dumps({"megabytes": args.megabytes, "runs_mb_per_s": rates,
                      "best_mb_per_s": max(rates), "median_mb_per_s": statistics.median(rates)}))


def load(directory, path, kind):
    with open(os.path.join(directory, f"{path}-{kind}.json"), encoding="utf-8") as file:
        return json.load(file)


def report(args):
    # A path whose measurement failed shows "failed" in its cells and "n/a" in the ratios
    # that need it; its error is listed under the table and the exit code is 1.
    figures, errors = {}, []
    for path, label in PATHS:
        figures[path] = {}
        for kind in ("throughput", "latency"):
            measured = load(args.directory, path, kind)
            if "error" in measured:
                errors.append(f"{label}, {kind}: {measured['error']}")
            else:
                figures[path].update(measured)

    def cell(values, key, form):
        return form.format(values[key]) if key in values else "failed"

    def ratio(other, key, form):
        if key not in tunnel or key not in other:
            return "n/a"
        return form.format(tunnel[key] / other[key])

    row = "{:<28} {:>12} {:>12} {:>18} {:>12}"
    print(row.format("path", "best MB/s", "median MB/s", "first byte median", "p99"))
    for path, label in PATHS:
        f = figures[path]
        print(row.format(label, cell(f, "best_mb_per_s", "{:.1f}"), cell(f, "median_mb_per_s", "{:.1f}"),
                         cell(f, "median_ms", "{:.3f} ms"), cell(f, "p99_ms", "{:.3f} ms")))
    tunnel = figures["tunnel"]
    for path in ("direct", "ssh"):
        other = figures[path]
        print(row.format(f"tunnel / {path}", ratio(other, "best_mb_per_s", "{:.3f}x"),
                         ratio(other, "median_mb_per_s", "{:.3f}x"), ratio(other, "median_ms", "{:.2f}x"),
                         ratio(other, "p99_ms", "{:.2f}x")))
    for error in errors:
        print(f"failed: {error}")
    return 1 if errors else 0


def measure(handler, args):
    try:
        handler(args)
    except OSError as error:
        print(json.dumps({"error": f"{type(error).__name__}: {error}"}))
        return 1
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    server = commands.add_parser("serve")
    server.add_argument("port", type=int)
    server.add_argument("--host", default="127.0.0.1")
    for name in ("latency", "throughput"):
        client = commands.add_parser(name)
        client.add_argument("host")
        client.add_argument("port", type=int)
        client.add_argument("--timeout", type=float, default=60)
    commands.choices["latency"].add_argument("--count", type=int, default=200)
    commands.choices["latency"].add_argument("--warmup", type=int, default=3)
    commands.choices["throughput"].add_argument("--megabytes", type=int, default=200)
    commands.choices["throughput"].add_argument("--runs", type=int, default=3)
    table = commands.add_parser("report")
    table.add_argument("directory")
    args = parser.parse_args()
    if args.command in ("latency", "throughput"):
        sys.exit(measure({"latency": latency, "throughput": throughput}[args.command], args))
    sys.exit({"serve": serve, "report": report}[args.command](args) or 0)


if __name__ == "__main__":
    main()
