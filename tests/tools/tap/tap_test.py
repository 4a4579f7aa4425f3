"""trackosc-tap and trackosc-replay against the real trackosc, with liblo
servers (not our code) as the listeners. Run inside a private network
namespace (tests/support/hermetic.sh): ports are fixed and nothing else is there.

Usage: tap_test.py BIN_DIR CASE     (CASE: shapes, rates, faults, flood,
                                     foreign, record, capture,
                                     second_computer, watch,
                                     watch_destinations, two_senders, cli)
"""
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import (ADDRESSES, BOUND_MS, REPLAY, TAP, TRACKOSC, TYPES, Listener, Process,  # noqa: E402
                     bundles_of, check, check_tap_hold, largest_drift_ms, read_pcap_payloads, receive_all, replay_and_compare,
                     wait_for_port_user)

HERE = os.path.dirname(os.path.abspath(__file__))


def f32(value):
    return struct.unpack(">f", struct.pack(">f", value))[0]


def case_shapes():
    ports = {"raw": 7101, "float": 7102, "hands": 7103, "wekinator": 7104}
    listeners = {name: Listener(port) for name, port in ports.items()}
    tap = Process([TAP] + [a for n, p in ports.items() for a in ("--to", f"{p}/{n}")])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(1.5)
    bridge.stop()
    time.sleep(0.1)
    rc, err = tap.stop(signal.SIGINT)
    for l in listeners.values():
        l.close()
    check(rc == 0, f"tap ended by SIGINT exits 0, got {rc}: {err}")
    raw = [m for m in listeners["raw"].messages]
    raw_bundles = bundles_of(raw, 52)
    check(len(raw_bundles) > 300, f"raw: {len(raw_bundles)} bundles in 1.5 s")
    for b in raw_bundles:
        if not check([m[1] for m in b] == ADDRESSES and "".join(m[2] for m in b) == TYPES * 2,
                     "raw: addresses and types as the bridge sends them"):
            break
    # Each raw bundle, keyed by its left x position, to compare the shapes with.
    by_key = {b[0][3][0]: [m[3][0] for m in b] for b in raw_bundles}

    floats = bundles_of(listeners["float"].messages, 52)
    check(abs(len(floats) - len(raw_bundles)) <= 2, f"float: {len(floats)} bundles, raw {len(raw_bundles)}")
    matched = 0
    for b in floats:
        if not check([m[1] for m in b] == ADDRESSES and all(m[2] == "f" for m in b), "float: all 52 as f"):
            break
        want = by_key.get(b[0][3][0])
        if want is not None:
            matched += 1
            check([m[3][0] for m in b] == [float(v) for v in want], "float: values equal the raw bundle's")
    check(matched > 300, f"float: {matched} bundles matched a raw one")

    hands = listeners["hands"].messages
    check(len(hands) > 600 and len(hands) % 2 == 0, f"hands: {len(hands)} messages")
    matched = 0
    for left, right in zip(hands[0::2], hands[1::2]):
        ok = left[1] == "/l" and right[1] == "/r" and left[2] == "f" * 26 and right[2] == "f" * 26
        if not check(ok, "hands: /l then /r, 26 floats each"):
            break
        want = by_key.get(left[3][0])
        if want is not None:
            matched += 1
            check(list(left[3]) + list(right[3]) == [float(v) for v in want], "hands: the raw bundle's values")
    check(matched > 300, f"hands: {matched} matched")

    wek = listeners["wekinator"].messages
    check(len(wek) > 300, f"wekinator: {len(wek)} messages")
    for m in wek:
        want = by_key.get(m[3][0])
        ok = m[1] == "/wek/inputs" and m[2] == "f" * 52 and (want is None or list(m[3]) == [float(v) for v in want])
        if not check(ok, "wekinator: /wek/inputs with the 52 values as f"):
            break


def case_rates():
    a, b, c = Listener(7111), Listener(7112), Listener(7113)
    tap = Process([TAP, "--to", "7111/hands@60", "--to", "7112@25", "--to", "7113/wekinator"])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(0.5)
    start = time.monotonic()
    time.sleep(3.0)
    end = time.monotonic()
    bridge.stop()
    tap.stop()
    for l in (a, b, c):
        l.close()

    def per_second(l, size):
        n = sum(1 for m in l.messages if start <= m[0] < end) / size
        return n / (end - start)
    check(abs(per_second(a, 2) - 60) <= 1, f"@60: {per_second(a, 2):.1f} a second")
    check(abs(per_second(b, 52) - 25) <= 1, f"@25: {per_second(b, 52):.1f} a second")
    check(abs(per_second(c, 1) - 250) <= 6, f"uncapped: {per_second(c, 1):.1f} a second")


def case_faults():
    live = Listener(7121)
    # 7122 starts later and restarts. 192.0.2.1 (TEST-NET-1) has no route in
    # a private namespace, so nothing is ever sent there; on a host's own
    # network it would be, so it is left out there.
    private = os.environ.get("TRACKOSC_NETNS") == "private"
    unreachable = ["--to", "192.0.2.1:7123"] if private else []
    tap = Process([TAP, "--to", "7121", "--to", "7122/float"] + unreachable)
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(1.0)
    late = Listener(7122)
    time.sleep(1.0)
    late.close()
    time.sleep(0.5)
    again = Listener(7122)
    time.sleep(1.0)
    t_end = time.monotonic()
    bridge.stop()
    rc, err = tap.stop()
    live.close()
    again.close()
    check(rc == 0, f"tap exit {rc}: {err}")
    check(not private or "192.0.2.1:7123" in err, "the unreachable destination is reported on stderr")
    n = len(bundles_of(live.messages, 52))
    check(abs(n - 250 * 3.5) < 40, f"live destination beside absent and unreachable ones: {n} bundles in 3.5 s")
    # Absent and unreachable destinations must not hold the live one up. The
    # gaps a listener sees add the machine's share to the tap's, so the tap's
    # own hold is what is judged; the longest gap is shown beside it.
    times = [m[0] for m in live.messages[::52]]
    gaps = [b - a for a, b in zip(times, times[1:])]
    print(f"live destination: longest gap {max(gaps) * 1000:.0f} ms")
    check_tap_hold(err, "beside absent and unreachable destinations")
    first = len(bundles_of(late.messages, 52))
    second = len(bundles_of(again.messages, 52))
    check(first > 200, f"destination started later receives: {first} bundles in 1 s")
    check(second > 200, f"destination that restarted receives again: {second} bundles in 1 s")


def case_flood():
    # The raw destination is a plain socket: liblo would drop the junk.
    raw, shaped = receive_all(7131, 10, 0.5), Listener(7132)
    tap = Process([TAP, "--to", "7131", "--to", "7132/wekinator"])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(0.5)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    junk = [b"", b"#bundle\0", b"#bundle\0" + b"\xff" * 1048, b"/l/p/x\0\0,f\0\0", b"\0" * 1056,
            b"#bundle\0\0\0\0\0\0\0\0\1" + b"\0\0\0\x10/l/p/x\0\0,i\0\0\0\0\0\1" * 52,
            b"#bundle\0\0\0\0\0\0\0\0\1\x7f\xff\xff\xff", os.urandom(1056), os.urandom(8000)]
    for i in range(1000):
        s.sendto(junk[i % len(junk)], ("127.0.0.1", 7022))
    time.sleep(1.0)
    check(tap.p.poll() is None, "the tap is still running after the flood")
    before = len(shaped.messages)
    time.sleep(1.0)
    after = len(shaped.messages)
    bridge.stop()
    rc, err = tap.stop()
    raw[0].join()
    shaped.close()
    check(rc == 0, f"tap exit {rc}")
    # Byte for byte and in order, the empty datagram too.
    sent = [junk[i % len(junk)] for i in range(1000)]
    got = [d for _, d in raw[1]["got"] if d in junk]
    check(got == sent, f"the raw destination receives the junk unchanged ({len(got)} of {len(sent)}): {err.strip()}")
    check("1000 malformed" in err, f"the tap counts the 1000 malformed datagrams: {err.strip()}")
    check(abs(after - before - 250) < 15, f"real bundles keep flowing to the shaped destination: {after - before} a second")


def stream_bundle(addresses, value):
    """A bundle of the bridge's layout, written here from the wire format:
    52 elements of 16 bytes, each address (six characters), ",f" or ",i",
    one argument; `value` in every row."""
    out = b"#bundle\0" + struct.pack(">Q", 1)
    for address, tag in zip(addresses, TYPES * 2):
        arg = struct.pack(">f", value) if tag == "f" else struct.pack(">i", int(value))
        out += struct.pack(">I", 16) + address.encode() + b"\0\0" + f",{tag}\0\0".encode() + arg
    return out


def case_foreign():
    """Another sender's bundle of the stream's shape, with other addresses,
    is not the stream: raw forwards it, the shapes and /json never see it,
    and it counts as malformed. (Every row's case: tools_tests.)"""
    sys.path.insert(0, os.path.join(HERE, "..", "web"))
    from ws_client import read_frame, upgrade
    one_changed = list(ADDRESSES)
    one_changed[5] = "/l/t/v"
    foreign = [stream_bundle(one_changed, 7.0), stream_bundle(ADDRESSES[26:] + ADDRESSES[:26], 7.0)]
    first, last = stream_bundle(ADDRESSES, 1.0), stream_bundle(ADDRESSES, 2.0)
    raw = receive_all(7161, 10, 0.5)
    shaped = {shape: Listener(port) for shape, port in (("float", 7162), ("hands", 7163), ("wekinator", 7164))}
    tap = Process([TAP, "--web", "--to", "7161", "--to", "7162/float", "--to", "7163/hands",
                   "--to", "7164/wekinator"])
    wait_for_port_user(7022)
    ws, status = None, None
    for _ in range(50):
        try:
            ws, status = upgrade("/json")
            break
        except OSError:
            time.sleep(0.1)
    if not check(status == 101, f"/json: {status}"):
        tap.stop()
        return
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    # The stream's bundle until /json is seen to take it, then the foreign
    # ones, then the stream's again.
    ws.settimeout(0.1)
    sent = []
    frames = []
    while not frames and len(sent) < 50:
        s.sendto(first, ("127.0.0.1", 7022))
        sent.append(first)
        try:
            frames.append(read_frame(ws))
        except socket.timeout:
            pass
    for datagram in foreign + [last]:
        s.sendto(datagram, ("127.0.0.1", 7022))
        sent.append(datagram)
    ws.settimeout(5)
    x_of = lambda frame: json.loads(frame[1])["left"]["position"]["x"] if frame[0] == 1 else None
    while x_of(frames[-1]) != 2.0:
        frames.append(read_frame(ws))
    ws.close()
    time.sleep(0.2)
    rc, err = tap.stop(signal.SIGINT)
    raw[0].join()
    for listener in shaped.values():
        listener.close()
    xs = [x_of(frame) for frame in frames if frame[0] == 1]
    check(set(xs) == {1.0, 2.0}, f"/json: only the stream's bundles ({xs})")
    check([d for _, d in raw[1]["got"]] == sent, f"raw: all {len(sent)} datagrams as they came")
    genuine = len(sent) - len(foreign)
    for shape, per_bundle in (("float", 52), ("hands", 2), ("wekinator", 1)):
        values = {a for _, _, _, args in shaped[shape].messages for a in args}
        n = len(shaped[shape].messages)
        check(n == genuine * per_bundle and values == {1.0, 2.0},
              f"{shape}: the stream's {genuine} bundles only ({n} messages, values {sorted(values)})")
    check(rc == 0 and f": {len(sent)} received, " in err and f", {len(foreign)} malformed" in err,
          f"the summary counts the foreign bundles as malformed: {err.strip()}")


def cadence_p99_us(stamps):
    dev = sorted(abs(b - a - 4_000_000) / 1000 for a, b in zip(stamps, stamps[1:]))
    return dev[int(0.99 * (len(dev) - 1))] if dev else 0.0


def case_record():
    work = tempfile.mkdtemp()
    show = os.path.join(work, "show.pcap")
    # The bridge's own cadence, heard directly, for comparison.
    tap = Process([TAP, "--record", show])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(5.0)
    bridge.stop()
    time.sleep(0.2)
    rc, err = tap.stop(signal.SIGINT)
    check(rc == 0, f"recording tap exit {rc}: {err}")
    records = read_pcap_payloads(show)
    check(1240 <= len(records) <= 1260, f"{len(records)} packets in 5 s")
    check(all(len(p) == 1056 and port == 7022 for _, port, p in records), "every record is a 1056-byte datagram to 7022")
    dump = subprocess.run(["tcpdump", "-r", show, "-nn", "-vv"], capture_output=True, text=True)
    lines = [l for l in dump.stdout.splitlines() if "udp sum ok" in l]
    check(len(lines) == len(records), f"tcpdump reads every packet with a good UDP checksum ({len(lines)})")
    recorded = [t for t, _, _ in records]
    stamps = replay_and_compare(show, [p for _, _, p in records], "own recording")
    print(f"cadence p99: recorded {cadence_p99_us(recorded):.1f} us, replayed {cadence_p99_us(stamps):.1f} us")
    # The cadence itself is a measurement (bench/). Here what a listener
    # would suffer: how far any packet strays from the recorded timeline.
    # A replay woken late that then catches up stays within the bound; one
    # that ignores the recorded times, plays at another speed or drifts
    # (50 us a packet is 62 ms after these 1250) does not. Nothing lost or
    # reordered is checked above.
    if len(stamps) == len(recorded):
        drift = largest_drift_ms(recorded, stamps)
        print(f"largest drift from the recorded timeline: {drift:.3f} ms")
        check(drift < BOUND_MS, f"replay strays {drift:.3f} ms from the recorded timeline")

    # A truncated copy: what can be read, then one line and exit 1.
    cut = os.path.join(work, "cut.pcap")
    raw = open(show, "rb").read()
    open(cut, "wb").write(raw[:24 + 100 * (16 + 1084) + 500])
    t, result = receive_all(7022, 10, 1.0)
    r = subprocess.run([REPLAY, cut], capture_output=True, text=True, timeout=60)
    t.join()
    errors = [l for l in r.stderr.splitlines() if "truncated" in l]
    check(r.returncode == 1, f"truncated file: exit {r.returncode}")
    check(len(errors) == 1, f"truncated file: one line says so: {r.stderr!r}")
    check([d for _, d in result["got"]] == [p for _, _, p in records[:100]], "truncated file: the 100 whole packets sent")

    # Refuses to overwrite; /dev/full stops the recording, not the forwarding.
    r = subprocess.run([TAP, "--record", show], capture_output=True, text=True, timeout=10)
    check(r.returncode == 1 and "exists" in r.stderr and len(r.stderr.splitlines()) == 1,
          f"existing file refused in one line: {r.returncode} {r.stderr!r}")
    dest = Listener(7141)
    tap = Process([TAP, "--record", "/dev/full", "--force", "--to", "7141"])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(2.5)
    bridge.stop()
    rc, err = tap.stop()
    dest.close()
    check("recording stopped" in err, f"/dev/full: recording stops with one line: {err!r}")
    check(len(dest.messages) / 52 > 550, f"/dev/full: forwarding goes on ({len(dest.messages) // 52} bundles)")


def case_capture():
    work = tempfile.mkdtemp()
    cap = os.path.join(work, "lo.pcap")
    dump = Process(["tcpdump", "-i", "lo", "-w", cap, "-U", "udp dst port 7022"], stderr=subprocess.PIPE)
    time.sleep(1.0)
    # A listener, or every other datagram would be refused after the port
    # unreachable that the one before it caused.
    listener = Listener(7022)
    bridge = Process([TRACKOSC])
    time.sleep(2.0)
    bridge.stop()
    time.sleep(0.3)
    dump.stop(signal.SIGINT)
    listener.close()
    records = read_pcap_payloads(cap)
    check(len(records) > 400, f"tcpdump -i lo captured {len(records)} packets")
    replay_and_compare(cap, [p for _, _, p in records], "tcpdump -i lo capture")
    # SIGINT during a recording leaves a file tcpdump reads to the last packet.
    rec = os.path.join(work, "interrupted.pcap")
    tap = Process([TAP, "--record", rec])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(1.3)
    rc, err = tap.stop(signal.SIGINT)
    bridge.stop()
    n = len(read_pcap_payloads(rec))
    r = subprocess.run(["tcpdump", "-r", rec, "-nn"], capture_output=True, text=True)
    check(r.returncode == 0 and len(r.stdout.splitlines()) == n and n > 250,
          f"after SIGINT tcpdump reads all {n} packets ({len(r.stdout.splitlines())}): {r.stderr.strip()}")
    check(f"{n} recorded" in err, f"the tap's summary says {n} recorded: {err.strip()}")


def case_second_computer():
    # Two test hosts joined by a veth pair, both in namespaces of this run's
    # own: this one at 10.77.0.1 and a child one at 10.77.0.2.
    if os.geteuid() != 0 or os.environ.get("TRACKOSC_NETNS") != "private":
        print("needs root in a private network namespace: skipped")
        sys.exit(77)
    ns = f"trackosc-peer-{os.getpid()}"
    run = lambda *a: subprocess.run(list(a), check=True, capture_output=True)
    run("ip", "netns", "add", ns)
    try:
        run("ip", "link", "add", "tap0", "type", "veth", "peer", "name", "tap1")
        run("ip", "link", "set", "tap1", "netns", ns)
        run("ip", "addr", "add", "10.77.0.1/24", "dev", "tap0")
        run("ip", "link", "set", "tap0", "up")
        run("ip", "netns", "exec", ns, "ip", "addr", "add", "10.77.0.2/24", "dev", "tap1")
        run("ip", "netns", "exec", ns, "ip", "link", "set", "tap1", "up")
        run("ip", "netns", "exec", ns, "ip", "link", "set", "lo", "up")
        listener = subprocess.Popen(["ip", "netns", "exec", ns, sys.executable, "-c", """
import liblo, sys, time
n = [0]
s = liblo.Server(7022)
s.add_method('/l/p/x', 'f', lambda p, a: n.__setitem__(0, n[0] + 1))
end = time.monotonic() + 4
while time.monotonic() < end:
    s.recv(50)
print(n[0])
"""], stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
        tap = Process([TAP, "--to", "10.77.0.2:7022"])
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        out, _ = listener.communicate(timeout=20)
        bridge.stop()
        tap.stop()
        got = int(out.strip() or 0)
        check(got > 600, f"the second computer's liblo listener got {got} bundles in about 3 s")
    finally:
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def case_watch():
    if subprocess.run(["sh", "-c", "command -v tmux"], capture_output=True).returncode != 0:
        print("tmux is not installed: skipped")
        sys.exit(77)
    session = f"tap{os.getpid()}"
    bridge = Process([TRACKOSC])
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "20", TAP], check=True)
    try:
        screens = []
        for _ in range(8):
            time.sleep(0.25)
            screens.append(subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                          text=True).stdout)
        last = screens[-1]
        print(last)
        check("bundles/s" in last and any(f"{r:5d} bundles/s" in last for r in range(240, 261)),
              "the view shows a rate near 250 bundles/s")
        lefts = {l for s in screens for l in s.splitlines() if l.startswith("left")}
        rights = {l for s in screens for l in s.splitlines() if l.startswith("right")}
        check(len(lefts) > 2 and len(rights) > 2, "both hands' values change")
        pressed = [l for s in screens for l in s.splitlines() if "buttons" in l and not l.rstrip().endswith("-")]
        check(len(pressed) > 0, "a pressed button is shown")
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
        bridge.stop()


def send_from_two(seconds):
    """The stream's bundles from two programs at once: two sockets of
    their own ports, taking turns, 250 a second together."""
    senders = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(2)]
    for s in senders:
        s.bind(("127.0.0.1", 0))
    end, k = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        senders[k % 2].sendto(stream_bundle(ADDRESSES, float(k)), ("127.0.0.1", 7022))
        k += 1
        time.sleep(0.004)
    for s in senders:
        s.close()
    return k


def case_two_senders():
    # Two programs sending to the tap's port: the summary line and the
    # terminal view both warn of it.
    tap = Process([TAP, "--watch"], stdout=subprocess.PIPE)
    wait_for_port_user(7022)
    sent = send_from_two(2.5)
    tap.p.send_signal(signal.SIGINT)
    out, _ = tap.p.communicate(timeout=10)
    rc, lines = tap.p.returncode, out.decode(errors="replace").splitlines()
    warned = [l for l in lines if ", WARNING 2 senders" in l]
    check(rc == 0 and warned, f"the summary warns of two senders ({sent} bundles sent): {lines[-2:]}")
    if subprocess.run(["sh", "-c", "command -v tmux"], capture_output=True).returncode != 0:
        print("tmux is not installed: the view's warning not checked")
        return
    session = f"tap{os.getpid()}"
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "20", TAP], check=True)
    try:
        wait_for_port_user(7022)
        send_from_two(1.5)
        screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True,
                                text=True).stdout
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
    check("WARNING: 2 senders within the last second (two bridges running?)" in screen,
          f"the view warns of two senders: {screen}")


def case_watch_destinations():
    """The view's line for each destination, against what each one did: a
    liblo listener, and a port nobody listens on."""
    if subprocess.run(["sh", "-c", "command -v tmux"], capture_output=True).returncode != 0:
        print("tmux is not installed: skipped")
        sys.exit(77)
    session = f"tap{os.getpid()}"
    listener = Listener(7181)
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "20",
                    TAP, "--watch", "--to", "7181", "--to", "7182"], check=True)

    def counts():
        """(sent, refused, dropped) of each destination's line, and the received count, as the view shows them."""
        screen = subprocess.run(["tmux", "capture-pane", "-p", "-t", session], capture_output=True, text=True).stdout
        lines = {l.split(": ")[0]: l.split(": ")[1] for l in screen.splitlines() if l.startswith("-> ")}
        shown = {}
        for name, text in lines.items():
            words = text.replace(",", "").split()[:6]
            shown[name] = (int(words[0]), int(words[2]), int(words[4])) if words[1::2] == [
                "sent", "refused", "dropped"] else text
        words = {name: text.endswith("dropped (nothing listens there)") for name, text in lines.items()}
        received = [int(l.split()[1]) for l in screen.splitlines() if l.startswith("received ")]
        return shown, received[0] if received else None, screen, words

    bridge = None
    try:
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        time.sleep(1.0)
        during, _, _, _ = counts()
        time.sleep(0.5)
        bridge.stop()
        # Still: the view's next frames show the last counts.
        time.sleep(0.5)
        after, received, screen, nobody = counts()
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
        listener.close()
        if bridge is not None:
            bridge.stop()
    print(screen)
    got = len(listener.messages) // 52
    live, dead = after.get("-> 7181"), after.get("-> 7182")
    if not check(isinstance(live, tuple) and isinstance(dead, tuple) and received,
                 f"the view shows both destinations' counts and the received count: {after}"):
        return
    check(live[0] > during.get("-> 7181", (0,))[0] and live[0] == got == received and live[1:] == (0, 0),
          f"the listening destination: {live} (sent, refused, dropped); its listener got {got} of {received}")
    # On loopback the kernel takes a datagram to a port nobody listens on,
    # and its port unreachable turns the next one away.
    check(dead[1] > during.get("-> 7182", (0, 0))[1] and dead[1] > received // 3 and sum(dead) == received
          and dead[2] == 0, f"the destination nobody listens on: {dead} (sent, refused, dropped) of {received}")
    check(nobody.get("-> 7182") and not nobody.get("-> 7181"), f"only the one nobody listens on says so: {nobody}")


def case_cli():
    for prog in (TAP, REPLAY):
        r = subprocess.run([prog, "--help"], capture_output=True, text=True)
        check(r.returncode == 0 and "Examples:" in r.stdout and len(r.stdout.splitlines()) <= 25,
              f"{prog} --help: exit 0, one screen")
        r = subprocess.run([prog, "--version"], capture_output=True, text=True)
        check(r.returncode == 0 and r.stdout.startswith(os.path.basename(prog) + " "), f"{prog} --version")
        r = subprocess.run([prog, "--no-such-option"], capture_output=True, text=True)
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1, f"{prog} bad option: exit 2, one line")
    # (Names that do not exist, and a resolver that does not answer:
    # resolver_test.py, with a resolver of its own.)
    bad = [["--to", "x:y"], ["--to", "7000/blue"], ["--to", "7000@0"], ["--to", "7000@0.05"], ["--to", "7000@10001"],
           ["--to", "7000@1e-300"], ["--to", "7000@nan"], ["--to", "7000@inf"], ["--to", "0"], ["--listen", "7022"]]
    for args in bad:
        r = subprocess.run([TAP] + args, capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1, f"tap {args}: exit 2, one line: {r.stderr!r}")
    check_port_clashes()
    r = subprocess.run([REPLAY, "/no/such/file.pcap"], capture_output=True, text=True)
    check(r.returncode == 1 and len(r.stderr.splitlines()) == 1, f"replay of a missing file: {r.stderr!r}")
    junk = tempfile.NamedTemporaryFile(suffix=".pcap", delete=False)
    junk.write(os.urandom(4096))
    junk.close()
    r = subprocess.run([REPLAY, junk.name], capture_output=True, text=True)
    check(r.returncode == 1 and len(r.stderr.splitlines()) == 1, f"replay of a non-pcap file: {r.stderr!r}")
    # With nothing arriving, the tap sleeps. Wake-ups are counted rather
    # than CPU time, which a sanitized build's start or a loaded machine
    # inflates: a poll every 10 ms would wake it 200 times in the window,
    # its once-a-second pass about twice per thread.
    tap = Process([TAP, "--to", "7151"])
    started = wakeups(tap.p.pid)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = wakeups(tap.p.pid)
        if now == started:
            break
        started = now
    time.sleep(2.0)
    woke = wakeups(tap.p.pid) - started
    tap.stop()
    check(woke <= 20, f"idle tap woke {woke} times in 2 s")


def tcp_answers(port, host="127.0.0.1", seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            socket.create_connection((host, port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def check_port_clashes():
    """--web and --oscquery are two TCP servers: one port for both is
    refused before either starts, in one line. The stream and --control
    are UDP, whose ports are others with the same number: beside them a
    TCP server starts (as --web's default 7022 does)."""
    r = subprocess.run([TAP, "--web", "--oscquery", "7022"], capture_output=True, text=True, timeout=30)
    if "this build has no" in r.stderr:
        print(f"port clashes not checked: {r.stderr.strip()}")
        return
    clashes = [["--web", "--oscquery", "7022"], ["--oscquery", "7022", "--web"], ["--web", "7070", "--oscquery", "7070"],
               ["--web", "0.0.0.0:7070", "--oscquery", "7070"], ["--web", "7070", "--oscquery", "0.0.0.0:7070"],
               ["--web", "localhost:7070", "--oscquery", "127.0.0.1:7070"]]
    for args in clashes:
        r = subprocess.run([TAP] + args, capture_output=True, text=True, timeout=30)
        port = "7022" if "7022" in args else "7070"
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1 and f"same TCP port {port}" in r.stderr,
              f"tap {args}: exit 2, one line naming the port: {r.returncode} {r.stderr!r}")
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write('[[output]]\nto = "7151"\n  [[output.message]]\n  address = "/x"\n  from = "left.trigger"\n')
    apart = [(["--oscquery", "7022"], [7022]), (["--web", "7070", "--oscquery", "127.0.0.2:7070"], [7070]),
             (["--map", f.name, "--control", "7071", "--oscquery", "7071"], [7071])]
    for args, ports in apart:
        tap = Process([TAP, "--no-view"] + args)
        up = all(tcp_answers(p) for p in ports) and (len(args) < 4 or args[1] != "7070" or tcp_answers(7070, "127.0.0.2"))
        rc, err = tap.stop(signal.SIGINT)
        check(up and rc == 0, f"tap {args}: both serve and it ends with 0: {rc} {err.strip()}")
    os.unlink(f.name)


def wakeups(pid):
    """How often the process's threads went to sleep, summed."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except FileNotFoundError:
            pass
    return total


if __name__ == "__main__":
    run_cases(globals(), "tap_test.py")
