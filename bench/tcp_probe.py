#!/usr/bin/env python3
"""Both sides of the tunnel benchmark. `serve` is a TCP service that answers a one-byte
request with one byte (and then either closes or holds the connection until the client
closes it) and counts the bytes streamed into it; `latency`, `burst` and `throughput`
measure a path to it and print their figures as one JSON line; `trips` measures round
trips of one byte over one kept connection (the service echoes every byte)."""
import argparse
import json
import math
import os
import selectors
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
HOLD = b"h"
STREAM = b"s"
ECHO = b"e"
CHUNK = 1 << 20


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
        elif kind == HOLD:
            # Answered like a ping, then idle until the client closes.
            sock.sendall(PING)
            while sock.recv(1):
                pass
        elif kind == ECHO:
            # Answered like a ping, then every byte back as it comes, until the client closes.
            sock.sendall(PING)
            while data := sock.recv(64):
                sock.sendall(data)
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


def nearest_rank(samples, fraction):
    ordered = sorted(samples)
    return ordered[math.ceil(fraction * len(ordered)) - 1]


def ping(sock, started):
    """One byte out and the service's answer back; the time since `started` in ms."""
    sock.sendall(PING)
    reply = receive_exactly(sock, 1)
    elapsed = time.perf_counter() - started
    if reply != PING:
        raise ConnectionError(f"the service answered {reply!r}")
    return elapsed * 1000


def latency(args):
    # Each sample is a fresh connection: connect, one byte out, one byte back. The first
    # connections are not counted, so a path's one-time set-up does not land in its p99.
    samples = []
    for index in range(args.warmup + args.count):
        started = time.perf_counter()
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
            no_delay(sock)
            elapsed_ms = ping(sock, started)
        if index >= args.warmup:
            samples.append(elapsed_ms)
    print(json.dumps({"connections": len(samples), "median_ms": statistics.median(samples),
                      "p99_ms": nearest_rank(samples, 0.99)}))


def open_at_once(args, kind):
    """Starts every connection at once (non-blocking connects, one thread) and returns the
    sockets and each one's time from the start until its one-byte reply, in ms."""
    selector = selectors.DefaultSelector()
    sockets = []
    answered = {}
    started = time.perf_counter()
    try:
        for _ in range(args.count):
            sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            sockets.append(sock)
            sock.setblocking(False)
            no_delay(sock)
            sock.connect_ex((args.host, args.port))
            selector.register(sock, selectors.EVENT_WRITE)
        deadline = started + args.timeout
        while len(answered) < args.count:
            remaining = deadline - time.perf_counter()
            if remaining <= 0:
                raise TimeoutError(f"{len(answered)} of {args.count} connections answered within {args.timeout} s")
            for key, events in selector.select(remaining):
                sock = key.fileobj
                if events & selectors.EVENT_WRITE:
                    error = sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                    if error:
                        raise ConnectionError(f"connect: {os.strerror(error)}")
                    sock.send(kind)
                    selector.modify(sock, selectors.EVENT_READ)
                    continue
                reply = sock.recv(1)
                if reply != PING:
                    raise ConnectionError(f"the service answered {reply!r}")
                answered[sock] = (time.perf_counter() - started) * 1000
                selector.unregister(sock)
    except BaseException:
        for sock in sockets:
            sock.close()
        raise
    finally:
        selector.close()
    return sockets, list(answered.values())


def burst(args):
    # --count connections at once, each with a one-byte request and reply; the figure is
    # the time until the last of them was answered. With --hold the connections stay
    # open after the figures are printed, until standard input ends.
    sockets, samples = open_at_once(args, HOLD if args.hold else PING)
    try:
        print(json.dumps({"connections": len(samples), "all_ms": max(samples),
                          "median_ms": statistics.median(samples), "p99_ms": nearest_rank(samples, 0.99)}),
              flush=True)
        if args.hold:
            sys.stdin.buffer.read()
    finally:
        for sock in sockets:
            sock.close()


def trips(args):
    # One connection kept open; each sample is one byte out and its echo back. A pause
    # between trips lets every timer and queue of the path go idle, as before the first
    # byte of a new flow.
    samples = []
    with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
        no_delay(sock)
        sock.sendall(ECHO)
        receive_exactly(sock, 1)
        for index in range(args.warmup + args.count):
            time.sleep(args.pause_ms / 1000)
            elapsed_ms = ping(sock, time.perf_counter())
            if index >= args.warmup:
                samples.append(elapsed_ms)
    print(json.dumps({"trips": len(samples), "median_ms": statistics.median(samples),
                      "p90_ms": nearest_rank(samples, 0.9), "p99_ms": nearest_rank(samples, 0.99)}))


def throughput(args):
    # One way, A to B: the clock runs from the first byte sent after the connection is up
    # until the service reports how many bytes it got, so every byte has arrived. A run
    # sends --megabytes, or with --seconds as much as it can in that time.
    payload = memoryview(os.urandom(CHUNK))
    rates, sent_total = [], 0
    for _ in range(args.runs):
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
            sock.sendall(STREAM)
            started = time.perf_counter()
            sent = 0
            if args.seconds:
                stop = started + args.seconds
                while time.perf_counter() < stop:
                    sock.sendall(payload)
                    sent += CHUNK
            else:
                total = args.megabytes * 1_000_000
                while sent < total:
                    size = min(total - sent, CHUNK)
                    sock.sendall(payload[:size])
                    sent += size
            sock.shutdown(socket.SHUT_WR)
            (counted,) = struct.unpack(">Q", receive_exactly(sock, 8))
            elapsed = time.perf_counter() - started
        if counted != sent:
            raise ConnectionError(f"the service counted {counted} bytes of {sent}")
        rates.append(sent / elapsed / 1_000_000)
        sent_total += sent
    print(json.dumps({"megabytes_total": sent_total / 1_000_000, "runs_mb_per_s": rates,
                      "best_mb_per_s": max(rates), "median_mb_per_s": statistics.median(rates)}))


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
    clients = {"latency": latency, "burst": burst, "throughput": throughput, "trips": trips}
    for name in clients:
        client = commands.add_parser(name)
        client.add_argument("host")
        client.add_argument("port", type=int)
        client.add_argument("--timeout", type=float, default=60)
    commands.choices["latency"].add_argument("--count", type=int, default=200)
    commands.choices["latency"].add_argument("--warmup", type=int, default=3)
    commands.choices["burst"].add_argument("--count", type=int, default=100)
    commands.choices["burst"].add_argument("--hold", action="store_true")
    commands.choices["trips"].add_argument("--count", type=int, default=200)
    commands.choices["trips"].add_argument("--warmup", type=int, default=5)
    commands.choices["trips"].add_argument("--pause-ms", type=float, default=20)
    commands.choices["throughput"].add_argument("--megabytes", type=int, default=200)
    commands.choices["throughput"].add_argument("--seconds", type=float)
    commands.choices["throughput"].add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if args.command in clients:
        sys.exit(measure(clients[args.command], args))
    serve(args)


if __name__ == "__main__":
    main()
