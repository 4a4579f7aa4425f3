"""Measures trackosc-tap on loopback and prints the figures the README's
performance table takes:

  latency   what the tap adds between a sender's send and the kernel's
            receipt at each destination's socket (4 destinations, one of each
            shape), minus the same for a direct send; beside it the same for
            a minimal relay that sleeps in a blocking recv()
  cpu       the tap's CPU while forwarding to 4 destinations and recording,
            and with no stream at all
  rss       the tap's peak resident set
  loss      datagrams lost over the run into 8 destinations
  record    packets in a recording of the real bridge against the grid
  replay    the replay's cadence p99 against the bridge's own, same run,
            and the replay's CPU (a share of one core) while it plays
  map       the first destination's added latency and the tap's CPU with
            a map of all 52 values smoothed plus the derived ones, against
            the same tap without it, in turns

Run it in a private network namespace (scripts/bench.sh does): the ports
are fixed. Usage: tap_bench.py BIN_DIR [--seconds S] [--relay PATH]
"""
import argparse
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
PERIOD_NS = 4_000_000

ITEMS = ["p/x", "p/y", "p/z", "j/x", "j/y", "t/t", "b/1", "b/2", "b/3", "b/4", "b/s", "b/b", "b/j",
         "r/x", "r/y", "r/z", "r/q", "0/0", "0/1", "0/2", "1/0", "1/1", "1/2", "2/0", "2/1", "2/2"]
TYPES = "fffiiiiiiiiiifffffffffffff"


def bundle(sequence):
    """A bundle of the bridge's layout whose /l/p/x carries `sequence`."""
    out = b"#bundle\0" + struct.pack(">II", 0, 1)
    for c, hand in enumerate("lr"):
        for k, (item, t) in enumerate(zip(ITEMS, TYPES)):
            value = struct.pack(">f", float(sequence)) if (c, k) == (0, 0) else (
                struct.pack(">f", 0.5) if t == "f" else struct.pack(">i", 1))
            element = f"/{hand}/{item}".encode() + b"\0\0" + (b",f\0\0" if t == "f" else b",i\0\0") + value
            out += struct.pack(">I", len(element)) + element
    return out


# Where each shape carries /l/p/x: raw and float at 32, hands at 52, wekinator at 68.
SEQUENCE_AT = {"raw": 32, "float": 32, "hands": 52, "wekinator": 68}


class Sink:
    """A destination socket that records the kernel's receive time of
    every datagram, keyed by the sequence number it carries."""

    def __init__(self, port, shape="raw"):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self.s.bind(("127.0.0.1", port))
        self.s.settimeout(0.2)
        self.at = SEQUENCE_AT[shape]
        self.stamps = {}
        self.all = []
        self.count = 0
        self.running = True
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while self.running:
            try:
                data, anc, _, _ = self.s.recvmsg(65536, 64)
            except socket.timeout:
                continue
            self.count += 1
            sec, nsec = struct.unpack("qq", anc[0][2][:16])
            self.all.append(sec * 10**9 + nsec)
            if len(data) >= self.at + 4:
                self.stamps[int(struct.unpack(">f", data[self.at:self.at + 4])[0])] = sec * 10**9 + nsec

    def close(self):
        self.running = False
        self.t.join()
        self.s.close()


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1)))] if v else float("nan")


def send_stream(seconds, ports, sent_at):
    """Bundles every 4 ms (sleeping, then polling the clock) to each port in
    `ports`, recording the wall-clock time just before each send."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    start = time.monotonic_ns()
    n = int(seconds * 250)
    for i in range(1, n + 1):
        due = start + i * PERIOD_NS
        left = due - time.monotonic_ns()
        if left > 1_500_000:
            time.sleep((left - 1_000_000) / 1e9)
        while time.monotonic_ns() < due:
            pass
        data = bundle(i)
        for port in ports:
            sent_at.setdefault(port, {})[i] = time.clock_gettime_ns(time.CLOCK_REALTIME)
            s.sendto(data, ("127.0.0.1", port))
    return n


DERIVED = ["left.yaw", "left.pitch", "left.roll", "right.yaw", "right.pitch", "right.roll", "hands.distance",
           "left.relative.x", "left.relative.y", "left.relative.z", "right.relative.x", "right.relative.y",
           "right.relative.z"]


def full_map(folder, port):
    """A map of every value and every derived one, each smoothed."""
    path = os.path.join(folder, "full.toml")
    sources = [f"/{h}/{i}" for h in "lr" for i in ITEMS] + DERIVED
    with open(path, "w") as f:
        f.write(f'[[output]]\nto = "{port}"\n')
        for n, source in enumerate(sources):
            f.write(f'[[output.message]]\naddress = "/m/{n}"\nfrom = "{source}"\n'
                    'smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }\n')
    return path


class Drain:
    """A listener that reads and forgets, so a destination costs a real send."""

    def __init__(self, port):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", port))
        self.s.settimeout(0.2)
        self.running = True
        self.count = 0
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        while self.running:
            try:
                self.s.recv(65536)
                self.count += 1
            except socket.timeout:
                pass

    def close(self):
        self.running = False
        self.t.join()
        self.s.close()


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def cpu_seconds(pid):
    """Time on a CPU, all threads, to the nanosecond: a tick (10 ms) is a
    tenth of a relay's whole second of work over ten seconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended between the listing and the read
    return total / 1e9


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def latency(seconds, relay_cmd, shapes):
    """Added latency in us (p50, p99) per destination through `relay_cmd`."""
    sinks = {7301 + i: Sink(7301 + i, shape) for i, shape in enumerate(shapes)}
    direct = Sink(7300)
    relay = subprocess.Popen(relay_cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    sent = {}
    send_stream(seconds, [7300, 7022], sent)
    time.sleep(0.3)
    relay.terminate()
    relay.wait()
    for s in list(sinks.values()) + [direct]:
        s.close()
    base = statistics.median(direct.stamps[i] - t for i, t in sent[7300].items() if i in direct.stamps)
    out = {}
    for port, sink in sinks.items():
        d = [(sink.stamps[i] - t - base) / 1000 for i, t in sent[7022].items() if i in sink.stamps]
        out[port] = (percentile(d, 0.5), percentile(d, 0.99), len(d))
    return out


def map_figures(tap, trackosc, tap_cmd, shapes, work, lat_s, seconds):
    print(f"== a map of 65 smoothed rules, in turns with the same tap without it, 2 x {lat_s / 2:.0f} s each")
    drain = Drain(7399)
    mapped_cmd = tap_cmd + ["--map", full_map(work, 7399)]
    firsts = {"without": [], "with": []}
    for _ in range(2):
        for name, cmd in (("without", tap_cmd), ("with", mapped_cmd)):
            firsts[name].append(list(latency(lat_s / 2, cmd, shapes).values())[0][0])
    drain.close()
    print(f"first destination (raw) p50: without the map {', '.join(f'{v:.1f}' for v in firsts['without'])} us, "
          f"with it {', '.join(f'{v:.1f}' for v in firsts['with'])} us ({drain.count} map bundles received)")
    cpus = {"without": [], "with": []}
    for _ in range(2):
        for name, extra in (("without", []), ("with", ["--map", full_map(work, 7399)])):
            drain = Drain(7399)
            raw_sink = Drain(7398)
            t = subprocess.Popen([tap, "--to", "7398"] + extra, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            bridge = subprocess.Popen([trackosc])
            time.sleep(1)
            c0, w0 = cpu_ticks(t.pid), time.monotonic()
            time.sleep(max(seconds / 4, 5))
            cpus[name].append((cpu_ticks(t.pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - w0) * 100)
            bridge.terminate()
            bridge.wait()
            t.terminate()
            t.wait()
            drain.close()
            raw_sink.close()
    print(f"tap CPU with the real bridge, one raw destination: without the map "
          f"{', '.join(f'{v:.1f}' for v in cpus['without'])} %, with it {', '.join(f'{v:.1f}' for v in cpus['with'])} % "
          "of one core")


def main():
    p = argparse.ArgumentParser(description="trackosc-tap on loopback: latency, CPU, memory, loss")
    p.add_argument("bin")
    p.add_argument("--seconds", type=float, default=60)
    p.add_argument("--relay", help="a minimal relay to compare with (bench/minimal_relay.c, built)")
    p.add_argument("--map-only", action="store_true", help="only the latency and CPU figures of a map")
    args = p.parse_args()
    tap = os.path.join(args.bin, "trackosc-tap")
    replay = os.path.join(args.bin, "trackosc-replay")
    trackosc = os.path.join(args.bin, "trackosc")
    work = tempfile.mkdtemp()
    shapes = ["raw", "float", "hands", "wekinator"]
    lat_s = min(args.seconds, 30)

    print(f"== latency added, {lat_s:.0f} s, 4 destinations (p50 / p99 us)")
    tap_cmd = [tap] + [a for i, sh in enumerate(shapes) for a in ("--to", f"{7301 + i}/{sh}")]
    for name, cmd in (("trackosc-tap", tap_cmd),
                      ("minimal relay", [args.relay, "7301", "7302", "7303", "7304"] if args.relay else None)):
        if cmd is None or args.map_only:
            continue
        result = latency(lat_s, cmd, shapes if name == "trackosc-tap" else ["raw"] * 4)
        cells = ", ".join(f"{sh} {r[0]:.1f} / {r[1]:.1f}" for sh, r in zip(shapes, result.values()))
        allp = [r for r in result.values()]
        print(f"{name}: {cells}  (n={allp[0][2]})")

    map_figures(tap, trackosc, tap_cmd, shapes, work, lat_s, args.seconds)
    if args.map_only:
        return

    print(f"== CPU, memory and loss, {args.seconds:.0f} s: the real bridge, 8 destinations, recording")
    sinks = [Sink(7401 + i, shapes[i % 4]) for i in range(8)]
    record = os.path.join(work, "bench.pcap")
    t = subprocess.Popen([tap, "--record", record] + [a for i in range(8) for a in ("--to", f"{7401 + i}/{shapes[i % 4]}")],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    idle0 = cpu_ticks(t.pid)
    time.sleep(5)
    idle = cpu_ticks(t.pid) - idle0
    bridge = subprocess.Popen([trackosc])
    time.sleep(1)
    c0, w0 = cpu_ticks(t.pid), time.monotonic()
    time.sleep(args.seconds)
    busy = (cpu_ticks(t.pid) - c0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - w0) * 100
    bridge.terminate()
    bridge.wait()
    time.sleep(0.3)
    rss = peak_rss_kib(t.pid)
    t.send_signal(2)
    _, err = t.communicate()
    counts = [s.count for s in sinks]
    for s in sinks:
        s.close()
    received = int(err.split(" received")[0].split()[-1]) if " received" in err else -1
    print(f"idle (no stream, 5 s): {idle} clock ticks")
    print(f"forwarding to 8 destinations and recording: {busy:.1f} % of one core")
    print(f"peak resident set: {rss} KiB")
    print(f"received {received}; at the 8 destinations: {counts}; lost: {[received - c for c in counts]}")

    # The recording: packets against the grid, and the replay's cadence
    # against the bridge's own as recorded in the same run.
    stamps = read_stamps(record)
    grid = (stamps[-1] - stamps[0]) / PERIOD_NS + 1
    print(f"recorded: {len(stamps)} packets, the grid gives {grid:.1f} over {(stamps[-1] - stamps[0]) / 1e9:.1f} s")
    dev = lambda st: [abs(b - a - PERIOD_NS) / 1000 for a, b in zip(st, st[1:])]
    # The replay heard by a receiver that sleeps in the kernel, so that it
    # takes no processor time the replay could want.
    sink = Sink(7022)
    r = subprocess.Popen([replay, record], stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(r.pid, 0)
    r.returncode = os.waitstatus_to_exitcode(status)
    time.sleep(0.3)
    sink.close()
    replayed = sink.all
    span = (replayed[-1] - replayed[0]) / 1e9 if len(replayed) > 1 else float("nan")
    print(f"replay CPU: {(usage.ru_utime + usage.ru_stime) / span * 100:.1f} % of one core over {span:.1f} s")
    print(f"cadence p99: bridge (as recorded) {percentile(dev(stamps), 0.99):.1f} us, "
          f"replay {percentile(dev(replayed), 0.99):.1f} us ({len(replayed)} replayed)")


def read_stamps(path):
    data = open(path, "rb").read()
    at, stamps = 24, []
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[at:at + 16])
        stamps.append(sec * 10**9 + frac)
        at += 16 + incl
    return stamps


if __name__ == "__main__":
    main()
