#!/usr/bin/python3
"""Measures trackosc's cadence at the receiver.

Binds 127.0.0.1:7022, takes the kernel's receive timestamp (SO_TIMESTAMPNS)
of every datagram for the given time, and reports the count against the
count of the 4 ms grid over the same span, the period deviation
|period - 4 ms| at p50, p99 and max, and the longest gap. Writes the figures,
the raw periods and a PNG plot (gnuplot) of the deviation over time with its
histogram.

    cadence.py [--seconds 60] [--bridge PATH] [--load] [--out results] [--name idle]

--bridge starts that trackosc itself (and ends it by its pid); without it a
running trackosc is measured. --load keeps the other core busy with
`stress-ng --cpu 1` meanwhile.
"""

import argparse
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

PERIOD_NS = 4_000_000
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


class OneLineParser(argparse.ArgumentParser):
    def error(self, message):
        self.exit(2, f"cadence.py: error: {message}\n")


def positive_number(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}")
    if not value > 0:
        raise argparse.ArgumentTypeError(f"must be above 0: {text}")
    return value


def fail(message):
    print(f"{os.path.basename(sys.argv[0])}: error: {message}", file=sys.stderr)
    sys.exit(1)


def percentile(sorted_values, p):
    if not sorted_values:
        return 0.0
    k = min(len(sorted_values) - 1, max(0, int(round(p / 100.0 * (len(sorted_values) - 1)))))
    return sorted_values[k]


def stamping_socket():
    """127.0.0.1:7022, each datagram with the kernel's receive stamp."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    try:
        sock.bind(("127.0.0.1", 7022))
    except OSError as e:
        fail(f"cannot bind 127.0.0.1:7022: {e.strerror}")
    return sock


def receive(sock, seconds):
    """The kernel's stamps (ns) of the 1056-byte datagrams for `seconds`
    from the first, and how many others came; fails with none in 10 s."""
    stamps = []
    sizes_off = 0
    first_deadline = time.monotonic() + 10.0
    end = None
    while True:
        now = time.monotonic()
        if end is None and now > first_deadline:
            fail("no datagram from trackosc within 10 s")
        if end is not None and now >= end:
            break
        sock.settimeout(0.5)
        try:
            data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(16))
        except socket.timeout:
            continue
        if len(data) != 1056:
            sizes_off += 1
            continue
        for level, kind, payload in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                sec, nsec = struct.unpack("qq", payload[:16])
                stamps.append(sec * 1_000_000_000 + nsec)
        if end is None:
            end = time.monotonic() + seconds
    return stamps, sizes_off


def start(command):
    return subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop(proc):
    if proc is not None and proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def plot(out, name, periods_us):
    data = os.path.join(out, f"cadence-{name}.dat")
    with open(data, "w") as f:
        elapsed = 0.0
        for p in periods_us:
            elapsed += p / 1e6
            f.write(f"{elapsed:.6f} {abs(p - 4000.0):.3f}\n")
    if shutil.which("gnuplot") is None:
        print("cadence.py: gnuplot not found: no plot written", file=sys.stderr)
        return None
    png = os.path.join(out, f"cadence-{name}.png")
    script = f"""
set terminal pngcairo size 1100,420 font ",10"
set output '{png}'
set multiplot layout 1,2 title 'trackosc cadence at the receiver ({name})'
set xlabel 'time (s)'
set ylabel '|period - 4 ms| (us)'
set logscale y
set yrange [0.01:*]
plot '{data}' using 1:($2 > 0.01 ? $2 : 0.01) with dots lc rgb '#1f77b4' notitle
unset logscale y
set yrange [*:*]
set xlabel '|period - 4 ms| (us)'
set ylabel 'periods'
set logscale y
binwidth = 1
bin(x) = binwidth * floor(x / binwidth)
set xrange [0:50]
plot '{data}' using (bin($2)):(1.0) smooth freq with boxes fs solid 0.6 lc rgb '#ff7f0e' notitle
unset multiplot
"""
    result = subprocess.run(["gnuplot"], input=script.encode(), capture_output=True)
    if result.returncode != 0:
        print(f"cadence.py: gnuplot failed: {result.stderr.decode().strip()}", file=sys.stderr)
        return None
    return png


def main():
    parser = OneLineParser(prog="cadence.py", description="Measure trackosc's cadence at the receiver.")
    parser.add_argument("--seconds", type=positive_number, default=60.0)
    parser.add_argument("--bridge", help="start this trackosc and end it afterwards")
    parser.add_argument("--load", action="store_true", help="keep the other core busy (stress-ng --cpu 1)")
    parser.add_argument("--out", default="results")
    parser.add_argument("--name", default="idle")
    args = parser.parse_args()
    if args.bridge and not os.access(args.bridge, os.X_OK):
        parser.error(f"not an executable: {args.bridge}")
    if args.load and shutil.which("stress-ng") is None:
        parser.error("--load needs stress-ng (apt-get install stress-ng)")
    if not args.name.replace("-", "").replace("_", "").isalnum():
        parser.error(f"name must be letters, digits, - or _: {args.name!r}")
    os.makedirs(args.out, exist_ok=True)

    sock = stamping_socket()

    bridge = load = None
    try:
        if args.load:
            load = start(["stress-ng", "--cpu", "1", "--quiet"])
        if args.bridge:
            bridge = start([args.bridge])
        stamps, wrong_size = receive(sock, args.seconds)
    finally:
        stop(bridge)
        stop(load)

    if len(stamps) < 2:
        fail("fewer than two datagrams received")
    periods_ns = [b - a for a, b in zip(stamps, stamps[1:])]
    deviations_us = sorted(abs(p - PERIOD_NS) / 1000.0 for p in periods_ns)
    span_ns = stamps[-1] - stamps[0]
    grid = span_ns / PERIOD_NS + 1
    lines = [
        f"cadence ({args.name}{', other core loaded' if args.load else ''}): {span_ns / 1e9:.3f} s",
        f"  datagrams       {len(stamps)}  (grid: {grid:.1f}, difference {len(stamps) - grid:+.1f})",
        f"  |period - 4 ms| p50 {percentile(deviations_us, 50):.1f} us, "
        f"p99 {percentile(deviations_us, 99):.1f} us, max {deviations_us[-1]:.1f} us",
        f"  longest gap     {max(periods_ns) / 1e6:.3f} ms",
    ]
    if wrong_size:
        lines.append(f"  {wrong_size} datagrams were not 1056 bytes")
    report = "\n".join(lines)
    print(report)
    with open(os.path.join(args.out, f"cadence-{args.name}.txt"), "w") as f:
        f.write(report + "\n")
    png = plot(args.out, args.name, [p / 1000.0 for p in periods_ns])
    if png:
        print(f"  plot            {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
