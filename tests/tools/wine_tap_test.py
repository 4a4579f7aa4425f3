"""The Windows companions from the unpacked zip, under Wine, with the
Windows trackosc.exe: the tap forwards the stream raw and as floats to
native liblo listeners and records it; the replay sends the recording to a
native receiver. Run inside the suite's private network namespace.

Usage: wine_tap_test.py FOLDER   (the folder holding the .exe files)
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The liblo listener and the check list of the native companion tests.
from tap_test import Listener, check, failures

folder = sys.argv[1]


def wine(name, *args, **kw):
    return subprocess.Popen(["wine", os.path.join(folder, name), *args], stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True, **kw)


def stop(p, sig=signal.SIGINT):
    if p.poll() is None:
        p.send_signal(sig)
    try:
        _, err = p.communicate(timeout=15)
    except subprocess.TimeoutExpired:
        p.kill()
        _, err = p.communicate()
    return p.returncode, err


for name in ("trackosc-tap.exe", "trackosc-replay.exe"):
    r = subprocess.run(["wine", os.path.join(folder, name), "--version"], capture_output=True, text=True, timeout=60)
    check(r.returncode == 0 and "0." in r.stdout, f"{name} --version under Wine: {r.returncode} {r.stdout!r}")

work = tempfile.mkdtemp()
record = os.path.join(work, "wine.pcap")
raw, floats = Listener(7201), Listener(7202)
tap = wine("trackosc-tap.exe", "--to", "7201", "--to", "7202/float", "--record", record)
time.sleep(3.0)  # Wine starts slowly
bridge = wine("trackosc.exe")
time.sleep(4.0)
stop(bridge, signal.SIGTERM)
time.sleep(0.3)
rc, err = stop(tap)
raw.close()
floats.close()
print(err.strip())
raw_bundles = len(raw.messages) // 52
check(raw_bundles > 500, f"raw destination under Wine: {raw_bundles} bundles")
check(len(floats.messages) // 52 > 500 and all(m[2] == "f" for m in floats.messages),
      f"float destination under Wine: {len(floats.messages) // 52} bundles, all f")
check(os.path.getsize(record) > 24 + 500 * 1100, f"the recording under Wine holds {os.path.getsize(record)} bytes")

s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind(("127.0.0.1", 7022))
s.settimeout(60)
replay = wine("trackosc-replay.exe", record)
got = 0
try:
    while True:
        d = s.recv(65536)
        got += len(d) == 1056
        s.settimeout(2)
except socket.timeout:
    pass
rc, err = stop(replay)
check(rc == 0, f"trackosc-replay.exe exit {rc}: {err.strip()}")
check(got > 500, f"replayed under Wine: {got} bundles")
if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print(f"Windows companions under Wine: {raw_bundles} bundles forwarded, {got} replayed")
