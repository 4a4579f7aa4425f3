"""The forwarding thread's cost and timing beside a minimal C relay
(bench/minimal_relay.c), in one run, idle and under `stress-ng --cpu` at
twice the cores, with and without real-time:

  cpu       a share of one core with the real bridge: the tap and the relay
            to one raw destination, the tap to the four shapes
  syscalls  per datagram received on the forwarding thread (strace -c on
            it alone), no destination
  latency   added to the first destination, p50 / p99 us: the tap with
            real-time, the relay at the same priority (chrt -f 4); the tap
            with --no-realtime and the relay at normal priority
  hold      the tap's own hold figures under load, with and without real-time
  bridge    the bridge's gaps under load at normal priority and nice -n -10

Run it as root in a private network namespace (scripts/bench.sh does):
the ports are fixed. Usage: realtime_bench.py BIN_DIR RELAY [--seconds S] [--rounds N]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_bench import Drain, Sink, cpu_seconds, percentile, send_stream  # noqa: E402


def latency(seconds, cmd):
    """(p50, p99) us the relay `cmd` adds to its first destination."""
    sink, direct = Sink(7301), Sink(7300)
    sinks = [Drain(7302 + i) for i in range(3)]
    relay = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    sent = {}
    send_stream(seconds, [7300, 7022], sent)
    time.sleep(0.3)
    relay.send_signal(2)
    try:
        _, err = relay.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        relay.kill()
        _, err = relay.communicate()
    for s in [sink, direct] + sinks:
        s.close()
    base = statistics.median(direct.stamps[i] - t for i, t in sent[7300].items() if i in direct.stamps)
    d = [(sink.stamps[i] - t - base) / 1000 for i, t in sent[7022].items() if i in sink.stamps]
    return percentile(d, 0.5), percentile(d, 0.99), err or ""


def cpu(seconds, cmd, trackosc, ports):
    drains = [Drain(p) for p in ports]
    relay = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    bridge = subprocess.Popen([trackosc])
    time.sleep(1)
    c0, w0 = cpu_seconds(relay.pid), time.monotonic()
    time.sleep(seconds)
    share = (cpu_seconds(relay.pid) - c0) / (time.monotonic() - w0) * 100
    bridge.terminate()
    bridge.wait()
    relay.terminate()
    relay.wait()
    for d in drains:
        d.close()
    return share


def syscalls(seconds, tap, trackosc):
    t = subprocess.Popen([tap, "--no-view"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    bridge = subprocess.Popen([trackosc])
    time.sleep(1)
    out = os.path.join("/tmp", f"strace-{os.getpid()}.txt")
    # The forwarding thread is the process's first: -p PID without -f traces it alone.
    s = subprocess.Popen(["strace", "-c", "-o", out, "-p", str(t.pid)], stderr=subprocess.DEVNULL)
    time.sleep(seconds)
    s.send_signal(2)
    s.wait()
    bridge.terminate()
    bridge.wait()
    t.send_signal(2)
    _, err = t.communicate()
    table = open(out).read()
    os.unlink(out)
    calls = {}
    for line in table.splitlines():
        f = line.split()
        if len(f) >= 5 and f[3].isdigit() and f[-1] != "total":
            calls[f[-1]] = int(f[3])
    return calls


def hold(seconds, tap, trackosc, extra):
    drain = Drain(7301)
    t = subprocess.Popen([tap, "--to", "7301", "--no-view", *extra], stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    bridge = subprocess.Popen([trackosc])
    time.sleep(seconds)
    bridge.terminate()
    bridge.wait()
    t.send_signal(2)
    _, err = t.communicate()
    drain.close()
    line = next(l for l in err.splitlines() if "forwarding: held" in l)
    return line.split("forwarding: ", 1)[1]


def bridge_gaps(seconds, trackosc, prefix):
    sink = Sink(7022)
    b = subprocess.Popen(prefix + [trackosc])
    time.sleep(seconds)
    b.terminate()
    b.wait()
    sink.close()
    st = sink.all[50:]
    gaps = [(y - x) / 1e6 for x, y in zip(st, st[1:])]
    # A catch-up burst: datagrams sent back to back, well inside a period.
    burst = sum(1 for g in gaps if g < 1.0)
    return percentile(gaps, 0.99), max(gaps), burst, len(st)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("bin")
    p.add_argument("relay")
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--rounds", type=int, default=1, help="the CPU and latency figures in this many turns")
    a = p.parse_args()
    tap, trackosc = os.path.join(a.bin, "trackosc-tap"), os.path.join(a.bin, "trackosc")
    s = a.seconds
    shapes = ["raw", "float", "hands", "wekinator"]
    four = [x for i, sh in enumerate(shapes) for x in ("--to", f"{7301 + i}/{sh}")]

    print(f"load average before: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    rounds = a.rounds
    print(f"== CPU with the real bridge, {rounds} rounds of {s / rounds:.0f} s each, median (% of one core)")
    # Rounds taken in turn, so that a neighbour's minute on a shared machine
    # weighs on the tap and the relay alike.
    runs = {"relay": ([a.relay, "7301"], [7301]), "tap1": ([tap, "--no-view", "--to", "7301"], [7301]),
            "tap4": ([tap, "--no-view", *four], [7301, 7302, 7303, 7304]), "none": ([tap, "--no-view"], [])}
    shares = {k: [] for k in runs}
    for _ in range(rounds):
        for k, (cmd, ports) in runs.items():
            shares[k].append(cpu(s / rounds, cmd, trackosc, ports))
    relay1, tap1, tap4, tapnone = (statistics.median(shares[k]) for k in ("relay", "tap1", "tap4", "none"))
    print(f"relay, one raw destination: {relay1:.2f}; tap, one raw: {tap1:.2f} ({tap1 / relay1:.2f}x); "
          f"tap, four shapes: {tap4:.2f} ({tap4 / relay1:.2f}x); tap, no destination: {tapnone:.2f}")

    calls = syscalls(s, tap, trackosc)
    received = 250 * s  # the bridge's, over the trace
    total = sum(calls.values())
    print(f"== system calls on the forwarding thread, no destination, {s:.0f} s (strace -c -p), "
          f"a datagram: {total / received:.2f}: " +
          ", ".join(f"{k} {v / received:.2f}" for k, v in sorted(calls.items(), key=lambda kv: -kv[1])))

    def latencies(label):
        print(f"== added latency to the first destination, {label}, {rounds} rounds of {s / rounds:.0f} s each, "
              "median of the rounds' p50 / p99 us (each round's p99 in brackets)")
        runs = [("tap, real-time", [tap, "--no-view", *four]),
                ("relay, chrt -f 4", ["chrt", "-f", "4", a.relay, "7301", "7302", "7303", "7304"]),
                ("tap --no-realtime", [tap, "--no-view", "--no-realtime", *four]),
                ("relay, normal priority", [a.relay, "7301", "7302", "7303", "7304"])]
        got = {name: [] for name, _ in runs}
        for _ in range(rounds):
            for name, cmd in runs:
                p50, p99, _ = latency(s / rounds, cmd)
                got[name].append((p50, p99))
        for name, _ in runs:
            p50 = statistics.median(x[0] for x in got[name])
            p99 = statistics.median(x[1] for x in got[name])
            each = " ".join(f"{x[1]:.0f}" for x in got[name])
            print(f"{name}: {p50:.1f} / {p99:.1f} [{each}]")

    latencies("idle")
    stress = subprocess.Popen(["stress-ng", "--cpu", str(2 * os.cpu_count()), "--quiet"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    try:
        latencies(f"under stress-ng --cpu {2 * os.cpu_count()}")
        print(f"== the tap's hold under stress-ng --cpu {2 * os.cpu_count()}, {s:.0f} s each")
        print("real-time: " + hold(s, tap, trackosc, []))
        print("--no-realtime: " + hold(s, tap, trackosc, ["--no-realtime"]))
        print(f"== the bridge under stress-ng --cpu {2 * os.cpu_count()}, {s:.0f} s each: p99 gap, max gap (ms), "
              "datagrams in catch-up bursts of all")
        for name, prefix in (("normal priority", []), ("nice -n -10", ["nice", "-n", "-10"])):
            p99, mx, burst, n = bridge_gaps(s, trackosc, prefix)
            print(f"{name}: p99 {p99:.3f} ms, max {mx:.1f} ms, {burst} of {n} in bursts")
    finally:
        stress.terminate()
        stress.wait()


if __name__ == "__main__":
    main()
