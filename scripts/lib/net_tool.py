#!/usr/bin/env python3
"""Small network services and clients for the namespace world (demo, end-to-end tests,
benchmarks): echo servers on loopback, a UDP echo client, parallel TCP flows that each
check they get their own bytes back, a loopback sniffer that reports packets for
one port, and UDP flows that flood a sink which tells how late their datagrams arrived."""
import argparse
import hashlib
import signal
import socket
import socketserver
import struct
import sys
import threading
import time


class EchoHandler(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(65536)
            if not data:
                return
            self.request.sendall(data)


class ThreadingTcpServer(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 128


def tcp_echo(args):
    with ThreadingTcpServer((args.host, args.port), EchoHandler) as server:
        print(f"tcp echo on {args.host}:{args.port}", flush=True)
        server.serve_forever()


def udp_echo(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((args.host, args.port))
    print(f"udp echo on {args.host}:{args.port}", flush=True)
    while True:
        data, peer = sock.recvfrom(65536)
        sock.sendto(data, peer)


def udp_ask(args):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(args.timeout)
    message = args.text.encode()
    # A lost first datagram (the channel is still being set up) is sent again.
    for _ in range(args.tries):
        sock.sendto(message, (args.host, args.port))
        try:
            data, _ = sock.recvfrom(65536)
        except socket.timeout:
            continue
        print(data.decode(errors="replace"))
        return 0 if data == message else 1
    print(f"no answer from {args.host}:{args.port}", file=sys.stderr)
    return 1


def flow_payload(index, size):
    seed = f"flow-{index}".encode()
    out = bytearray()
    counter = 0
    while len(out) < size:
        out += hashlib.sha256(seed + struct.pack(">I", counter)).digest()
        counter += 1
    return bytes(out[:size])


def run_flow(index, args, results):
    payload = flow_payload(index, args.size)
    try:
        with socket.create_connection((args.host, args.port), timeout=args.timeout) as sock:
            sender = threading.Thread(target=lambda: (sock.sendall(payload), sock.shutdown(socket.SHUT_WR)))
            sender.start()
            received = bytearray()
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                received += chunk
            sender.join()
        results[index] = "ok" if received == payload else f"got {len(received)} bytes, not its own {len(payload)}"
    except OSError as error:
        results[index] = f"error: {error}"


def tcp_flows(args):
    results = {}
    threads = [threading.Thread(target=run_flow, args=(i, args, results)) for i in range(args.count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    good = sum(1 for r in results.values() if r == "ok")
    print(f"{good}/{args.count} flows got their own {args.size} bytes back")
    for index in sorted(results):
        if results[index] != "ok":
            print(f"flow {index}: {results[index]}")
    return 0 if good == args.count else 1


def sniff(args):
    # Every IPv4 TCP/UDP packet on the interface to one of the given destination ports,
    # one line each ("proto ..."), until killed, after a first line once it is listening.
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0800))
    sock.bind((args.interface, 0))
    print(f"sniffing on {args.interface} for ports {' '.join(map(str, args.ports))}", flush=True)
    while True:
        frame = sock.recv(65536)
        packet = frame[14:]
        if len(packet) < 24 or packet[0] >> 4 != 4 or packet[9] not in (6, 17):
            continue
        header = (packet[0] & 0x0F) * 4
        if len(packet) < header + 4:
            continue
        source_port, destination_port = struct.unpack(">HH", packet[header:header + 4])
        if destination_port in args.ports:
            source = socket.inet_ntoa(packet[12:16])
            destination = socket.inet_ntoa(packet[16:20])
            print(f"proto {packet[9]} {source}:{source_port} -> {destination}:{destination_port}", flush=True)


# A flood datagram: the sender's monotonic clock (the same in every namespace of the
# host) and its flow's index, padded to the size asked for.
FLOOD_HEADER = struct.Struct(">dI")


def udp_flows_flood(args):
    # FLOWS sockets (one flow each) send one datagram per flow every 100 ms until SIGUSR1,
    # then as fast as they can for SECONDS, then close and say so.
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(args.flows)]
    flood = threading.Event()
    signal.signal(signal.SIGUSR1, lambda *_: flood.set())
    padding = bytes(max(args.size - FLOOD_HEADER.size, 0))
    print(f"{args.flows} flows to {args.host}:{args.port}", flush=True)

    def send(index, sock):
        try:
            sock.sendto(FLOOD_HEADER.pack(time.monotonic(), index) + padding, (args.host, args.port))
        except OSError:
            pass  # a full socket buffer drops the datagram, as the network would

    while not flood.wait(0.1):
        for index, sock in enumerate(socks):
            send(index, sock)
    print("flooding", flush=True)
    sent = 0
    end = time.monotonic() + args.seconds
    while time.monotonic() < end:
        for index, sock in enumerate(socks):
            send(index, sock)
        sent += len(socks)
    for sock in socks:
        sock.close()
    print(f"flood done: {sent} datagrams sent", flush=True)


def udp_late_sink(args):
    # Counts flood datagrams, the flows they came from and those older than STALE seconds
    # on arrival; writes "flows F received N stale S" whenever the figures change (at most
    # every 100 ms). Answers a datagram that starts with "marker" with itself.
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 * 1024 * 1024)
    sock.bind((args.host, args.port))
    sock.settimeout(0.1)
    print(f"udp sink on {args.host}:{args.port}", flush=True)
    peers, received, stale, written, written_at = set(), 0, 0, None, 0.0
    while True:
        try:
            data, peer = sock.recvfrom(65536)
            if data.startswith(b"marker"):
                sock.sendto(data, peer)
            elif len(data) >= FLOOD_HEADER.size:
                sent_at, _ = FLOOD_HEADER.unpack_from(data)
                received += 1
                peers.add(peer)
                if time.monotonic() - sent_at > args.stale:
                    stale += 1
        except socket.timeout:
            pass
        figures = (len(peers), received, stale)
        if figures != written and time.monotonic() - written_at >= 0.1:
            print(f"flows {figures[0]} received {figures[1]} stale {figures[2]}", flush=True)
            written, written_at = figures, time.monotonic()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("tcp-echo", "udp-echo"):
        server = commands.add_parser(name)
        server.add_argument("port", type=int)
        server.add_argument("--host", default="127.0.0.1")
    ask = commands.add_parser("udp-ask")
    ask.add_argument("host")
    ask.add_argument("port", type=int)
    ask.add_argument("text")
    ask.add_argument("--timeout", type=float, default=3)
    ask.add_argument("--tries", type=int, default=3)
    flows = commands.add_parser("tcp-flows")
    flows.add_argument("host")
    flows.add_argument("port", type=int)
    flows.add_argument("--count", type=int, default=50)
    flows.add_argument("--size", type=int, default=65536)
    flows.add_argument("--timeout", type=float, default=30)
    sniffer = commands.add_parser("sniff")
    sniffer.add_argument("interface")
    sniffer.add_argument("ports", type=int, nargs="+")
    flood = commands.add_parser("udp-flows-flood")
    flood.add_argument("host")
    flood.add_argument("port", type=int)
    flood.add_argument("--flows", type=int, default=40)
    flood.add_argument("--seconds", type=float, default=8)
    flood.add_argument("--size", type=int, default=1200)
    sink = commands.add_parser("udp-late-sink")
    sink.add_argument("port", type=int)
    sink.add_argument("--host", default="127.0.0.1")
    sink.add_argument("--stale", type=float, default=1.0)
    args = parser.parse_args()
    handler = {"tcp-echo": tcp_echo, "udp-echo": udp_echo, "udp-ask": udp_ask,
               "tcp-flows": tcp_flows, "sniff": sniff, "udp-flows-flood": udp_flows_flood,
               "udp-late-sink": udp_late_sink}[args.command]
    sys.exit(handler(args) or 0)


if __name__ == "__main__":
    main()
