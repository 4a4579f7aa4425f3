"""The Windows companions under Wine, on what only Windows code does: a file
name outside the ANSI code page given on the command line (the tap records
to it, the replay reads it), the real destination address in a recording
of a listener bound to all addresses (WSARecvMsg with IP_PKTINFO), and no
VT sequences on a stderr that is no console. Run inside the suite's
private network namespace.

Usage: wine_replay_test.py FOLDER   (the folder holding the .exe files)
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import check, failures  # noqa: E402

folder = sys.argv[1]


def wine(name, *args):
    return subprocess.Popen(["wine", os.path.join(folder, name), *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    try:
        _, err = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return p.returncode, err.decode(errors="replace")


work = tempfile.mkdtemp()
# German, the euro sign and a Chinese character: no ANSI code page holds all.
name = "aufnahme-\u00fc-\u20ac-\u6f22.pcap"
path = os.path.join(work, name)
payloads = [b"wine %3d" % i + bytes(24) for i in range(50)]

tap = wine("trackosc-tap.exe", "--listen", "0.0.0.0:7022", "--record", path)
time.sleep(3.0)  # Wine starts slowly
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for p in payloads:
    s.sendto(p, ("127.0.0.1", 7022))
    time.sleep(0.004)
time.sleep(1.0)
rc, err = stop(tap)
check(rc == 0, f"tap.exe exit {rc}: {err.strip()}")
check(os.path.exists(path), f"the recording is under its own name: {os.listdir(work)}")

if os.path.exists(path):
    data = open(path, "rb").read()
    at, records = 24, []
    while at + 16 <= len(data):
        incl, = struct.unpack("<I", data[at + 8:at + 12])
        records.append(data[at + 16:at + 16 + incl])
        at += 16 + incl
    check([r[28:] for r in records] == payloads, f"{len(records)} of {len(payloads)} recorded")
    check(all(r[16:20] == bytes([127, 0, 0, 1]) for r in records),
          "a wildcard listener records the address each datagram was sent to, 127.0.0.1")

    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 7022))
    sink.settimeout(60)
    replay = wine("trackosc-replay.exe", path)
    got = []
    try:
        while len(got) < len(payloads):
            got.append(sink.recv(65536))
            sink.settimeout(2)
    except socket.timeout:
        pass
    rc, err = stop(replay)
    check(rc == 0, f"replay.exe of a file named outside ASCII: exit {rc}: {err.strip()}")
    check(got == payloads, f"replayed under Wine: {len(got)} of {len(payloads)}")
    check("\x1b" not in err, f"no VT sequences on a stderr that is a pipe: {err!r}")

if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print("Windows companions under Wine: UTF-8 file names, wildcard destination address, plain stderr")
