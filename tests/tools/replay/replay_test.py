"""trackosc-replay on captures written here byte by byte from the pcap
format (independently of the companions' writer), heard by a socket that
takes the kernel's receive time of each datagram; and a real `tcpdump -i any`
capture of the bridge. Run inside a private network namespace
(tests/support/hermetic.sh): ports are fixed and nothing else is there.

Usage: replay_test.py BIN_DIR CASE   (CASE: timing, speed, loop, port, stop,
                                      arguments, any_capture)
"""
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import BOUND_MS, MS, REPLAY, TRACKOSC, Process, check, largest_drift_ms

T0 = 1_700_000_000 * 10**9  # 2023-11-14, any start does


def ones_complement_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f">{len(data) // 2}H", data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def write_capture(path, packets, nano=True):
    """A pcap file, little-endian, link type RAW (101): each (time ns,
    destination port, payload) as an IPv4 packet from 127.0.0.1:50000 to
    127.0.0.1:port with a correct header checksum."""
    out = [struct.pack("<IHHiIII", 0xA1B23C4D if nano else 0xA1B2C3D4, 2, 4, 0, 0, 65535, 101)]
    for i, (t, port, payload) in enumerate(packets):
        header = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(payload), i & 0xFFFF, 0x4000, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
        header = header[:10] + struct.pack(">H", ~ones_complement_sum(header) & 0xFFFF) + header[12:]
        frame = header + struct.pack(">HHHH", 50000, port, 8 + len(payload), 0) + payload
        seconds, fraction = divmod(t, 10**9)
        out.append(struct.pack("<IIII", seconds, fraction if nano else fraction // 1000, len(frame), len(frame)))
        out.append(frame)
    with open(path, "wb") as f:
        f.write(b"".join(out))


class Receiver:
    """Every datagram to 127.0.0.1:port with the kernel's receive time."""

    def __init__(self, port):
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.s.setsockopt(socket.SOL_SOCKET, getattr(socket, "SO_TIMESTAMPNS", 35), 1)
        self.s.bind(("127.0.0.1", port))
        self.s.settimeout(0.05)
        self.got = []
        self.running = True
        self.t = threading.Thread(target=self._run, daemon=True)
        self.t.start()

    def _run(self):
        while self.running:
            try:
                data, anc, _, _ = self.s.recvmsg(65536, 64)
            except socket.timeout:
                continue
            sec, nsec = struct.unpack("qq", anc[0][2][:16])
            self.got.append((sec * 10**9 + nsec, data))

    def wait_for(self, count, seconds):
        end = time.monotonic() + seconds
        while len(self.got) < count and time.monotonic() < end:
            time.sleep(0.01)

    def close(self):
        self.running = False
        self.t.join()
        self.s.close()
        return self.got


def payload(i, port=7022):
    return b"packet %6d to %5d" % (i, port) + bytes(20)


def replay_and_receive(path, args, count, seconds=30):
    rx = Receiver(7022)
    r = subprocess.run([REPLAY, path] + args, capture_output=True, text=True, timeout=seconds)
    rx.wait_for(count, 2)
    got = rx.close()
    check(r.returncode == 0, f"replay {args}: exit {r.returncode}: {r.stderr.strip()}")
    check("\x1b" not in r.stderr, "no terminal sequences on a stderr that is no terminal")
    return got


def case_timing():
    # The stream's 4 ms with a catch-up burst (three packets at once) and a
    # 300 ms pause: the replay keeps each packet's own moment.
    work = tempfile.mkdtemp()
    path = os.path.join(work, "timing.pcap")
    times, t = [], T0
    for i in range(2500):
        t += 0 if i in (300, 301) else 300 * MS if i == 600 else 4 * MS
        times.append(t)
    write_capture(path, [(t, 7022, payload(i)) for i, t in enumerate(times)])
    got = replay_and_receive(path, [], len(times))
    check([d for _, d in got] == [payload(i) for i in range(len(times))], f"all {len(times)} payloads, in order")
    if len(got) == len(times):
        drift = largest_drift_ms(times, [r for r, _ in got])
        print(f"largest drift from the capture's timeline: {drift:.3f} ms")
        check(drift < BOUND_MS, f"replay strays {drift:.3f} ms from the capture's timeline")


def case_speed():
    # Each speed against the capture's timeline scaled by it; microsecond
    # and nanosecond files alike.
    work = tempfile.mkdtemp()
    for speed, count, nano in ((0.5, 150, True), (4.0, 600, False)):
        path = os.path.join(work, f"speed-{speed}.pcap")
        times = [T0 + i * 4 * MS for i in range(count)]
        write_capture(path, [(t, 7022, payload(i)) for i, t in enumerate(times)], nano=nano)
        got = replay_and_receive(path, ["--speed", str(speed)], count)
        check(len(got) == count, f"--speed {speed}: {len(got)} of {count} sent")
        if len(got) == count:
            drift = largest_drift_ms([(t - T0) / speed for t in times], [r for r, _ in got])
            check(drift < BOUND_MS, f"--speed {speed}: {drift:.3f} ms from the scaled timeline")


def case_loop():
    # --loop: pass k+1 begins one period (the capture's median, 4 ms) after
    # pass k's last packet. A capture of one packet, or of packets that all
    # carry the same time, has no period of its own: 4 ms then.
    work = tempfile.mkdtemp()
    cases = [("25 packets 4 ms apart", [T0 + i * 4 * MS for i in range(25)], 100 * MS),
             ("one packet", [T0], 4 * MS),
             ("five packets at one moment", [T0] * 5, 4 * MS)]
    for name, times, pass_ns in cases:
        path = os.path.join(work, "loop.pcap")
        write_capture(path, [(t, 7022, payload(i)) for i, t in enumerate(times)])
        passes = 30
        rx = Receiver(7022)
        replay = Process([REPLAY, path, "--loop"])
        rx.wait_for(passes * len(times), 10)
        rc, err = replay.stop(signal.SIGINT)
        got = rx.close()
        check(rc == 0, f"{name}: --loop ended by SIGINT exits 0, got {rc}: {err.strip()}")
        # A tight loop would have sent thousands by the time 30 passes are
        # due; a loop on time has sent 30 passes and a few more.
        due = [k * pass_ns + (t - times[0]) for k in range(passes) for t in times]
        check(passes * len(times) <= len(got) < (passes + 40) * len(times),
              f"{name}: {len(got)} sent while {passes} passes were due")
        if len(got) >= len(due):
            drift = largest_drift_ms(due, [r for r, _ in got[:len(due)]])
            check(drift < BOUND_MS, f"{name}: the passes stray {drift:.3f} ms from one period apart")
            check([d for _, d in got[:len(due)]] == [payload(i) for _ in range(passes) for i in range(len(times))],
                  f"{name}: every pass sends the capture in order")


def case_port():
    # A capture of two streams: --port takes the packets to that port
    # only, --to sends them elsewhere.
    work = tempfile.mkdtemp()
    path = os.path.join(work, "two.pcap")
    packets = [(T0 + i * 4 * MS, 7022 if i % 3 else 9000, payload(i, 7022 if i % 3 else 9000)) for i in range(60)]
    write_capture(path, packets)
    for args, port, want in (([], 7022, 7022), (["--port", "9000", "--to", "7050"], 7050, 9000),
                             (["--port", "9000", "--to", "127.0.0.1:7022"], 7022, 9000)):
        rx = Receiver(port)
        r = subprocess.run([REPLAY, path] + args, capture_output=True, text=True, timeout=30)
        rx.wait_for(sum(1 for p in packets if p[1] == want), 1)
        got = [d for _, d in rx.close()]
        check(r.returncode == 0, f"{args}: exit {r.returncode}: {r.stderr.strip()}")
        check(got == [p[2] for p in packets if p[1] == want], f"{args}: exactly the packets to {want}, in order")
    r = subprocess.run([REPLAY, path, "--port", "9999"], capture_output=True, text=True, timeout=30)
    check(r.returncode == 1 and "no UDP packets to port 9999" in r.stderr and len(r.stderr.splitlines()) == 2,
          f"--port with nothing captured to it: exit 1 and why: {r.stderr!r}")


def ended_after(replay, sig):
    """Seconds from `sig` until the replay's summary line, the exit status
    and its stderr. Timed to the line, not to the exit: a sanitizer build
    spends a while on its own checks after main returns."""
    start = time.monotonic()
    replay.p.send_signal(sig)
    ready, _, _ = select.select([replay.p.stderr], [], [], 5)
    line = replay.p.stderr.readline() if ready else b""
    took = time.monotonic() - start
    rc, err = replay.stop()
    return took, rc, line.decode(errors="replace") + err


def case_stop():
    # Ctrl-C ends the replay within 100 ms wherever it waits: in an hour's
    # pause, in one of 136 years at the slowest speed, in a tight burst.
    # The bound is the promise itself; the machine's stalls (a few ms) fit
    # in it many times over, and a replay that checks for the stop only
    # when a packet is due waits out the pause.
    work = tempfile.mkdtemp()
    last = (2**32 - 1) * 10**9 + 999_999_999
    cases = [("an hour's pause", [T0, T0 + 3600 * 10**9], []),
             ("the longest pause a capture holds, at the slowest speed", [0, last], ["--speed", "0.001"]),
             ("a slow stream at the slowest speed", [T0 + i * 4 * MS for i in range(3)], ["--speed", "0.001"]),
             ("a loop of one packet at the fastest speed", [T0], ["--loop", "--speed", "1000"])]
    for name, times, args in cases:
        path = os.path.join(work, "stop.pcap")
        write_capture(path, [(t, 7022, payload(i)) for i, t in enumerate(times)])
        rx = Receiver(7022)
        replay = Process([REPLAY, path] + args)
        rx.wait_for(1, 5)
        time.sleep(0.2)
        took, rc, err = ended_after(replay, signal.SIGINT)
        rx.close()
        check(rc == 0 and took < 0.1, f"{name}: SIGINT ended it in {took * 1000:.0f} ms, exit {rc}: {err.strip()}")
        check(len(err.strip().splitlines()) == 1 and "sent" in err, f"{name}: one summary line: {err!r}")
    # SIGTERM the same.
    write_capture(path, [(T0, 7022, b"x"), (T0 + 3600 * 10**9, 7022, b"y")])
    replay = Process([REPLAY, path])
    time.sleep(0.3)
    took, rc, err = ended_after(replay, signal.SIGTERM)
    check(rc == 0 and took < 0.1, f"SIGTERM in a pause: ended in {took * 1000:.0f} ms, exit {rc}: {err.strip()}")


def case_arguments():
    work = tempfile.mkdtemp()
    path = os.path.join(work, "short.pcap")
    write_capture(path, [(T0 + i * 4 * MS, 7022, payload(i)) for i in range(5)])
    for speed in ("0", "0.0009", "1000.1", "-1", "nan", "inf", "-inf", "fast", "1e400"):
        r = subprocess.run([REPLAY, path, "--speed", speed], capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1 and "--speed" in r.stderr,
              f"--speed {speed}: exit 2, one line: {r.returncode} {r.stderr!r}")
    for speed in ("0.001", "1000"):
        # 0.001 at a capture of one packet: sent at once, nothing to wait for.
        one = os.path.join(work, "one.pcap")
        write_capture(one, [(T0, 7022, b"one")])
        r = subprocess.run([REPLAY, one, "--speed", speed], capture_output=True, text=True, timeout=10)
        check(r.returncode == 0, f"--speed {speed} is taken: exit {r.returncode} {r.stderr!r}")
    for args in (["--port", "0"], ["--port", "65536"], ["--to", "7022:x"], ["--to", ""]):
        r = subprocess.run([REPLAY, path] + args, capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1, f"{args}: exit 2, one line: {r.stderr!r}")
    # Times that go backwards: sent at once, in file order; the one after
    # them keeps its moment from the first.
    odd = os.path.join(work, "odd.pcap")
    write_capture(odd, [(T0, 7022, b"a"), (0, 7022, b"b"), (5, 7022, b"c"), (T0 + 400 * MS, 7022, b"d")])
    got = replay_and_receive(odd, [], 4)
    check([d for _, d in got] == [b"a", b"b", b"c", b"d"], f"backward times sent at once, in order: {got}")
    if len(got) == 4:
        check(got[2][0] - got[0][0] < BOUND_MS * MS and abs(got[3][0] - got[0][0] - 400 * MS) < BOUND_MS * MS,
              f"the backward ones at once, the next on its moment: {[(r - got[0][0]) / MS for r, _ in got]} ms")


def cooked_payloads(path):
    """The link type and the UDP payloads of a little-endian capture with
    Linux cooked v1 (16-byte) or v2 (20-byte) headers, read here."""
    data = open(path, "rb").read()
    link, = struct.unpack("<I", data[20:24])
    skip = {113: 16, 276: 20}.get(link, 0)
    at, out = 24, []
    while at + 16 <= len(data):
        incl, = struct.unpack("<I", data[at + 8:at + 12])
        ip = data[at + 16 + skip:at + 16 + incl]
        at += 16 + incl
        udp = ip[(ip[0] & 15) * 4:]
        out.append(udp[8:struct.unpack(">H", udp[4:6])[0]])
    return link, out


def case_any_capture():
    # What the README promises: a capture of `tcpdump -i any` (Linux cooked
    # headers) replays byte for byte.
    work = tempfile.mkdtemp()
    cap = os.path.join(work, "any.pcap")
    dump = Process(["tcpdump", "-i", "any", "-w", cap, "-U", "udp dst port 7022"])
    time.sleep(1.0)
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 7022))  # so that no send is refused
    bridge = Process([TRACKOSC])
    time.sleep(1.5)
    bridge.stop()
    time.sleep(0.3)
    dump.stop(signal.SIGINT)
    sink.close()
    link, expected = cooked_payloads(cap)
    check(link in (113, 276), f"tcpdump -i any writes Linux cooked headers (link type {link})")
    check(len(expected) > 250, f"tcpdump -i any captured {len(expected)} packets")
    got = replay_and_receive(cap, [], len(expected))
    check([d for _, d in got] == expected, f"{len(got)} of {len(expected)} replayed byte for byte, in order")


if __name__ == "__main__":
    run_cases(globals(), "replay_test.py")
