"""Listens on 127.0.0.1:7022 while a trackosc runs on the fixed tracker
library (fixed_tracker.c) and checks that every datagram is exactly the
bundle those values give, byte for byte. Exit 0 when at least MIN datagrams
came within SECONDS and all of them matched.

Usage: check_stream.py [--seconds S] [--min N]
"""
import argparse
import socket
import struct
import sys
import time

# One controller's rows in bundle order: address item, type, value source
# ('f', k) float field k of the record; ('b', offset) a byte; ('m', bit).
ROWS = [
    ("p/x", "f", 0), ("p/y", "f", 1), ("p/z", "f", 2),
    ("j/x", "b", 48), ("j/y", "b", 49), ("t/t", "b", 50),
    ("b/1", "m", 0x20), ("b/2", "m", 0x40), ("b/3", "m", 0x08), ("b/4", "m", 0x10),
    ("b/s", "m", 0x01), ("b/b", "m", 0x80), ("b/j", "m", 0x100),
    ("r/x", "f", 12), ("r/y", "f", 13), ("r/z", "f", 14), ("r/q", "f", 15),
    ("0/0", "f", 3), ("0/1", "f", 4), ("0/2", "f", 5),
    ("1/0", "f", 6), ("1/1", "f", 7), ("1/2", "f", 8),
    ("2/0", "f", 9), ("2/1", "f", 10), ("2/2", "f", 11),
]
BUTTONS = {0: 0x060, 1: 0x1F9}
QUATERNION_W = {0: 0x7FA00001, 1: 0xFFC00002}


def value(c, kind, where):
    if kind == "f":
        return QUATERNION_W[c] if where == 15 else 0x41000000 | c << 8 | where
    if kind == "b":
        return {48: 0x11, 49: 0x22, 50: 0x33}[where] + c
    return 1 if BUTTONS[c] & where else 0


def expected_bundle():
    out = b"#bundle\0" + struct.pack(">II", 0, 1)
    for c, hand in ((0, "l"), (1, "r")):
        for item, kind, where in ROWS:
            tag = b",f\0\0" if kind == "f" else b",i\0\0"
            element = f"/{hand}/{item}".encode() + b"\0\0" + tag + struct.pack(">I", value(c, kind, where))
            out += struct.pack(">I", len(element)) + element
    return out


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--seconds", type=float, default=1.0)
    p.add_argument("--min", type=int, default=100)
    p.add_argument("--first-timeout", type=float, default=30.0)
    args = p.parse_args()
    want = expected_bundle()
    assert len(want) == 1056
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1", 7022))
    s.settimeout(args.first_timeout)
    count, end = 0, None
    while end is None or time.monotonic() < end:
        try:
            d = s.recv(65536)
        except socket.timeout:
            break
        if d != want:
            at = next((i for i in range(min(len(d), len(want))) if d[i] != want[i]), min(len(d), len(want)))
            print(f"check_stream: datagram {count} differs from the fixed tracker's bundle at byte {at} "
                  f"(length {len(d)})", file=sys.stderr)
            return 1
        count += 1
        if end is None:
            end = time.monotonic() + args.seconds
            s.settimeout(2.0)
    if count < args.min:
        print(f"check_stream: {count} datagrams, expected at least {args.min}", file=sys.stderr)
        return 1
    print(f"check_stream: {count} datagrams, each the fixed tracker's 1056 bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
