"""trackosc-tap --web writing into a --map file: POST /set answered as the
tap's guide says for each kind of request (200, 400, 403, 404, 409, 413)
and each state of the file (read-only, in a read-only folder, missing,
replaced meanwhile: 423, 409), a file edited on disk between a read and a
write left as the editor saved it, an editor saving by rename over and
over while the desk writes as fast as it answers without one save lost,
and a range learnt from a crafted stream whose source sweeps a known
extent. A crafted stream goes into the tap's port at 250 bundles a second
throughout; a raw destination must get every one of them, 250 a second,
whatever the writes do (the race's verdict alone does not hang on the
clock, so it does not judge the rate).

Usage: tune_test.py BIN_DIR {writes,files,race,learn}     (in a private network namespace)
"""
import json
import os
import random
import re
import socket
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import ADDRESSES, TAP, TYPES, Counter, Process, check  # noqa: E402
from ws_client import connect, read_frame, read_head, status_of, upgrade  # noqa: E402

RAW_PORT = 7311
MAP = """# hands, tuned by ear
[[output]]
to = "7312"

  [[output.message]]
  address = "/left/x/smooth"
  from = "left.position.x"
  smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }   # beta: lag

  [[output.message]]
  name = "width"
  address = "/left/x"
  from = "left.position.x"
  scale = [-600.0, 600.0, 0.0, 1.0]
"""


def bundle(x):
    """The stream's 1056-byte bundle, left.position.x = x, the rest 0 (the
    rotations' w and the matrices' diagonals 1), from the README's table."""
    out = b"#bundle\0" + struct.pack(">II", 0, 1)
    for k, address in enumerate(ADDRESSES):
        t = TYPES[k % 26]
        item = address[3:]
        v = x if k == 0 else (1 if item in ("r/q", "0/0", "1/1", "2/2") else 0)
        body = address.encode().ljust(8, b"\0") + f",{t}".encode().ljust(4, b"\0")
        body += struct.pack(">f", v) if t == "f" else struct.pack(">i", int(v))
        out += struct.pack(">i", len(body)) + body
    return out


class Stream:
    """Sends bundles at 250 a second into the tap's port from a thread of
    its own; `source` says left.position.x for the n-th bundle."""

    def __init__(self):
        self.source = lambda n: 100.0
        self.sent = 0
        self.stopping = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        start = time.monotonic()
        while not self.stopping:
            due = start + self.sent * 0.004
            now = time.monotonic()
            if now < due:
                time.sleep(due - now)
            self.sock.sendto(bundle(self.source(self.sent)), ("127.0.0.1", 7022))
            self.sent += 1

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


class Tap:
    """The tap with the map, the page's token and a raw destination."""

    def __init__(self, work):
        self.path = os.path.join(work, "hands.toml")
        with open(self.path, "w") as f:
            f.write(MAP)
        self.counter = Counter(RAW_PORT)
        self.process = Process([TAP, "--web", "--map", self.path, "--to", str(RAW_PORT)], stderr=open(os.path.join(work, "err"), "wb+"))
        self.err = os.path.join(work, "err")
        self.token = None
        end = time.monotonic() + 10
        while self.token is None and time.monotonic() < end:
            m = re.search(r"http://127\.0\.0\.1:7022/\?token=([A-Za-z0-9_-]+)", open(self.err).read())
            self.token = m and m.group(1)
            time.sleep(0.05)
        # From when the tap listens.
        self.stream = Stream()
        self.started = time.monotonic()
        check(self.token is not None and len(self.token) >= 22, f"the tap prints the page's address with a token: {open(self.err).read()}")

    def text(self):
        return open(self.path).read()

    def maps(self):
        """The first frame of the /maps feed."""
        s, status = upgrade("/maps")
        try:
            op, payload = read_frame(s)
            return json.loads(payload)["maps"][0]
        finally:
            s.close()

    def version(self, want=None):
        """The map's version in /maps, once it is `want` (or not `want`
        when want is a ("not", v) pair), within 2 s."""
        end = time.monotonic() + 2
        while True:
            v = self.maps()["version"]
            ok = want is None or (v != want[1] if isinstance(want, tuple) else v == want)
            if ok or time.monotonic() > end:
                return v
            time.sleep(0.02)

    def post(self, path, body, token=True, origin=None, length=None):
        """(status, answer) of a POST as the page sends it."""
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        lines = [f"POST {path} HTTP/1.1", "Host: 127.0.0.1:7022", "Content-Type: application/json",
                 f"Content-Length: {len(data) if length is None else length}", "Connection: close"]
        if token:
            lines.append(f"Authorization: Bearer {self.token if token is True else token}")
        if origin:
            lines.append(f"Origin: {origin}")
        s = connect()
        try:
            s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode() + data)
            head = read_head(s)
            rest = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                rest += chunk
            return status_of(head), rest.decode(errors="replace")
        except ConnectionError:
            return None, ""
        finally:
            s.close()

    def end(self, timed=True):
        """Ends it all; checks the raw destination had every bundle, 250 a
        second (unless not `timed`)."""
        while time.monotonic() < self.started + 2.1:
            time.sleep(0.05)
        ended = time.monotonic()
        self.stream.stop()
        time.sleep(0.2)
        code, _ = self.process.stop()
        self.counter.close()
        got = len(self.counter.times)
        check(code == 0, f"the tap ends with 0: {code}: {open(self.err).read()}")
        if not timed:
            return open(self.err).read()
        check(got == self.stream.sent, f"the raw destination got every bundle: {got} of {self.stream.sent}")
        # Whole seconds from the first write on: 250 each, give or take the
        # sender's own (Python) wake-ups.
        seconds = [self.counter.between(t, t + 1) for t in [self.started + i for i in range(int(ended - self.started))]]
        check(seconds and min(seconds) >= 240, f"the raw destination keeps 250 a second: {seconds}")
        return open(self.err).read()


def case_writes():
    work = tempfile.mkdtemp(prefix="tune-")
    tap = Tap(work)
    v0 = tap.version()
    change = {"map": "hands.toml", "rule": "/left/x/smooth", "key": "smooth.beta", "value": 0.02, "version": v0}
    foreign = "http://evil.example"
    table = [
        ("no token", change, {"token": False}, 403),
        ("a wrong token", change, {"token": "A" * len(tap.token)}, 403),
        ("the token of another length", change, {"token": tap.token + "x"}, 403),
        ("a foreign Origin with the token", change, {"origin": foreign}, 403),
        ("over the size bound", {**change, "rule": "x" * 5000}, {}, 413),
        ("announced over the bound", b"{}", {"length": 100000}, 413),
        ("not JSON", b"beta=0.02", {}, 400),
        ("a value that is a string", {**change, "value": "0.02"}, {}, 400),
        ("no version", {k: v for k, v in change.items() if k != "version"}, {}, 400),
        ("a field of no use", {**change, "colour": "red"}, {}, 400),
        ("two numbers for one", {**change, "value": [0.02, 0.03]}, {}, 400),
        ("a value the map refuses", {**change, "key": "smooth.min_cutoff", "value": -1}, {}, 400),
        ("an unknown map", {**change, "map": "feet.toml"}, {}, 404),
        ("an unknown rule", {**change, "rule": "/right/x"}, {}, 404),
        ("an unknown key", {**change, "key": "smooth.gamma"}, {}, 404),
        ("an old version", {**change, "version": "0000000000000000"}, {}, 409),
    ]
    for name, body, how, want in table:
        status, answer = tap.post("/set", body, **how)
        check(status == want, f"POST /set, {name}: {want}, got {status} {answer}")
    check(tap.text() == MAP, "the refused writes left the file as it was")
    check(tap.post("/set", change, token=False, origin=foreign)[0] == 403, "a foreign Origin without the token: 403")

    # Written: that number only, answered with the new version, which the
    # feed gives once the tap has read it back.
    status, answer = tap.post("/set", change)
    wanted = MAP.replace("beta = 0.007,", "beta = 0.02,")
    check(status == 200 and tap.text() == wanted, f"POST /set writes beta alone: {status} {answer}\n{tap.text()}")
    v1 = json.loads(answer or "{}").get("version")
    check(v1 not in (None, v0) and tap.version(v1) == v1, f"the new version in the answer and in /maps: {v1}")
    # By the rule's name, a scale's numbers, only those that change.
    status, answer = tap.post("/set", {"map": "hands.toml", "rule": "width", "key": "scale",
                                       "value": [-500, 600, 0, 1], "version": v1})
    wanted = wanted.replace("[-600.0, 600.0,", "[-500.0, 600.0,")
    check(status == 200 and tap.text() == wanted, f"the scale by the rule's name: {status} {answer}\n{tap.text()}")
    v2 = tap.version(json.loads(answer or "{}").get("version"))
    tunables = {t["key"]: t["written"] for o in tap.maps()["outputs"] for t in o["tunables"]}
    check(tunables.get("smooth.beta") == ["0.02"] and tunables.get("scale") == ["-500.0", "600.0", "0.0", "1.0"],
          f"/maps gives the numbers as written: {tunables}")

    # Saved in an editor meanwhile, not yet read back: refused, the
    # editor's bytes stay, and the answer names the version on disk.
    edited = wanted.replace("# beta: lag", "# beta: lag, tuned on stage")
    with open(tap.path, "w") as f:
        f.write(edited)
    status, answer = tap.post("/set", {**change, "value": 0.05, "version": v2})
    check(status == 409 and tap.text() == edited, f"a write over an editor's save: 409, the file as saved: {status} {answer}")
    check(json.loads(answer or "{}").get("version") not in (None, v2), f"the 409 names the disk's version: {answer}")
    check(tap.post("/set", {**change, "value": 0.05}, token=False)[0] == 403, "the same without the token: 403")

    err = tap.end()
    check(err.count(tap.token) == 1, f"the token is said once, in the first lines: {err.count(tap.token)}")
    refused = [l for l in err.splitlines() if "write refused" in l]
    check(0 < len(refused) <= 4, f"refused writes logged at most once a second: {refused}")


def editor_save(path, text):
    """Saves as editors do: a new file beside it, renamed over the old one."""
    temp = os.path.join(os.path.dirname(path), ".hands.toml.swp")
    with open(temp, "w") as f:
        f.write(text)
    os.rename(temp, path)


def case_files():
    """Each state of the file a write can meet: the status and the words."""
    work = tempfile.mkdtemp(prefix="files-")
    tap = Tap(work)
    change = {"map": "hands.toml", "rule": "/left/x/smooth", "key": "smooth.beta", "value": 0.02}
    away = tap.path + ".away"
    edited = MAP.replace("# beta: lag", "# beta: lag, tuned in an editor")
    table = [
        # (what, make it so, put it back, status, words, the file after)
        ("a read-only file", lambda: os.chmod(tap.path, 0o444), lambda: os.chmod(tap.path, 0o644),
         423, "hands.toml is read-only: nothing written", None),
        ("a file no one may write but its group", lambda: os.chmod(tap.path, 0o464), lambda: os.chmod(tap.path, 0o644),
         200, None, None),
        ("a read-only folder", lambda: os.chmod(work, 0o555), lambda: os.chmod(work, 0o755),
         423, "the folder of hands.toml is read-only: nothing written", None),
        ("a missing file", lambda: os.rename(tap.path, away), lambda: os.rename(away, tap.path),
         409, "hands.toml is not on disk", None),
        ("a file replaced meanwhile", lambda: editor_save(tap.path, edited), lambda: None,
         409, "hands.toml changed on disk since the page read it: nothing written", edited),
    ]
    for what, make, undo, want, words, after in table:
        version = tap.version()
        before = tap.text()
        make()
        try:
            status, answer = tap.post("/set", {**change, "version": version})
            error = json.loads(answer or "{}").get("error", "")
            check(status == want, f"POST /set on {what}: {want}, got {status} {answer}")
            check(words is None or words in error, f"POST /set on {what} says {words!r}: {error!r}")
            if status != 200:
                check(not os.path.exists(tap.path) or tap.text() == (after or before),
                      f"{what}: the file left as it was:\n{open(tap.path).read() if os.path.exists(tap.path) else ''}")
        finally:
            undo()
    leftovers = [n for n in os.listdir(work) if n.startswith(".hands.toml.") and n != ".hands.toml.swp"]
    check(not leftovers, f"no file of the desk's left beside the map: {leftovers}")
    tap.end(timed=False)


def case_race():
    """An editor saves by rename every 50 to 350 ms for 30 s, each save
    numbered in its first line, while the desk writes as fast as it is
    answered, with the version it last saw; after each save (before the
    next), and at the end, the file holds that save."""
    work = tempfile.mkdtemp(prefix="race-")
    tap = Tap(work)
    done = threading.Event()
    saves, lost = [], []
    rng = random.Random(39)

    def holds(n):
        return f"# save {n}\n" in tap.text()

    def editor():
        end = time.monotonic() + 30
        n = 0
        while time.monotonic() < end:
            n += 1
            editor_save(tap.path, MAP.replace("# hands, tuned by ear\n", f"# hands, tuned by ear\n# save {n}\n"))
            saves.append(n)
            time.sleep(rng.uniform(0.05, 0.35))
            # A desk write caught in the middle of being undone shows for
            # a moment: a save lost is one that does not come back.
            if not holds(n):
                time.sleep(0.05)
                if not holds(n):
                    lost.append(n)
        done.set()

    thread = threading.Thread(target=editor, daemon=True)
    thread.start()
    version = tap.version()
    answers = {}
    beta = 0
    while not done.is_set():
        beta = (beta + 1) % 50
        status, answer = tap.post("/set", {"map": "hands.toml", "rule": "/left/x/smooth", "key": "smooth.beta",
                                           "value": 0.001 * (beta + 1), "version": version})
        if status == 429:
            # The web side's bound, 50 requests a second: as fast as it lets.
            answers[429] = answers.get(429, 0) + 1
            time.sleep(0.02)
            continue
        a = json.loads(answer or "{}")
        kind = status if status != 409 or "while the desk wrote" not in a.get("error", "") else "409, undone"
        answers[kind] = answers.get(kind, 0) + 1
        version = a.get("version") or version
    thread.join()
    print(f"{len(saves)} saves, the desk's answers: {answers}", file=sys.stderr)
    check(len(saves) >= 80, f"the editor saved at least 80 times: {len(saves)}")
    check(answers.get(200, 0) >= 100, f"the desk wrote at least 100 times meanwhile: {answers}")
    check(set(answers) <= {200, 409, "409, undone", 429}, f"the desk answers 200 or 409 only (429 beyond its rate): {answers}")
    check(not lost, f"no save of the editor's lost: {lost} of {len(saves)}")
    check(holds(saves[-1]), f"the file holds the last save, {saves[-1]}:\n{tap.text()}")
    leftovers = [n for n in os.listdir(work) if n.startswith(".hands.toml.") and n != ".hands.toml.swp"]
    check(not leftovers, f"no file of the desk's left beside the map: {leftovers}")
    err = tap.end(timed=False)
    undone = err.count("the desk's write undone")
    check(undone == answers.get("409, undone", 0), f"each undone write said on stderr: {undone}")


def case_learn():
    work = tempfile.mkdtemp(prefix="learn-")
    tap = Tap(work)
    v0 = tap.version()
    status, answer = tap.post("/action", {"action": "learn", "map": "hands.toml", "rule": "width"})
    check(status == 200, f"learn: {status} {answer}")
    # A sweep from -321.5 to 412.25 and back, twice (exact in float32),
    # after the steady 100 of before.
    time.sleep(0.1)
    start = tap.stream.sent
    def sweep(n):
        k = (n - start) % 500
        return -321.5 + (412.25 + 321.5) * (k / 250 if k <= 250 else (500 - k) / 250)
    tap.stream.source = sweep
    while tap.stream.sent < start + 1000:
        time.sleep(0.05)
    tap.stream.source = lambda n: 0.0
    time.sleep(0.1)
    status, answer = tap.post("/action", {"action": "end_learn"})
    check(status == 200, f"end_learn: {status} {answer}")
    v1 = tap.version(("not", v0))
    wanted = MAP.replace("scale = [-600.0, 600.0, 0.0, 1.0]", "scale = [-321.5, 412.25, 0.0, 1.0]")
    check(v1 != v0 and tap.text() == wanted, f"the learnt range written, the output range kept:\n{tap.text()}")
    # Ends the float32 stream cannot hold exactly: written as typed.
    status, answer = tap.post("/action", {"action": "learn", "map": "hands.toml", "rule": "width"})
    check(status == 200, f"learn again: {status} {answer}")
    time.sleep(0.1)
    start = tap.stream.sent
    tap.stream.source = lambda n: (-399.99994, 250.00002)[(n - start) // 25 % 2]
    while tap.stream.sent < start + 200:
        time.sleep(0.05)
    tap.stream.source = lambda n: 0.0
    time.sleep(0.1)
    check(tap.post("/action", {"action": "end_learn"})[0] == 200, "end_learn again")
    tap.version(("not", v1))
    typed = MAP.replace("scale = [-600.0, 600.0, 0.0, 1.0]", "scale = [-400.0, 250.0, 0.0, 1.0]")
    check(tap.text() == typed, f"-399.99994 .. 250.00002 written as -400.0 .. 250.0:\n{tap.text()}")
    for body, want in [({"action": "dance"}, 400), ({"action": "recenter", "hands": "sideways"}, 400),
                       ({"action": "solo", "map": "hands.toml"}, 400)]:
        check(tap.post("/action", body)[0] == want, f"POST /action {body}: {want}")
    check(tap.post("/action", {"action": "resend"}, token=False)[0] == 403, "an action without the token: 403")
    tap.end()


if __name__ == "__main__":
    run_cases(globals(), "tune_test.py")
