"""trackosc-tap --web under hostile clients, while the real trackosc streams
and a liblo listener (not our code) counts a UDP destination of the same
tap: oversized and endless request heads, a foreign Host (DNS rebinding), a
foreign Origin and an allowed one, unmasked frames, a frame of 2^63 bytes
announced, 200 connections at once, a WebSocket client that never reads, a
slowloris, malformed requests and a request flood; and frames that leave
without Nagle's delay. Each misbehaving client must cost only its
own connection; the UDP destination gets every datagram in order, the tap
itself holds none up (its own hold, less what the machine kept it waiting:
this busy process's pauses are not the tap's) and the tap keeps running. The clients are written here from RFC 6455 and RFC 9112,
byte by byte, since a library client would refuse to misbehave.

Usage: hostile_test.py BIN_DIR     (in a private network namespace)
"""
import ctypes
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import verdict  # noqa: E402
from harness import (BIN, Process, check, check_tap_hold, read_pcap_payloads, receive_all, sleeps_allowed,  # noqa: E402
                     tap_hold, wait_for_port_user)
from ws_client import WEB, connect, frame, read_frame, request, stalled_client, upgrade  # noqa: E402


def closed_within(s, seconds):
    """True when the server closes `s` (end of stream or reset) within `seconds`, whatever it sends first."""
    end = time.monotonic() + seconds
    s.settimeout(0.2)
    while time.monotonic() < end:
        try:
            if not s.recv(65536):
                return True
        except socket.timeout:
            continue
        except ConnectionError:
            return True
    return False


def never_reading_client(result):
    """A stalled client of the raw feed, until the tap gives up on it."""
    s = stalled_client()
    time.sleep(20)  # neither reading nor answering pings
    s.settimeout(0.2)
    gone = False
    try:
        while True:
            if not s.recv(1 << 20):
                gone = True
                break
    except socket.timeout:
        pass
    except ConnectionError:
        gone = True
    result["closed"] = gone
    s.close()


def tap_socket_option(pid, peer, level, option):
    """An option of the tap's own socket whose peer is `peer`, read through
    a copy of its descriptor (pidfd_getfd, Linux 5.6); None where the
    kernel or the permissions give no copy."""
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = libc.syscall(434, pid, 0)  # pidfd_open
    if pidfd < 0:
        return None
    try:
        for name in os.listdir(f"/proc/{pid}/fd"):
            fd = libc.syscall(438, pidfd, int(name), 0)  # pidfd_getfd
            if fd < 0:
                return None
            try:
                s = socket.socket(fileno=fd)
            except OSError:
                os.close(fd)
                continue
            try:
                if s.type == socket.SOCK_STREAM and s.getpeername() == peer:
                    return s.getsockopt(level, option)
            except OSError:
                pass
            finally:
                s.close()
    finally:
        os.close(pidfd)
    return None


def command_line():
    """What the tap says of a bad --web: one line, exit 2; a TCP port in use: one line, exit 1."""
    tap = os.path.join(BIN, "trackosc-tap")
    for args in (["--web", "x:y"], ["--web", "70000"], ["--web-origin", "http://example.org"]):
        r = subprocess.run([tap, *args], capture_output=True, text=True, timeout=10)
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1, f"tap {args}: exit 2, one line: {r.stderr!r}")
    taken = socket.socket()
    taken.bind(WEB)
    taken.listen()
    r = subprocess.run([tap, "--web"], capture_output=True, text=True, timeout=10)
    taken.close()
    check(r.returncode == 1 and len(r.stderr.splitlines()) == 1 and "7022" in r.stderr,
          f"--web on a TCP port in use: exit 1, one line: {r.stderr!r}")


def main():
    command_line()
    udp, arrivals = receive_all(7301, 10, 2.0)
    recording = os.path.join(tempfile.mkdtemp(), "received.pcap")
    tap = Process([os.path.join(BIN, "trackosc-tap"), "--web", "--to", "7301", "--record", recording,
                   "--web-origin", "https://editor.p5js.org"])
    wait_for_port_user(7022)
    bridge = Process([os.path.join(BIN, "trackosc")])
    time.sleep(1.0)
    started = time.monotonic()
    slow = {}
    stalled = threading.Thread(target=never_reading_client, args=(slow,))
    stalled.start()

    # Request heads: too large at once, without end, malformed.
    check(request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + "a" * 20000 + "\r\n\r\n") == 431,
          "a 20 kB request head is answered 431")
    s = connect()
    sent = 0
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        while sent < 1 << 20:
            s.sendall(b"X-More: %d\r\n" % sent)
            sent += 12
    except (ConnectionError, socket.timeout):
        pass
    s.close()
    check(sent < 1 << 20, f"endless header lines: the connection is closed after {sent} bytes")
    for junk in ["BLAH\r\n\r\n", "GET / HTTP/9\r\n\r\n", "\x00\xff\r\n\r\n"]:
        check(request(junk) in (400, None), f"malformed request {junk!r}: 400 or closed")
    check(request("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n0123456789") in (405, 413),
          "a request with a body is refused")

    # Host: only localhost names and this server's address.
    for host, want in [("evil.example", 403), ("evil.example:7022", 403), ("127.0.0.1.evil.example", 403),
                       ("localhost.", 403), ("", 403), ("localhost:7022", 200), ("127.0.0.1", 200), ("LOCALHOST", 200)]:
        got = request(f"GET / HTTP/1.1\r\nHost: {host}\r\nConnection: close\r\n\r\n")
        check(got == want, f"Host '{host}': {got}, expected {want}")
    check(request("GET / HTTP/1.0\r\n\r\n") == 403, "no Host at all: 403")

    # Origin of WebSocket upgrades.
    for origin, want in [(None, 101), ("http://localhost:8000", 101), ("http://127.0.0.1:9", 101),
                         ("https://editor.p5js.org", 101), ("https://editor.p5js.org.evil.example", 403),
                         ("http://evil.example", 403), ("null", 403), ("https://localhost:8000", 403),
                         ("http://LOCALHOST:8000", 403)]:
        s, got = upgrade("/json", origin)
        check(got == want, f"Origin {origin}: {got}, expected {want}")
        s.close()
    s, got = upgrade("/json", None, host="evil.example")
    check(got == 403, f"an upgrade with a foreign Host: {got}")
    s.close()

    # Frames a server must not take.
    cases = [("unmasked text frame", frame(1, b"hello", masked=False)),
             ("a frame of 2^63 - 1 bytes announced", frame(2, b"", announced=(1 << 63) - 1)),
             ("a frame of 2^63 bytes announced", bytes([0x82, 0xFF]) + struct.pack(">Q", 1 << 63) + os.urandom(4)),
             ("a message over the size limit", frame(2, b"x" * 70000)),
             ("a reserved opcode", frame(3, b"x")),
             ("a fragmented ping", bytes([0x09, 0x80]) + os.urandom(4))]
    for what, data in cases:
        s, got = upgrade("/json")
        if check(got == 101, f"{what}: the upgrade first ({got})"):
            try:
                s.sendall(data)
            except ConnectionError:
                pass
            check(closed_within(s, 3), f"{what}: that connection is closed")
        s.close()
    # A well-behaved client meanwhile receives its feed.
    s, got = upgrade("/raw")
    opcode, payload = read_frame(s) if got == 101 else (None, b"")
    check(opcode == 2 and len(payload) == 1056 and payload.startswith(b"#bundle\0"),
          f"a well-behaved client gets binary bundles: {opcode} {len(payload)}")
    # Each frame is a bundle due now: Nagle's algorithm would hold it until
    # the browser acknowledges the one before (Chromium delays that by up
    # to 40 ms, which put the page 20 ms behind the stream).
    nodelay = tap_socket_option(tap.p.pid, s.getsockname(), socket.IPPROTO_TCP, socket.TCP_NODELAY)
    if nodelay is None:
        print("  (the tap's socket options cannot be read here: TCP_NODELAY not checked)")
    else:
        check(nodelay != 0, "the tap sends WebSocket frames without Nagle's delay (TCP_NODELAY)")
    s.sendall(frame(1, b"anything a client sends is let go"))
    opcode, payload = read_frame(s)
    check(opcode == 2 and len(payload) == 1056, "and keeps getting them after sending something")
    s.close()

    # 200 connections at once, then a slowloris.
    crowd = []
    for _ in range(200):
        try:
            crowd.append(connect(timeout=2))
        except OSError:
            break
    check(len(crowd) == 200, f"200 connections opened ({len(crowd)})")
    time.sleep(0.5)
    refused = sum(1 for c in crowd if closed_within(c, 0.05))
    check(refused >= 200 - 64, f"beyond the connection limit, connections are closed at once ({refused} of 200)")
    for c in crowd:
        c.close()
    time.sleep(0.2)
    check(request("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") == 200, "after the crowd, the page is served again")
    s = connect()
    t0 = time.monotonic()
    closed = False
    try:
        s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n")
        for _ in range(40):
            s.sendall(b"X")
            time.sleep(0.5)
    except (ConnectionError, socket.timeout):
        closed = True
    took = time.monotonic() - t0
    s.close()
    # The head must be complete within 5 s; the slack is for a loaded machine.
    check(closed and took < 12, f"slowloris: closed after {took:.1f} s")

    # A flood of requests: some answered 429, none crashes anything.
    statuses = [request("GET /page.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") for _ in range(300)]
    check(429 in statuses and 200 in statuses, f"a flood of 300 requests: some served, then 429 "
          f"({statuses.count(200)} served, {statuses.count(429)} refused)")

    stalled.join()
    check(slow.get("closed") is True, "a WebSocket client that never reads is closed")
    ended = time.monotonic()
    check(tap.p.poll() is None, "the tap is still running")
    # The forwarding thread's own figures reach the page too.
    s, got = upgrade("/stats")
    opcode, payload = read_frame(s) if got == 101 else (None, b"")
    while opcode == 9:
        opcode, payload = read_frame(s)
    s.close()
    forwarding = json.loads(payload).get("forwarding", {}) if opcode == 1 else {}
    check(forwarding.get("held", 0) > 250 and isinstance(forwarding.get("run_queue_ms"), (int, float))
          and forwarding.get("slept_outside_wait", -1) in range(sleeps_allowed(forwarding.get("held", 0)) + 1),
          f"/stats has the tap's hold and the machine's share: {forwarding}")
    bridge.stop()
    time.sleep(0.1)
    rc, err = tap.stop(signal.SIGINT)
    udp.join()
    check(rc == 0, f"the tap ends with 0: {rc}")
    check("Blocking request with non-local 'Host' evil.example" in err, "the foreign Host is logged")
    check("Blocking WebSocket from foreign 'Origin' http://evil.example" in err, "the foreign Origin is logged")
    # Each datagram against the moment the tap received it (its recording's
    # kernel stamps), in the order it came: every one, none out of turn.
    seconds = ended - started
    received = {payload: ns for ns, _, payload in read_pcap_payloads(recording)}
    order = [payload for _, _, payload in read_pcap_payloads(recording)]
    delays = sorted((ns - received[d]) / 1e6 for ns, d in arrivals["got"] if d in received)
    check(len(received) > 250 * seconds * 0.9 and len(arrivals["got"]) == len(received) == len(delays),
          f"every datagram the tap received reached the UDP destination: {len(arrivals['got'])} of {len(received)}"
          f" in {seconds:.1f} s")
    check([d for _, d in arrivals["got"]] == order, "the UDP destination got them in the order the tap received them")
    # Clients that held up the forwarding would cost seconds, or datagrams:
    # the tap's own hold is judged, the machine's share of it reported
    # (harness.check_tap_hold). What the destination saw agrees with what
    # the tap says it held: its kernel stamps a datagram before the tap's
    # send returns.
    check_tap_hold(err, "beside the hostile clients")
    held = tap_hold(err)
    if delays and held:
        check(delays[-1] <= held["hold"][2] + 1, f"the tap's longest hold ({held['hold'][2]} ms) takes in the UDP"
              f" destination's longest wait ({delays[-1]:.1f} ms)")
        print(f"UDP destination: {len(delays)} datagrams, after the tap received them p50 {delays[len(delays) // 2]:.3f} ms,"
              f" longest {delays[-1]:.1f} ms")
    print(err.strip().splitlines()[-1] if err.strip() else "")


if __name__ == "__main__":
    main()
    verdict()
