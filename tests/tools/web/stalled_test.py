"""A WebSocket client of trackosc-tap --web that never reads (a frozen tab,
a laptop asleep with the page open) costs its queue's bound and no more,
however long it stays: once the kernel's buffers toward it are full, its
queue holds its 64 frames and each datagram after that drops the oldest,
as the tap's own counts for that client on /stats show. Unbounded, the
queue would grow by a frame a datagram and nothing would be dropped.

The kernel buffers a few MB toward a client that does not read, 10 s and
more of the stream, and the tap closes such a client after 10 s; so
instead of the bridge, datagrams of 1400 bytes from here, 8000 a second,
fill those buffers in a fraction of a second.

Usage: stalled_test.py BIN_DIR     (in a private network namespace)
"""
import json
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from ws_client import frame, read_frame, stalled_client, upgrade  # noqa: E402
from cases import verdict  # noqa: E402
from harness import Process, check, wait_for_port_user  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
BOUND = 64  # frames: about a quarter of a second of the stream
FLOOD_SECONDS = 3


def watch(peer, seen, stop):
    """(received, queued, dropped) of `peer`'s line in each /stats message."""
    s, seen["status"] = upgrade("/stats")
    rows = []
    try:
        s.settimeout(2)
        while not stop.is_set():
            opcode, payload = read_frame(s)
            if opcode == 9:
                s.sendall(frame(10, payload))  # the pong that keeps this client
            elif opcode == 1:
                stats = json.loads(payload)
                rows += [(stats["received"], q["queued"], q["dropped"]) for q in stats["web"]["queues"]
                         if q["peer"] == peer]
    except OSError as e:
        seen["error"] = repr(e)
    seen["rows"] = rows
    s.close()


def main():
    tap = Process([os.path.join(BIN, "trackosc-tap"), "--web"])
    wait_for_port_user(7022)
    for _ in range(50):
        try:
            stalled = stalled_client()
            break
        except OSError:
            time.sleep(0.1)
    peer = "%s:%d" % stalled.getsockname()
    seen, stop = {}, threading.Event()
    watcher = threading.Thread(target=watch, args=(peer, seen, stop))
    watcher.start()

    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    datagram = os.urandom(1400)
    start = time.monotonic()
    sent = 0
    while time.monotonic() < start + FLOOD_SECONDS:
        for _ in range(8):
            udp.sendto(datagram, ("127.0.0.1", 7022))
        sent += 8
        time.sleep(0.001)
    stop.set()
    watcher.join()
    check(tap.p.poll() is None, "the tap is still running")
    rc, err = tap.stop()
    stalled.close()
    check(rc == 0, f"the tap ends with 0: {rc} {err.strip()}")

    rows = seen.get("rows", [])
    print(f"{sent} datagrams sent; (received, queued, dropped) of the stalled client each second: {rows}")
    full = [r for r in rows if r[2] > 0]
    if check(len(full) >= 2, f"frames are dropped for the client that never reads: {rows} {seen}"):
        (r0, _, d0), (r1, _, d1) = full[0], full[-1]
        check(r1 - r0 > 1000 and d1 - d0 >= r1 - r0 - BOUND,
              f"past its bound each datagram drops a frame: {d1 - d0} dropped of {r1 - r0} received")
    check(rows and max(q for _, q, _ in rows) <= BOUND,
          f"its queue stays at its bound of {BOUND}: {[q for _, q, _ in rows]} frames")


if __name__ == "__main__":
    main()
    verdict()
