"""What the companions' test scripts share: the programs under test, the
stream's addresses and types, the processes they start and end by pid, the
listeners they count with, the checks and their failures, and pcap files
read independently of the tools. A script puts this folder on sys.path and
imports from here."""
import math
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import threading
import time

import liblo


BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
TRACKOSC = os.path.join(BIN, "trackosc")
TAP = os.path.join(BIN, "trackosc-tap")
REPLAY = os.path.join(BIN, "trackosc-replay")

# One controller's rows in bundle order: address item and OSC type.
ITEMS = ["p/x", "p/y", "p/z", "j/x", "j/y", "t/t", "b/1", "b/2", "b/3", "b/4", "b/s", "b/b", "b/j",
         "r/x", "r/y", "r/z", "r/q", "0/0", "0/1", "0/2", "1/0", "1/1", "1/2", "2/0", "2/1", "2/2"]
TYPES = "fffiiiiiiiiiifffffffffffff"
ADDRESSES = [f"/{h}/{i}" for h in "lr" for i in ITEMS]

failures = []

MS = 1_000_000


def largest_drift_ms(expected_ns, received_ns):
    """The largest |(t_i - t_0) - (r_i - r_0)|: how far the replay strays
    from the timeline of the capture (or recording), whatever its start-up delay."""
    return max(abs((t - expected_ns[0]) - (r - received_ns[0])) for t, r in zip(expected_ns, received_ns)) / MS


# The bound for every replayed timeline (in tap_test.py and replay_test.py). A
# replay on time strays by its wake-up lateness plus the sender's
# scheduling: tens of microseconds. On this 2-core virtual machine shared
# with builds, a woken process now and then waits for a core for up to
# about 30 ms (seen once in a few runs; the bridge's loaded maximum is
# 5 ms); such a packet is late alone, the next ones are on time again. The
# faults it separates are larger: a replay that drifts 50 us a packet is
# 125 ms off after the 2500 packets of the replay's timing case; one that
# ignores --speed hundreds of ms; a loop without the period between passes
# 4 ms a pass, 120 ms after the 30 passes the loop case looks at.
BOUND_MS = 40


def check(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}", file=sys.stderr)
    return condition


# The tap's closing line about its own hold (feature/hold.hpp), quantiles in ms.
_QUANTILES = re.compile(r"p50 ((?:> )?[\d.]+) ms, p99 ((?:> )?[\d.]+) ms, max ([\d.]+) ms")
_MACHINE = re.compile(r"waiting ([\d.]+) ms on the run queue, (\d+) times put aside; it slept (\d+) times")


def _ms(text):
    return math.inf if text.startswith(">") else float(text)


def tap_hold(err):
    """What the tap said of its own hold at the end: {"hold": (p50, p99, max),
    "own": (...) or None, "run_queue_ms", "put_aside", "slept"} (the last
    three None where the system does not say); None when it held nothing."""
    line = next((l for l in err.splitlines() if "forwarding: held " in l), None)
    if line is None or "held nothing" in line:
        return None
    quantiles = [tuple(_ms(v) for v in q) for q in _QUANTILES.findall(line)]
    machine = _MACHINE.search(line)
    return {"line": line.split("forwarding: ", 1)[1], "hold": quantiles[0],
            "own": quantiles[1] if len(quantiles) > 1 else None,
            "run_queue_ms": float(machine.group(1)) if machine else None,
            "put_aside": int(machine.group(2)) if machine else None,
            "slept": int(machine.group(3)) if machine else None}


# What the tap's own share of a hold may reach: its work on a datagram is
# tens of microseconds, a catch-up burst of 64 a few milliseconds. A wait for
# another thread, a lock, a full queue, a disk or a blocking call costs
# hundreds of milliseconds or more. The machine's share (the time it kept
# the forwarding thread ready but not running) is reported, not judged: a
# busy machine is not the tap's fault.
OWN_HOLD_MS = 50


def sleeps_allowed(datagrams):
    """Sleeps outside the receive wait that a loaded machine explains: the
    kernel puts the thread to sleep on a page of its own code that is not
    yet in memory (a sanitized build's, most of all), a few times in a run.
    A wait on a lock, a queue or a call sleeps on every datagram it meets."""
    return max(3, datagrams // 500)


def check_tap_hold(err, what):
    """The tap's own hold, less the machine's share, within OWN_HOLD_MS, and
    the forwarding thread's sleeps outside its wait for datagrams no more
    than sleeps_allowed; where
    the system does not give the machine's share, the whole hold is judged."""
    h = tap_hold(err)
    if not check(h is not None, f"{what}: the tap says how long it held the datagrams: {err.strip()[-300:]!r}"):
        return
    print(f"{what}: {h['line']}")
    if h["own"] is None:
        check(h["hold"][2] < OWN_HOLD_MS, f"{what}: the tap held a datagram {h['hold'][2]} ms")
        return
    check(h["own"][2] < OWN_HOLD_MS, f"{what}: the tap itself held a datagram {h['own'][2]} ms, beyond what the "
                                     f"machine kept it waiting: {h['line']}")
    held = int(re.search(r"\((\d+) datagrams?\)", h["line"]).group(1))
    check(h["slept"] <= sleeps_allowed(held),
          f"{what}: the forwarding thread slept {h['slept']} times outside its wait for {held} datagrams")


class Process:
    """A program started for a test and ended by its process id."""

    def __init__(self, argv, **kw):
        self.p = subprocess.Popen(argv, stdout=kw.pop("stdout", subprocess.DEVNULL),
                                  stderr=kw.pop("stderr", subprocess.PIPE), **kw)

    def stop(self, sig=signal.SIGTERM):
        if self.p.poll() is None:
            self.p.send_signal(sig)
        try:
            out, err = self.p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            out, err = self.p.communicate()
        return self.p.returncode, (err or b"").decode(errors="replace")


class Listener:
    """A liblo server that keeps every message with its arrival time."""

    def __init__(self, port):
        self.messages = []
        self.server = liblo.Server(port, liblo.UDP)
        # 52 callbacks in Python a bundle: on a loaded machine this thread
        # falls seconds behind, and the kernel's buffer must hold them.
        with socket.fromfd(self.server.fileno(), socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        self.server.add_method(None, None, self._on)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _on(self, path, args, types, src):
        self.messages.append((time.monotonic(), path, types, args))

    def values(self, path):
        """The first argument of every message to `path`, in order."""
        return [args[0] for _, p, _, args in list(self.messages) if p == path]

    def _run(self):
        while not self.stopping:
            self.server.recv(20)

    def close(self):
        self.stopping = True
        self.thread.join()
        # What was sent before the close is heard, however far behind.
        while self.server.recv(0):
            pass
        self.server.free()


def bundles_of(messages, size):
    """Consecutive groups of `size` messages whose first is /l/p/x (or any)."""
    return [messages[i:i + size] for i in range(0, len(messages) - size + 1, size)]


# A system bus of a test's own (dbus-daemon --config-file), open to every
# user: the daemons a test starts on it (avahi, rtkit) find it at `path`.
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={path}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
"""

def wait_for_port_user(port, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        with open("/proc/net/udp") as f:
            if any(int(row.split()[1].split(":")[1], 16) == port for row in f.readlines()[1:]):
                return True
        time.sleep(0.02)
    return False


def read_pcap_payloads(path):
    """(time ns, destination port, payload) of each record of a pcap file
    whose link type is RAW or Ethernet, read here independently of the tools."""
    data = open(path, "rb").read()
    magic, = struct.unpack("<I", data[:4])
    nano = magic == 0xA1B23C4D
    link, = struct.unpack("<I", data[20:24])
    at, out = 24, []
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[at:at + 16])
        frame = data[at + 16:at + 16 + incl]
        at += 16 + incl
        if link == 1:
            frame = frame[14:]
        elif link == 113:
            frame = frame[16:]
        ihl = (frame[0] & 15) * 4
        udp = frame[ihl:]
        out.append((sec * 10**9 + (frac if nano else frac * 1000), struct.unpack(">H", udp[2:4])[0], udp[8:]))
    return out


def receive_all(port, first_timeout, idle):
    """Every datagram to 127.0.0.1:port until `idle` seconds pass without one."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
    s.bind(("127.0.0.1", port))
    got = []
    s.settimeout(first_timeout)
    ready = threading.Event()
    result = {}

    def run():
        ready.set()
        while True:
            try:
                data, anc, _, _ = s.recvmsg(65536, 64)
            except socket.timeout:
                break
            sec, nsec = struct.unpack("qq", anc[0][2][:16])
            got.append((sec * 10**9 + nsec, data))
            s.settimeout(idle)
        result["got"] = got
        s.close()
    t = threading.Thread(target=run, daemon=True)
    t.start()
    ready.wait()
    return t, result


SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)


def kernel_stamp(ancillary):
    """The kernel's receive stamp in seconds (SO_TIMESTAMPNS), or None."""
    for level, kind, payload in ancillary:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(payload) >= 16:
            sec, nsec = struct.unpack("qq", payload[:16])
            return sec + nsec / 1e9
    return None


class Reading:
    """A datagram socket read on a thread of its own until it is closed:
    each datagram goes to `take(data, ancillary)`. With `stamps`, the
    ancillary data holds the kernel's stamp of it (kernel_stamp), which a
    loaded machine does not delay as it delays this thread."""

    def __init__(self, sock, stamps=False):
        self.sock = sock
        if stamps:
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
        self._space = socket.CMSG_SPACE(16) if stamps else 0
        sock.settimeout(0.05)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                data, ancillary, _, _ = self.sock.recvmsg(65536, self._space)
            except socket.timeout:
                continue
            self.take(data, ancillary)

    def take(self, data, ancillary):
        raise NotImplementedError

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class Counter(Reading):
    """A plain UDP socket that keeps the arrival time of every datagram, on
    the time.monotonic() scale: the kernel's stamp where it gives one, so
    that this thread's turn on a loaded machine moves none of them."""

    def __init__(self, port):
        self.times = []
        # The stamps are wall-clock time; what they are on the monotonic clock.
        self._monotonic_less_wall = time.monotonic() - time.time()
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
        sock.bind(("127.0.0.1", port))
        super().__init__(sock, stamps=True)

    def take(self, data, ancillary):
        stamp = kernel_stamp(ancillary)
        self.times.append(time.monotonic() if stamp is None else stamp + self._monotonic_less_wall)

    def between(self, a, b):
        return sum(1 for t in self.times if a <= t < b)


def replay_and_compare(path, expected, what):
    """Replays `path` into port 7022 and checks that the datagrams heard are
    `expected`, byte for byte and in order; their receive stamps."""
    t, result = receive_all(7022, 10, 1.0)
    rc = subprocess.run([REPLAY, path], capture_output=True, timeout=60).returncode
    t.join()
    got = result["got"]
    check(rc == 0, f"{what}: replay exit {rc}")
    check(len(got) == len(expected), f"{what}: {len(got)} datagrams replayed, {len(expected)} recorded")
    check([d for _, d in got] == expected, f"{what}: payloads byte-identical and in order")
    return [s for s, _ in got]
