#!/usr/bin/python3
"""What a nice level buys the bridge on a loaded machine: the figure behind
the units' Nice= (docs/installation.md).

For each level, in turns, starts `stress-ng --cpu LOAD` and trackosc under
`nice -n LEVEL` (both ended by their pid), takes the kernel's receive stamp
of every datagram on 127.0.0.1:7022 for the given time, and counts the
datagrams that came in catch-up bursts (less than 2 ms after the one
before, where the grid gives 4 ms), the gaps over 8 ms and the longest
gap. Negative levels need root. Run it in a network namespace of its own
(tests/support/hermetic.sh) so no other listener or bridge is in the way.

    priority_bench.py BRIDGE [--levels 0,-5,-10] [--load 16] [--seconds 10] [--rounds 2]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cadence import receive, stamping_socket, stop  # noqa: E402


def one_run(bridge, level, load, seconds):
    sock = stamping_socket()
    stress = subprocess.Popen(["stress-ng", "--cpu", str(load), "--quiet"], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    time.sleep(1.0)
    proc = subprocess.Popen(["nice", "-n", str(level), bridge], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        stamps, _ = receive(sock, seconds)
    finally:
        stop(proc)
        stop(stress)
        sock.close()
    gaps = [(b - a) / 1e6 for a, b in zip(stamps, stamps[1:])]
    return {
        "datagrams": len(stamps),
        "in bursts": sum(1 for g in gaps if g < 2.0),
        "gaps > 8 ms": sum(1 for g in gaps if g > 8.0),
        "longest gap ms": max(gaps) if gaps else 0.0,
    }


def main():
    parser = argparse.ArgumentParser(prog="priority_bench.py")
    parser.add_argument("bridge")
    parser.add_argument("--levels", default="0,-5,-10")
    parser.add_argument("--load", type=int, default=16)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=2)
    a = parser.parse_args()
    levels = [int(x) for x in a.levels.split(",")]
    print(f"stress-ng --cpu {a.load} on {os.cpu_count()} cores, {a.seconds:g} s a run")
    print(f"{'nice':>5} {'datagrams':>9} {'in bursts':>9} {'gaps > 8 ms':>11} {'longest gap ms':>14}")
    for _ in range(a.rounds):
        for level in levels:
            r = one_run(a.bridge, level, a.load, a.seconds)
            print(f"{level:>5} {r['datagrams']:>9} {r['in bursts']:>9} {r['gaps > 8 ms']:>11} {r['longest gap ms']:>14.1f}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
