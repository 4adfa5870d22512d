#!/usr/bin/env python3
"""Cuts packet captures of the trip benchmark into one-byte round trips and prints, for
each step of a trip, its median and p90 time in microseconds.

Each capture is NAME=FILE (a pcap of `tcpdump -i any`, in namespace a, fx or b). A trip
starts with end A's client sending its byte to the service port; from there every step
is the first packet after the step before that matches the step's place and kind, so
acknowledgements that leave in between are passed over. Packets seen twice (a bridge and
its port, loopback out and in) count at their first sight."""
import argparse
import os
import socket
import statistics
import struct
import sys

# The percentile the probe's own figures use; no bytecode is left in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from tcp_probe import nearest_rank  # noqa: E402

LINKTYPE_SLL = 113
LINKTYPE_SLL2 = 276
ETH_P_IP = 0x0800


def read_pcap(path):
    """(seconds, IPv4 packet bytes) of every IPv4 packet in the capture."""
    with open(path, "rb") as capture:
        data = capture.read()
    magic = struct.unpack("<I", data[:4])[0]
    scale = {0xA1B2C3D4: 1e-6, 0xA1B23C4D: 1e-9}.get(magic)
    if scale is None:
        raise ValueError(f"{path}: not a little-endian pcap file")
    linktype = struct.unpack("<I", data[20:24])[0]
    offset = 24
    while offset + 16 <= len(data):
        seconds, fraction, captured, _ = struct.unpack("<IIII", data[offset:offset + 16])
        frame = data[offset + 16:offset + 16 + captured]
        offset += 16 + captured
        if linktype == LINKTYPE_SLL:
            protocol, header = struct.unpack(">H", frame[14:16])[0], 16
        elif linktype == LINKTYPE_SLL2:
            protocol, header = struct.unpack(">H", frame[0:2])[0], 20
        else:
            raise ValueError(f"{path}: link type {linktype} is not a cooked capture of -i any")
        if protocol == ETH_P_IP:
            yield seconds + fraction * scale, frame[header:]


class Packet:
    def __init__(self, place, time, ip):
        self.place = place
        self.time = time
        header = (ip[0] & 0x0F) * 4
        self.protocol = ip[9]
        self.source = socket.inet_ntoa(ip[12:16])
        self.destination = socket.inet_ntoa(ip[16:20])
        self.source_port, self.destination_port = struct.unpack(">HH", ip[header:header + 4])
        total = struct.unpack(">H", ip[2:4])[0]
        if self.protocol == socket.IPPROTO_TCP:
            self.payload = total - header - (ip[header + 12] >> 4) * 4
        else:
            self.payload = total - header - 8

    def loopback(self):
        return self.source.startswith("127.") and self.destination.startswith("127.")


def steps(a, b, fixture, port):
    """The steps of one trip: what is seen where, in order."""
    def tcp_data(place, to_service):
        def match(p):
            if p.place != place or p.protocol != socket.IPPROTO_TCP or p.payload <= 0:
                return False
            return p.destination_port == port if to_service else p.source_port == port
        return match

    def udp(place, source=None, destination=None):
        def match(p):
            if p.place != place or p.protocol != socket.IPPROTO_UDP:
                return False
            if source is None and destination is None:
                return p.loopback()
            return (source is None or p.source == source) and (destination is None or p.destination == destination)
        return match

    def one_way(sender, receiver, sender_address, receiver_address, what, to_service):
        """From the sender's inner packet to the injection at the receiver."""
        s, r = sender.upper(), receiver.upper()
        return [
            (f"{s}: inner packet to relay socket", udp(sender)),
            (f"{s}: UDP to edge", udp(sender, sender_address, fixture)),
            (f"edge: UDP from {s}", udp("fx", sender_address, fixture)),
            (f"edge: UDP to {r}", udp("fx", fixture, receiver_address)),
            (f"{r}: UDP from edge", udp(receiver, fixture, receiver_address)),
            (f"{r}: relay socket to inner endpoint", udp(receiver)),
            (f"{r}: {what} injected", tcp_data(receiver, to_service)),
        ]

    return ([("A: byte captured", tcp_data("a", True))] + one_way("a", "b", a, b, "byte", True) +
            [("B: echo captured", tcp_data("b", False))] + one_way("b", "a", b, a, "echo", False))


def trips(packets, plan):
    """Per trip, the time of each step; trips with a step not found are left out."""
    starts = [i for i, p in enumerate(packets) if plan[0][1](p)]
    found = []
    for n, start in enumerate(starts):
        end = starts[n + 1] if n + 1 < len(starts) else len(packets)
        times, index = [packets[start].time], start + 1
        for _, match in plan[1:]:
            while index < end and not match(packets[index]):
                index += 1
            if index == end:
                break
            times.append(packets[index].time)
            index += 1
        if len(times) == len(plan):
            found.append(times)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--a", required=True, help="end A's address")
    parser.add_argument("--b", required=True, help="end B's address")
    parser.add_argument("--fixture", required=True, help="the edge relay's address")
    parser.add_argument("--port", type=int, required=True, help="the service port on B")
    parser.add_argument("captures", nargs="+", help="NAME=FILE, NAME one of a, fx, b")
    args = parser.parse_args()
    packets = []
    for capture in args.captures:
        place, path = capture.split("=", 1)
        packets += [Packet(place, time, ip) for time, ip in read_pcap(path)]
    packets.sort(key=lambda p: p.time)
    plan = steps(args.a, args.b, args.fixture, args.port)
    found = trips(packets, plan)
    if not found:
        print("no whole trip in the captures")
        return 1
    print(f"{len(found)} trips; each step's time since the step before, in microseconds")
    print(f"{'step':<40} {'median':>8} {'p90':>8}")
    for i, (name, _) in enumerate(plan):
        if i == 0:
            continue
        gaps = [(times[i] - times[i - 1]) * 1e6 for times in found]
        print(f"{name:<40} {statistics.median(gaps):8.0f} {nearest_rank(gaps, 0.9):8.0f}")
    totals = [(times[-1] - times[0]) * 1e6 for times in found]
    print(f"{'round trip (capture to injection)':<40} {statistics.median(totals):8.0f} {nearest_rank(totals, 0.9):8.0f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
