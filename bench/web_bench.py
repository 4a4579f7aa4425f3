"""Measures trackosc-tap --web on loopback and prints the figures of the
README's web table:

  browser    latency from the send of a bundle (wall clock, here) to a
             Chromium page's onmessage (wall clock, there: performance.now(),
             which Chromium gives to 0.1 ms) through the tap's /raw feed, beside
             the same through a minimal Beast relay (bench/web_relay.cpp:
             UDP in, one WebSocket out, blocking writes), in the same run,
             each in turn with the page to itself; once in a page that only
             listens, once in the tap's page while it draws
  udp        what a UDP destination of the tap sees (kernel receive stamp
             minus send) with no browser, with 4 pages that take the feeds
             of the tap's page without drawing, and with 4 pages of the tap;
             beside it the minimal C relay (bench/minimal_relay.c) in the
             same moments, which shows what the load alone does to any relay
  cpu        the tap's CPU with the real trackosc: one page of the tap open,
             one page taking the same feeds without drawing, no --web
  rss        the tap's peak resident set with 32 WebSocket clients of the
             raw feed, one of which never reads

Run it in a private network namespace (scripts/bench.sh does): the ports
are fixed. Usage: web_bench.py BIN_DIR NODE_MODULES RELAY PROBE MINIMAL_RELAY [--seconds S]
"""
import argparse
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_bench import Sink, bundle, cpu_ticks, peak_rss_kib, percentile, send_stream  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PAGE = "http://127.0.0.1:7022/"
# Not one of the tap's files: its "not found", a page of the tap's own origin
# that runs nothing but what the bench puts in it.
BARE = "http://127.0.0.1:7022/bench"


def wait_tcp(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on TCP {port}")


def wait_listening(port, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/proc/net/tcp") as f:
            if any(line.split()[1].endswith(f":{port:04X}") and line.split()[3] == "0A" for line in list(f)[1:]):
                return
        time.sleep(0.05)
    raise SystemExit(f"nothing listens on TCP {port}")


class Clients:
    """bench/web_clients.js, until close()."""

    def __init__(self, modules, *args):
        self.p = subprocess.Popen(["node", os.path.join(HERE, "web_clients.js"), modules, *map(str, args)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.p.stdout.readline().strip()
        if line != "ready":
            raise SystemExit(f"web_clients.js: {line!r}")

    def close(self):
        out, _ = self.p.communicate(timeout=60)
        return json.loads(out.strip().splitlines()[-1])


RUNNING = []


def started(argv):
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    RUNNING.append(p)
    time.sleep(0.3)
    return p


def ended(p):
    if p.poll() is None:
        p.terminate()
    p.wait(timeout=10)


def us(values):
    return f"p50 {percentile(values, 0.5):.0f} us, p99 {percentile(values, 0.99):.0f} us"


def watched(modules, page, ws_url, port, seconds):
    """One page of `page` that also opens `ws_url`, while bundles go to UDP
    `port`, and to the tap, for `seconds`: each bundle's latency through
    `port` in us, and how many went. The tap's page draws what the tap
    gets, whichever of the two it measures."""
    clients = Clients(modules, "pages", 1, page, ws_url)
    time.sleep(1.0)
    sent = {}
    send_stream(seconds, [7022, 7401], sent)
    time.sleep(0.5)
    measured = clients.close()
    return [t_ms * 1e3 - sent[port][int(k)] / 1e3 for k, t_ms in measured[ws_url] if int(k) in sent[port]], len(sent[port])


def browser(bin_dir, modules, relay_path, seconds):
    """Twice: in a page that only listens (an error page of the tap's own
    origin: what the WebSocket path costs), and in the tap's page while it
    draws (what someone watching it gets). The tap and the relay each have
    the page to themselves, in turns (tap, relay, tap, relay, each half the
    time): one page's messages are handled one at a time, so with both in
    one page whichever frame came second waited for the other's."""
    raw, anchor = "ws://127.0.0.1:7022/raw", "ws://127.0.0.1:7402/"
    for where, page in (("a page that only listens", BARE), ("the tap's page, drawing", PAGE)):
        tap = started([os.path.join(bin_dir, "trackosc-tap"), "--web"])
        wait_tcp(7022)
        result, sent = {"tap": [], "relay": []}, {"tap": 0, "relay": 0}
        for _ in range(2):
            got, n = watched(modules, page, raw, 7022, seconds / 2)
            result["tap"] += got
            sent["tap"] += n
            # The relay takes one client, once: a connection to see whether
            # it is up would be that client.
            relay = started([relay_path, "7401", "7402"])
            wait_listening(7402)
            got, n = watched(modules, page, anchor, 7401, seconds / 2)
            ended(relay)
            result["relay"] += got
            sent["relay"] += n
        ended(tap)
        for name in ("tap", "relay"):
            print(f"browser latency in {where}, through the {name} ({len(result[name])} of {sent[name]}): "
                  f"{us(result[name])}")
        tap99, relay99 = percentile(result["tap"], 0.99), percentile(result["relay"], 0.99)
        print(f"browser latency in {where}, p99 tap against relay: {tap99 / relay99:.2f}x (target <= 1.25x); "
              f"tap p50 {percentile(result['tap'], 0.5) / 1000:.2f} ms (target <= 1 ms)")


def udp(bin_dir, modules, probe, minimal_relay, seconds):
    """No browser; 4 pages that take the tap's page's feeds (/json and
    /stats) but draw nothing: what the tap's web side does to its UDP
    destinations; 4 pages of the tap, drawing: the same plus what the
    browsers' drawing takes from the machine. In the same moments the same
    bundles go through the minimal C relay, which has no web side: what the
    load alone does to any relay. Sent and timed from C (bench/udp_probe.c),
    so that the clock is read next to each send."""
    tap = started([os.path.join(bin_dir, "trackosc-tap"), "--listen", "127.0.0.1:7030", "--web", "--to", "7501"])
    relay = started([minimal_relay, "7502"])
    wait_tcp(7022)
    template = os.path.join(tempfile.mkdtemp(), "bundle.bin")
    with open(template, "wb") as f:
        f.write(bundle(0))
    feeds = ["ws://127.0.0.1:7022/json", "ws://127.0.0.1:7022/stats"]
    runs = [("no browser", None), ("4 pages taking /json and /stats, not drawing", ("pages", 4, BARE, *feeds)),
            ("4 pages of the tap, drawing", ("pages", 4, PAGE))]
    figures = {}
    for name, clients_args in runs:
        clients = Clients(modules, *clients_args) if clients_args else None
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
        expected = int(seconds * 250)
        print(f"UDP destination, {name} ({len(got[0])} of {expected}): {us(got[0])}; "
              f"the minimal relay meanwhile ({len(got[1])} of {expected}): {us(got[1])}")
    ended(relay)
    ended(tap)
    none = figures["no browser"]
    for name, _ in runs[1:]:
        d = {k: (percentile(figures[name][k], 0.5) - percentile(none[k], 0.5),
                 percentile(figures[name][k], 0.99) - percentile(none[k], 0.99)) for k in (0, 1)}
        print(f"UDP destination, {name}, against no browser: p50 {d[0][0]:+.1f} us (target +5), "
              f"p99 {d[0][1]:+.1f} us (target +50); the minimal relay: p50 {d[1][0]:+.1f} us, p99 {d[1][1]:+.1f} us")


def cpu_share(pid, seconds):
    before, t0 = cpu_ticks(pid), time.monotonic()
    time.sleep(seconds)
    after, t1 = cpu_ticks(pid), time.monotonic()
    return (after - before) / os.sysconf("SC_CLK_TCK") / (t1 - t0) * 100


def cpu(bin_dir, modules, seconds):
    """The destination listens, as a user's program would: a send to a
    closed port costs the tap an ICMP error in return."""
    bridge = started([os.path.join(bin_dir, "trackosc")])
    sink = Sink(7601)
    tap = started([os.path.join(bin_dir, "trackosc-tap"), "--to", "7601"])
    plain = cpu_share(tap.pid, seconds)
    ended(tap)
    shares = []
    for clients_args in (("pages", 1, PAGE), ("pages", 1, BARE, "ws://127.0.0.1:7022/json", "ws://127.0.0.1:7022/stats")):
        tap = started([os.path.join(bin_dir, "trackosc-tap"), "--web", "--to", "7601"])
        wait_tcp(7022)
        clients = Clients(modules, *clients_args)
        time.sleep(1.0)
        shares.append(cpu_share(tap.pid, seconds))
        clients.close()
        ended(tap)
    sink.close()
    ended(bridge)
    print(f"tap CPU with the real trackosc, one listening destination and one browser: {shares[0]:.1f} % of a core "
          f"(target <= 8 %); a page taking the same feeds without drawing: {shares[1]:.1f} %; "
          f"without --web: {plain:.1f} %")


def rss(bin_dir, modules, seconds):
    tap = started([os.path.join(bin_dir, "trackosc-tap"), "--web"])
    bridge = started([os.path.join(bin_dir, "trackosc")])
    wait_tcp(7022)
    stalled = socket.create_connection(("127.0.0.1", 7022))
    stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stalled.sendall(b"GET /raw HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    clients = Clients(modules, "sockets", 31, "ws://127.0.0.1:7022/raw")
    time.sleep(seconds)
    peak = peak_rss_kib(tap.pid)
    clients.close()
    stalled.close()
    ended(bridge)
    ended(tap)
    print(f"tap peak resident set, 32 WebSocket clients of /raw, one not reading, {seconds:.0f} s: "
          f"{peak} KiB (target <= 16384 KiB)")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("bin")
    ap.add_argument("modules")
    ap.add_argument("relay")
    ap.add_argument("probe", help="bench/udp_probe.c, built")
    ap.add_argument("minimal_relay", help="bench/minimal_relay.c, built")
    ap.add_argument("--seconds", type=float, default=20)
    a = ap.parse_args()
    a.modules = os.path.abspath(a.modules)
    with open("/proc/loadavg") as f:
        print(f"load average at the start: {' '.join(f.read().split()[:3])} on {os.cpu_count()} cores")
    browser(a.bin, a.modules, a.relay, a.seconds)
    udp(a.bin, a.modules, a.probe, a.minimal_relay, a.seconds)
    cpu(a.bin, a.modules, a.seconds)
    rss(a.bin, a.modules, a.seconds)
    with open("/proc/loadavg") as f:
        print(f"load average at the end: {' '.join(f.read().split()[:3])}")


if __name__ == "__main__":
    try:
        main()
    finally:
        for p in RUNNING:
            ended(p)
