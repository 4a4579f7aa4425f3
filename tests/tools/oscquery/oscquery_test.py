"""trackosc-tap --oscquery against clients we did not write: Python's own
HTTP client for the tree, python3-websockets for LISTEN and IGNORE as the
OSCQuery proposal has them, and liblo to decode the binary OSC frames,
beside a liblo listener of the raw stream. Run inside a private network
namespace (tests/support/hermetic.sh).

Usage: oscquery_test.py BIN_DIR CASE     (CASE: tree, listen, hostile,
                                          other_computer, maps, mixed, ranges)
"""
import asyncio
import http.client
import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import ADDRESSES, TAP, TRACKOSC, TYPES, Listener, check, failures  # noqa: E402

PORT = 7400  # the OSCQuery server
RAW = 7401   # the tap's raw destination
RELAY = 7402  # where the test hands the WebSocket's frames to liblo

class Process:
    def __init__(self, argv):
        self.p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            _, err = self.p.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            _, err = self.p.communicate()
        return self.p.returncode, err


def get(target, headers=None):
    c = http.client.HTTPConnection("127.0.0.1", PORT, timeout=5)
    c.request("GET", target, headers=headers or {})
    r = c.getresponse()
    body = r.read()
    c.close()
    return r.status, body


def wait_for_server(seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            return get("/?HOST_INFO")
        except OSError:
            time.sleep(0.05)
    return None


def start(*extra):
    tap = Process([TAP, "--oscquery", str(PORT), "--to", str(RAW), *extra])
    check(wait_for_server() is not None, "the OSCQuery server answers")
    bridge = Process([TRACKOSC])
    time.sleep(0.5)
    return tap, bridge


def leaves(node, out):
    if "CONTENTS" in node:
        for child in node["CONTENTS"].values():
            leaves(child, out)
    else:
        out.append(node)
    return out


def expected_range(item):
    if item[0] in "jt":
        return [{"MIN": 0, "MAX": 255}]
    if item[0] == "b":
        return [{"MIN": 0, "MAX": 1}]
    if item[0] in "r012":
        return [{"MIN": -1, "MAX": 1}]
    return None


def case_tree():
    raw = Listener(RAW)
    tap, bridge = start("--name", "stage left")
    status, body = get("/")
    check(status == 200, f"GET / is 200: {status}")
    tree = json.loads(body)
    found = leaves(tree, [])
    check([n["FULL_PATH"] for n in found] == ADDRESSES, "the tree's methods are the 52 addresses in order")
    check("".join(n.get("TYPE", "?") for n in found) == TYPES * 2, "each method's TYPE is the stream's")
    for n in found:
        item = n["FULL_PATH"][3:]
        ok = (n["ACCESS"] == 1 and n.get("RANGE") == expected_range(item) and
              n.get("UNIT") == (["distance.mm"] if item[0] == "p" else None) and len(n["VALUE"]) == 1 and
              isinstance(n["VALUE"][0], int if n["TYPE"] == "i" else float) and n.get("DESCRIPTION"))
        if not check(ok, f"{n['FULL_PATH']}: read only, its range, unit, a value and words: {n}"):
            break
    status, body = get("/l/p/x")
    check(status == 200 and json.loads(body)["FULL_PATH"] == "/l/p/x", f"GET /l/p/x: {status} {body[:80]}")
    for target, want in [("/l/p/nope", 404), ("/l/p/x?NOPE", 400), ("/l/p/x?RANGE", 204)]:
        status, _ = get(target)
        check(status == want, f"GET {target}: {want}, got {status}")
    status, body = get("/?HOST_INFO")
    info = json.loads(body)
    check(status == 200 and info["NAME"] == "stage left" and info["OSC_TRANSPORT"] == "UDP" and
          info["EXTENSIONS"]["LISTEN"] is True and info["EXTENSIONS"]["VALUE"] is True and
          info.get("WS_PORT", PORT) == PORT, f"HOST_INFO: {info}")
    # The value follows the stream: each answer is a value the tap forwarded
    # shortly before, and they change as the controller moves.
    values = []
    for _ in range(10):
        status, body = get("/l/p/x?VALUE")
        # JSON has the shortest text that reads back as the same float32.
        values.append(struct.unpack(">f", struct.pack(">f", json.loads(body)["VALUE"][0]))[0])
        time.sleep(0.05)
    time.sleep(0.1)
    forwarded = raw.values("/l/p/x")
    check(all(v in forwarded for v in values), f"each VALUE was forwarded raw too: {values[:3]}")
    check(len(set(values)) > 5, f"the VALUE follows the stream: {values}")
    bridge.stop()
    rc, err = tap.stop()
    raw.close()
    check(rc == 0, f"the tap ends with 0: {rc} {err}")


def paths_in(packet):
    """The addresses of an OSC packet's messages, a bundle's in order."""
    if not packet.startswith(b"#bundle\0"):
        return [packet[:packet.index(b"\0")].decode()]
    out, at = [], 16
    while at + 4 <= len(packet):
        size = struct.unpack(">i", packet[at:at + 4])[0]
        out += paths_in(packet[at + 4:at + 4 + size])
        at += 4 + size
    return out


async def listen_and_relay(ws, relay, seconds, seen):
    """Hands every binary frame for `seconds` to liblo (unless `relay` is
    None); keeps the paths (one list a frame)."""
    end = time.monotonic() + seconds
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return
        try:
            frame = await asyncio.wait_for(ws.recv(), left)
        except asyncio.TimeoutError:
            return
        if not check(isinstance(frame, bytes), "frames are binary"):
            return
        seen.append(paths_in(frame))
        if relay is not None:
            relay.sendto(frame, ("127.0.0.1", RELAY))


def case_listen():
    raw, relayed = Listener(RAW), Listener(RELAY)
    tap, bridge = start()
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    async def changing():
        async with websockets.connect(f"ws://127.0.0.1:{PORT}/") as ws:
            for path in ("/l/p/x", "/r/b/1"):
                await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": path}))
            before = []
            await listen_and_relay(ws, relay, 1.0, before)
            await ws.send(json.dumps({"COMMAND": "IGNORE", "DATA": "/l/p/x"}))
            await listen_and_relay(ws, relay, 0.2, [])  # what was on its way
            after = []
            await listen_and_relay(ws, relay, 0.5, after)
            return before, after

    async def steady(paths):
        # Beside it, clients that keep their addresses: what one client
        # chooses never changes what another gets.
        async with websockets.connect(f"ws://127.0.0.1:{PORT}/") as ws:
            for path in paths:
                await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": path}))
            seen = []
            await listen_and_relay(ws, None, 1.9, seen)
            return seen

    async def run():
        return await asyncio.gather(changing(), steady(["/l/p/x", "/r/b/1"]), steady(["/r/b/1", "/l/p/x", "/l/p/y"]))

    (before, after), same, three = asyncio.run(run())
    for name, seen, paths in (("the same two", same, ["/l/p/x", "/r/b/1"]),
                              ("three", three, ["/l/p/x", "/l/p/y", "/r/b/1"])):
        while seen and seen[0] != paths:
            seen.pop(0)  # before its last LISTEN was taken
        check(len(seen) > 400 and all(f == paths for f in seen),
              f"a steady client of {name}: {len(seen)} frames, each {paths}: {[f for f in seen if f != paths][:2]}")
    time.sleep(0.2)
    bridge.stop()
    tap.stop()
    raw.close()
    relayed.close()
    # One frame a bundle, with both messages in the tree's order, from the
    # bundle after the second LISTEN was taken (a bundle may come between
    # the two); then one message alone.
    while before and before[0] == ["/l/p/x"]:
        before.pop(0)
    check(len(before) > 200 and all(f == ["/l/p/x", "/r/b/1"] for f in before),
          f"LISTEN: {len(before)} frames in a second, each /l/p/x then /r/b/1: {before[:2]}")
    check(len(after) > 100 and all(f == ["/r/b/1"] for f in after), f"after IGNORE only /r/b/1: {len(after)}")
    # liblo decodes the frames to the values the tap forwarded raw, in the
    # same order, none missing.
    xs = relayed.values("/l/p/x")
    forwarded = raw.values("/l/p/x")
    at = forwarded.index(xs[0]) if xs and xs[0] in forwarded else -1
    check(at >= 0 and forwarded[at:at + len(xs)] == xs,
          f"liblo read {len(xs)} /l/p/x frames, the raw forward's values in order")
    check(all(isinstance(v, int) for v in relayed.values("/r/b/1")), "/r/b/1 frames carry an int32")


def case_hostile():
    raw = Listener(RAW)
    tap, bridge = start()

    def status_of(request):
        s = socket.create_connection(("127.0.0.1", PORT), timeout=5)
        s.sendall(request)
        line = s.recv(4096).split(b"\r\n", 1)[0]
        s.close()
        return line

    # Deep paths, huge queries and huge heads are answered, and bounded.
    deep = "/" + "l/" * 3000
    check(get(deep)[0] == 404, "a deep path is 404")
    check(get("/l/p/x?" + "VALUE" * 1500)[0] == 404, "a huge query is 404")
    check(b" 431 " in status_of(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n"),
          "a huge request head is refused")
    check(get("/", {"Host": "evil.example"})[0] == 403, "a foreign Host is refused (DNS rebinding)")
    check(b" 405 " in status_of(b"PUT /l/p/x HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"),
          "nothing can be written")

    async def foreign_origin():
        try:
            async with websockets.connect(f"ws://127.0.0.1:{PORT}/", origin="http://evil.example"):
                return False
        except websockets.exceptions.InvalidStatusCode as e:
            return e.status_code == 403
    check(asyncio.run(foreign_origin()), "a WebSocket from a foreign Origin is refused")

    # A client that listens to everything and never reads holds up neither
    # the raw destination nor the server's other answers.
    stuck = socket.create_connection(("127.0.0.1", PORT))
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
    time.sleep(0.2)
    for path in ADDRESSES:
        text = json.dumps({"COMMAND": "LISTEN", "DATA": path}).encode()
        mask = os.urandom(4)
        stuck.sendall(bytes([0x81, 0x80 | len(text)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(text)))
    before = len(raw.messages)
    time.sleep(3.0)
    during = (len(raw.messages) - before) / 52 / 3.0
    status, _ = get("/l/p/x?VALUE")
    with open(f"/proc/{tap.p.pid}/status") as f:
        rss_kb = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    stuck.close()
    bridge.stop()
    rc, err = tap.stop()
    raw.close()
    check(during > 230, f"the raw destination got {during:.0f} bundles a second beside a client that never reads")
    check(status == 200, f"the server answers beside it: {status}")
    check(rss_kb < 64 * 1024, f"the tap holds {rss_kb} kB beside it")
    check(rc == 0, f"the tap ends with 0: {rc} {err}")
    check("trackosc-tap: oscquery: Blocking request with non-local 'Host' evil.example from 127.0.0.1\n" in err,
          f"the foreign Host is logged, as --web logs it: {err!r}")


# One output of one rule: left.position.x as `address` to `port`.
MAP = """[[output]]
to = "{port}"
  [[output.message]]
  address = "{address}"
  from = "left.position.x"
"""


def case_maps():
    # A map's output is in the tree, LISTEN gives the values the map sends,
    # and a reload that renames it is announced and followed.
    mapped, relayed = Listener(RAW + 10), Listener(RELAY)
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(MAP.format(port=RAW + 10, address="/left/x"))
    tap, bridge = start("--map", f.name)
    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    tree = json.loads(get("/")[1])
    node = tree["CONTENTS"].get("left", {}).get("CONTENTS", {}).get("x", {})
    check(node.get("FULL_PATH") == "/left/x" and node.get("TYPE") == "f" and len(node.get("VALUE", [])) == 1 and
          "left.position.x" in node.get("DESCRIPTION", ""), f"the map's /left/x is in the tree: {node}")

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{PORT}/") as ws:
            await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": "/left/x"}))
            seen = []
            await listen_and_relay(ws, relay, 1.0, seen)
            with open(f.name, "w") as g:
                g.write(MAP.format(port=RAW + 10, address="/left/y"))
            notices, end = [], time.monotonic() + 3
            while len(notices) < 2 and time.monotonic() < end:
                try:
                    frame = await asyncio.wait_for(ws.recv(), end - time.monotonic())
                except asyncio.TimeoutError:
                    break
                if isinstance(frame, str):
                    notices.append(json.loads(frame))
            return seen, notices

    seen, notices = asyncio.run(run())
    tree = json.loads(get("/")[1])
    time.sleep(0.2)
    bridge.stop()
    tap.stop()
    mapped.close()
    relayed.close()
    os.unlink(f.name)
    check(len(seen) > 200 and all(f == ["/left/x"] for f in seen), f"LISTEN /left/x: {len(seen)} frames in a second")
    xs = relayed.values("/left/x")
    sent = mapped.values("/left/x")
    at = sent.index(xs[0]) if xs and xs[0] in sent else -1
    check(at >= 0 and sent[at:at + len(xs)] == xs, f"liblo read {len(xs)} /left/x frames, the map's values in order")
    check({"COMMAND": "PATH_REMOVED", "DATA": "/left/x"} in notices and
          {"COMMAND": "PATH_ADDED", "DATA": "/left/y"} in notices, f"the reload is announced: {notices}")
    left = tree["CONTENTS"].get("left", {}).get("CONTENTS", {})
    check("y" in left and "x" not in left, f"after the reload the tree has /left/y only: {list(left)}")



# A client on another computer: a network namespace of its own behind a
# veth pair, which reads HOST_INFO from the address it reaches the tap at,
# connects its WebSocket where HOST_INFO says and LISTENs.
HERE, PEER = "10.79.0.1", "10.79.0.2"
REMOTE_CLIENT = r"""
import asyncio, json, sys, time, urllib.request
import websockets
host, port = sys.argv[1], int(sys.argv[2])
info = json.load(urllib.request.urlopen(f"http://{host}:{port}/?HOST_INFO", timeout=5))
async def run():
    frames, error = 0, None
    try:
        where = f"ws://{info.get('WS_IP', host)}:{info.get('WS_PORT', port)}/"
        async with websockets.connect(where, open_timeout=5) as ws:
            await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": "/l/p/x"}))
            end = time.monotonic() + 1.0
            while time.monotonic() < end:
                try:
                    frame = await asyncio.wait_for(ws.recv(), end - time.monotonic())
                except asyncio.TimeoutError:
                    break
                frames += isinstance(frame, bytes) and frame.startswith(b"/l/p/x\0")
    except OSError as e:
        error = str(e)
    return frames, error
frames, error = asyncio.run(run())
print(json.dumps({"info": info, "frames": frames, "error": error}))
"""


def case_other_computer():
    ns = f"trackosc-oq-{os.getpid()}"

    def run(*argv):
        subprocess.run(list(argv), check=True, capture_output=True)

    run("ip", "netns", "add", ns)
    tap = bridge = None
    try:
        run("ip", "link", "add", "oq0", "type", "veth", "peer", "name", "eth0", "netns", ns)
        run("ip", "addr", "add", f"{HERE}/24", "dev", "oq0")
        run("ip", "link", "set", "oq0", "up")
        for argv in (["ip", "addr", "add", f"{PEER}/24", "dev", "eth0"], ["ip", "link", "set", "eth0", "up"],
                     ["ip", "link", "set", "lo", "up"]):
            run("ip", "netns", "exec", ns, *argv)
        tap = Process([TAP, "--oscquery", f"0.0.0.0:{PORT}", "--to", str(RAW)])
        check(wait_for_server() is not None, "the OSCQuery server answers")
        bridge = Process([TRACKOSC])
        time.sleep(0.5)
        # On this computer, by loopback, the answer is loopback's address.
        local = json.loads(get("/?HOST_INFO")[1])
        check(local.get("WS_IP") == "127.0.0.1" and local.get("WS_PORT") == PORT, f"HOST_INFO by loopback: {local}")
        r = subprocess.run(["ip", "netns", "exec", ns, sys.executable, "-c", REMOTE_CLIENT, HERE, str(PORT)],
                           capture_output=True, text=True, timeout=60)
        if check(r.returncode == 0, f"the other computer's client ran: {r.stderr.strip()}"):
            got = json.loads(r.stdout)
            check(got["info"].get("WS_IP") in (HERE, None),
                  f"HOST_INFO on the other computer names an address it can reach: {got['info']}")
            check(got["error"] is None and got["frames"] > 200,
                  f"the other computer LISTENs where HOST_INFO says: {got['frames']} frames in a second, {got['error']}")
    finally:
        if bridge is not None:
            bridge.stop()
        if tap is not None:
            rc, err = tap.stop()
            check(rc == 0, f"the tap ends with 0: {rc} {err}")
        subprocess.run(["ip", "netns", "del", ns], capture_output=True)


def messages_in(packet):
    """(address, tag, value) of each message of an OSC packet with one
    argument, read from the wire format; a bundle's in order."""
    if packet.startswith(b"#bundle\0"):
        out, at = [], 16
        while at + 4 <= len(packet):
            size = struct.unpack(">i", packet[at:at + 4])[0]
            out += messages_in(packet[at + 4:at + 4 + size])
            at += 4 + size
        return out
    end = packet.index(b"\0")
    at = (end + 4) & ~3
    tag = packet[at + 1:at + 2].decode()
    value = struct.unpack(">f" if tag == "f" else ">i", packet[at + 4:at + 8])[0]
    return [(packet[:end].decode(), tag, value)]


def case_mixed():
    # The stream's /l/p/x beside two maps' copies of it: one frame a
    # bundle, the three values in it the one bundle's, no bundle left out
    # or given twice.
    raw = Listener(RAW)
    files = []
    for k, address in enumerate(("/left/x", "/copy/x")):
        with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
            f.write(MAP.format(port=RAW + 10 + k, address=address))
        files.append(f.name)
    tap, bridge = start("--map", files[0], "--map", files[1])
    paths = ["/l/p/x", "/left/x", "/copy/x"]

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{PORT}/") as ws:
            for path in paths:
                await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": path}))
            frames, end = [], time.monotonic() + 1.5
            while time.monotonic() < end:
                try:
                    frame = await asyncio.wait_for(ws.recv(), end - time.monotonic())
                except asyncio.TimeoutError:
                    break
                frames.append(messages_in(frame))
            return frames

    frames = asyncio.run(run())
    time.sleep(0.2)
    bridge.stop()
    rc, err = tap.stop()
    raw.close()
    for name in files:
        os.unlink(name)
    # From the first frame after the last LISTEN was taken.
    while frames and [m[0] for m in frames[0]] != paths:
        frames.pop(0)
    odd = [f for f in frames if [m[0] for m in f] != paths or len({m[2] for m in f}) != 1]
    check(len(frames) > 300 and not odd,
          f"{len(frames)} frames, each {paths} with one bundle's value: {odd[:2]}")
    xs = [f[0][2] for f in frames]
    forwarded = raw.values("/l/p/x")
    at = forwarded.index(xs[0]) if xs and xs[0] in forwarded else -1
    check(at >= 0 and forwarded[at:at + len(xs)] == xs,
          f"one frame for each of {len(xs)} bundles the tap forwarded, in order, none twice")
    check(rc == 0, f"the tap ends with 0: {rc} {err}")


RANGES = """[[output]]
to = "{port}"
  [[output.message]]
  address = "/left/x"
  from = "left.position.x"
  scale = [-400, -100, 0, {top}]
  clamp = true
  [[output.message]]
  address = "/left/cc"
  from = "left.trigger"
  scale = [0, 255, 0, 127]
  type = "int"
  [[output.message]]
  address = "/left/raw"
  from = "left.position.x"
"""


def case_ranges():
    # Each map output's RANGE as its rule bounds it; a reload that changes
    # only a scale's numbers is PATH_CHANGED for that output alone.
    with tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as f:
        f.write(RANGES.format(port=RAW + 10, top=1))
    tap, bridge = start("--map", f.name)
    ranges = {path: get(path + "?RANGE") for path in ("/left/x", "/left/cc", "/left/raw")}
    check(ranges["/left/x"] == (200, b'{"RANGE":[{"MIN":0,"MAX":1}]}'), f"/left/x: {ranges['/left/x']}")
    check(ranges["/left/cc"] == (200, b'{"RANGE":[{"MIN":0,"MAX":127}]}'), f"/left/cc: {ranges['/left/cc']}")
    check(ranges["/left/raw"][0] == 204, f"/left/raw has none: {ranges['/left/raw']}")

    async def run():
        async with websockets.connect(f"ws://127.0.0.1:{PORT}/") as ws:
            await ws.send(json.dumps({"COMMAND": "LISTEN", "DATA": "/left/x"}))
            await asyncio.sleep(0.3)
            with open(f.name, "w") as g:
                g.write(RANGES.format(port=RAW + 10, top=10))
            notices, end = [], time.monotonic() + 3
            while time.monotonic() < end:
                try:
                    frame = await asyncio.wait_for(ws.recv(), end - time.monotonic())
                except asyncio.TimeoutError:
                    break
                if isinstance(frame, str):
                    notices.append(json.loads(frame))
                    end = min(end, time.monotonic() + 0.5)  # and whatever else it says of the reload
            return notices

    notices = asyncio.run(run())
    after = get("/left/x?RANGE")
    bridge.stop()
    rc, err = tap.stop()
    os.unlink(f.name)
    check(notices == [{"COMMAND": "PATH_CHANGED", "DATA": "/left/x"}], f"the reload is told: {notices}")
    check(after == (200, b'{"RANGE":[{"MIN":0,"MAX":10}]}'), f"/left/x after the reload: {after}")
    check(rc == 0, f"the tap ends with 0: {rc} {err}")


if __name__ == "__main__":
    run_cases(globals(), os.path.basename(__file__))
