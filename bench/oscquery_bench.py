"""Measures what trackosc-tap --oscquery costs the stream, with 8 OSCQuery
clients (python3-websockets) each listening to all 52 addresses:

  udp   what the tap's first raw destination sees (kernel receive stamp
        minus send, bench/udp_probe.c) without clients and with the 8,
        beside the minimal C relay (bench/minimal_relay.c) in the same
        moments, which shows what the load alone does to any relay
  cpu   the tap's CPU with the real trackosc, without --oscquery, with it
        and no client, and with the 8 clients (the server's thread alone
        beside it), in turns

The clients read as fast as Python lets them; what they do not take, their
queues drop, which is the server's work too. Run it in a private network
namespace (scripts/bench.sh does): the ports are fixed.
Usage: oscquery_bench.py BIN_DIR PROBE MINIMAL_RELAY [--seconds S]
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_bench import Sink, bundle, percentile  # noqa: E402
from web_bench import ended, started, us, wait_tcp  # noqa: E402

PORT = 7040
ITEMS = ["p/x", "p/y", "p/z", "j/x", "j/y", "t/t", "b/1", "b/2", "b/3", "b/4", "b/s", "b/b", "b/j",
         "r/x", "r/y", "r/z", "r/q", "0/0", "0/1", "0/2", "1/0", "1/1", "1/2", "2/0", "2/1", "2/2"]
ADDRESSES = [f"/{h}/{i}" for h in "lr" for i in ITEMS]

CLIENTS = r"""
import asyncio, json, sys, websockets
async def one(port):
    async with websockets.connect(f"ws://127.0.0.1:{port}/", max_queue=None) as ws:
        for a in sys.argv[3:]:
            await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": a}))
        n = 0
        async for _ in ws:
            n += 1
async def main():
    tasks = [asyncio.create_task(one(int(sys.argv[1]))) for _ in range(int(sys.argv[2]))]
    await asyncio.sleep(0.5)
    print("ready", flush=True)
    await asyncio.gather(*tasks, return_exceptions=True)
asyncio.run(main())
"""


class Clients:
    def __init__(self, count):
        self.p = subprocess.Popen([sys.executable, "-c", CLIENTS, str(PORT), str(count), *ADDRESSES],
                                  stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "ready":
            raise SystemExit("the OSCQuery clients did not start")

    def close(self):
        ended(self.p)


def udp(bin_dir, probe, minimal_relay, seconds):
    tap = started([os.path.join(bin_dir, "trackosc-tap"), "--listen", "127.0.0.1:7030", "--oscquery", str(PORT),
                   "--to", "7501"])
    relay = started([minimal_relay, "7502"])
    wait_tcp(PORT)
    template = os.path.join(tempfile.mkdtemp(), "bundle.bin")
    with open(template, "wb") as f:
        f.write(bundle(0))
    figures = {}
    for name, count in (("no client", 0), ("8 clients of all 52 addresses", 8)):
        clients = Clients(count) if count else None
        time.sleep(1.0 if clients else 0.2)
        out = subprocess.run([probe, str(seconds), template, "7030:7501", "7022:7502"],
                             check=True, capture_output=True, text=True).stdout
        if clients:
            clients.close()
        got = {0: [], 1: []}
        for line in out.splitlines():
            pair, _, ns = map(int, line.split())
            got[pair].append(ns / 1e3)
        figures[name] = got
        print(f"UDP destination, {name} ({len(got[0])} of {int(seconds * 250)}): {us(got[0])}; "
              f"the minimal relay meanwhile: {us(got[1])}")
    ended(relay)
    ended(tap)
    a, b = figures["no client"], figures["8 clients of all 52 addresses"]
    d = [percentile(b[k], 0.5) - percentile(a[k], 0.5) for k in (0, 1)]
    print(f"UDP destination, 8 OSCQuery clients against none: p50 {d[0]:+.1f} us (target +5); "
          f"the minimal relay: p50 {d[1]:+.1f} us")


def thread_shares(pid, seconds):
    """Each thread's share of a core over `seconds`, by its schedstat (time
    on a processor, in nanoseconds), the busiest first."""
    def snap():
        out = {}
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    out[tid] = int(f.read().split()[0])
            except OSError:
                pass
        return out
    before, t0 = snap(), time.monotonic()
    time.sleep(seconds)
    after, t1 = snap(), time.monotonic()
    shares = [(after[t] - before[t]) / 1e9 / (t1 - t0) * 100 for t in after if t in before]
    return sorted(shares, reverse=True)


def cpu(bin_dir, seconds):
    """The three cases in turns, twice, half the time each: the machine's
    own drift from minute to minute falls on all of them alike."""
    bridge = started([os.path.join(bin_dir, "trackosc")])
    sink = Sink(7601)
    cases = (("without --oscquery", [], 0), ("--oscquery, no client", ["--oscquery", str(PORT)], 0),
             ("--oscquery, 8 clients", ["--oscquery", str(PORT)], 8))
    shares = {name: [] for name, _, _ in cases}
    server_thread = []
    for _ in range(2):
        for name, args, count in cases:
            tap = started([os.path.join(bin_dir, "trackosc-tap"), "--to", "7601", *args])
            if args:
                wait_tcp(PORT)
            clients = Clients(count) if count else None
            time.sleep(1.0)
            threads = thread_shares(tap.pid, seconds / 2)
            shares[name].append(sum(threads))
            if count:
                server_thread.append(threads[1])  # the forwarding thread is the busiest, the server's next
            if clients:
                clients.close()
            ended(tap)
    sink.close()
    ended(bridge)
    mean = {k: sum(v) / len(v) for k, v in shares.items()}
    added = mean["--oscquery, 8 clients"] - mean["without --oscquery"]
    print("tap CPU with the real trackosc: " +
          ", ".join(f"{k}: {mean[k]:.1f} % ({' and '.join(f'{x:.1f}' for x in v)})" for k, v in shares.items()) +
          f"; 8 clients add {added:+.1f} % of a core (target +2); the OSCQuery thread itself: "
          f"{' and '.join(f'{x:.1f}' for x in server_thread)} %")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("bin")
    ap.add_argument("probe", help="bench/udp_probe.c, built")
    ap.add_argument("minimal_relay", help="bench/minimal_relay.c, built")
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    udp(a.bin, a.probe, a.minimal_relay, a.seconds)
    cpu(a.bin, a.seconds)


if __name__ == "__main__":
    main()
