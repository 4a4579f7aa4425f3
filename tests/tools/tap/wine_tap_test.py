"""The Windows companions from the unpacked zip, under Wine, with the
Windows trackosc.exe: the tap forwards the stream raw and as floats to
native liblo listeners and to a multicast group a native socket joined,
records it, serves the page and the WebSocket feeds to clients on the
Linux side, and runs a map that is saved again by writing a new file and
renaming it over the old one; the replay sends the recording to a native
receiver. Run inside the suite's private network namespace.

Usage: wine_tap_test.py FOLDER   (the folder holding the .exe files)
"""
import http.client
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# The liblo listener and the check list of the native companion tests.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Listener, check, failures  # noqa: E402
# The web side's hand-written clients.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web"))
from ws_client import read_frame, read_head, request, status_of, upgrade  # noqa: E402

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
raw, floats, mapped = Listener(7201), Listener(7202), Listener(7203)
map_path = os.path.join(work, "wine.toml")


def map_version(address):
    with open(map_path + ".new", "w") as f:
        f.write(f'[[output]]\nto = "7203"\n[[output.message]]\naddress = "{address}"\nfrom = "left.position.x"\n'
                'scale = [-600, 600, 0, 1]\n')
    os.replace(map_path + ".new", map_path)


class GroupListener:
    """Joins GROUP on loopback, as a listener on the tap's own computer
    does, and keeps each datagram's size and the TTL it came with."""

    def __init__(self, group, port):
        # The namespace is the suite's own: its loopback may carry groups.
        subprocess.run(["ip", "link", "set", "lo", "multicast", "on"], check=False)
        subprocess.run(["ip", "route", "replace", "224.0.0.0/4", "dev", "lo"], check=False)
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.s.bind((group, port))
        self.s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                          socket.inet_aton(group) + socket.inet_aton("127.0.0.1"))
        self.s.setsockopt(socket.IPPROTO_IP, getattr(socket, "IP_RECVTTL", 12), 1)  # Linux; Python names it not
        self.s.settimeout(0.5)
        self.got = []  # (size, ttl)
        self.running = True
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while self.running:
            try:
                data, ancillary, _, _ = self.s.recvmsg(65536, socket.CMSG_SPACE(4))
            except socket.timeout:
                continue
            ttl = next((int.from_bytes(d[:4], sys.byteorder) for level, kind, d in ancillary
                        if level == socket.IPPROTO_IP and kind == socket.IP_TTL), None)
            self.got.append((len(data) if data.startswith(b"#bundle") else 0, ttl))

    def close(self):
        self.running = False
        self.thread.join()
        self.s.close()


map_version("/before")
group = GroupListener("239.255.0.42", 7204)
tap = wine("trackosc-tap.exe", "--to", "7201", "--to", "7202/float", "--to", "239.255.0.42:7204", "--record", record,
           "--web", "--map", map_path, "--oscquery", "7420")
time.sleep(3.0)  # Wine starts slowly
bridge = wine("trackosc.exe")
time.sleep(2.0)
page = request("GET / HTTP/1.1\r\nHost: localhost:7022\r\nConnection: close\r\n\r\n", timeout=20)
check(page == 200, f"the page under Wine: {page}")
check(request("GET /page.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", timeout=20) == 200, "its script under Wine")
check(request("GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", timeout=20) == 403, "a foreign Host under Wine: 403")
ws, status = upgrade("/json", "http://localhost:8000")
opcode, text = read_frame(ws) if status == 101 else (None, b"")
hands = json.loads(text) if opcode == 1 else {}
check(status == 101 and "position" in hands.get("left", {}) and "matrix" in hands.get("right", {}),
      f"the json feed under Wine: {status} {text[:80]!r}")
ws.close()
ws, status = upgrade("/raw")
frames = [read_frame(ws) for _ in range(50)] if status == 101 else []
check(len(frames) == 50 and all(op == 2 and len(b) == 1056 and b.startswith(b"#bundle") for op, b in frames),
      f"the raw feed under Wine: {status}, {len(frames)} binary bundles")
ws.close()
# OSCQuery, read as on Linux: the tree by Python's HTTP client, LISTEN
# through the hand-written WebSocket client.
c = http.client.HTTPConnection("127.0.0.1", 7420, timeout=20)
c.request("GET", "/")
tree = json.loads(c.getresponse().read())
c.request("GET", "/?HOST_INFO")
info = json.loads(c.getresponse().read())
c.close()
methods = [n for hand in tree["CONTENTS"].values() if "FULL_PATH" in hand and hand["FULL_PATH"] in ("/l", "/r")
           for group in hand["CONTENTS"].values() for n in group["CONTENTS"].values()]
check(len(methods) == 52 and all(len(n.get("VALUE", [])) == 1 for n in methods) and
      info.get("OSC_TRANSPORT") == "UDP", f"OSCQuery under Wine: {len(methods)} methods, {info}")
ws = socket.create_connection(("127.0.0.1", 7420), timeout=20)
ws.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:7420\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
status = status_of(read_head(ws))
command = json.dumps({"COMMAND": "LISTEN", "DATA": "/l/p/x"}).encode()
ws.sendall(bytes([0x81, 0x80 | len(command), 0, 0, 0, 0]) + command)  # masked with zeros
frames = [read_frame(ws) for _ in range(20)] if status == 101 else []
check(len(frames) == 20 and all(op == 2 and b.startswith(b"/l/p/x\0\0,f\0\0") and len(b) == 16 for op, b in frames),
      f"LISTEN /l/p/x under Wine: {status}, {len(frames)} binary messages")
ws.close()
map_version("/after")
time.sleep(2.0)
stop(bridge, signal.SIGTERM)
time.sleep(0.3)
rc, err = stop(tap)
raw.close()
floats.close()
mapped.close()
group.close()
print(err.strip())
raw_bundles = len(raw.messages) // 52
check(raw_bundles > 500, f"raw destination under Wine: {raw_bundles} bundles")
check(len(floats.messages) // 52 > 500 and all(m[2] == "f" for m in floats.messages),
      f"float destination under Wine: {len(floats.messages) // 52} bundles, all f")
addresses = [m[1] for m in mapped.messages]
check(addresses.count("/before") > 250 and addresses.count("/after") > 250 and
      addresses.index("/after") > len(addresses) - 1 - addresses[::-1].index("/before"),
      f"the map under Wine, saved by a rename: {addresses.count('/before')} then {addresses.count('/after')} messages")
sizes, ttls = {size for size, _ in group.got}, {ttl for _, ttl in group.got}
check(len(group.got) > 500 and sizes == {1056} and ttls == {1},
      f"the multicast group under Wine: {len(group.got)} datagrams of {sizes} bytes, TTL {ttls}")
check(os.path.getsize(record) > 24 + 500 * 1100, f"the recording under Wine holds {os.path.getsize(record)} bytes")
check(len([l for l in err.splitlines() if "DNS-SD" in l]) <= 1, f"DNS-SD under Wine: at most one line: {err}")
# The multimedia class scheduler's task, or in one line why not; the
# forwarding above is the same either way.
scheduling = [l for l in err.splitlines() if "forwarding thread: " in l]
check(len(scheduling) == 1 and (scheduling[0].endswith("forwarding thread: real-time, MMCSS task Pro Audio") or
                                "forwarding thread: normal priority: " in scheduling[0]),
      f"the forwarding thread's scheduling under Wine, in one line: {scheduling}")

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
