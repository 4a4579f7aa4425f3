"""trackosc-tap --control and the view's keys, end to end: OSC messages to
the control port (a table of valid and invalid ones, while the real
trackosc streams), solo, end of solo and resend on a JACK port of a server
of the test's own (jack_midi_dump on the other side), a recentre that is
kept across a restart, and the keys of the view under tmux. Run inside a
private network namespace (tests/support/hermetic.sh).

Usage: control_test.py BIN_DIR CASE
"""
import itertools
import math
import os
import re
import shutil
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
from harness import ADDRESSES, TAP, TRACKOSC, TYPES, Counter, Listener, Process, check, check_tap_hold, wait_for_port_user  # noqa: E402
from jack_midi import JackServer, MidiDump, connected, eventually, need_jack, skip  # noqa: E402

CONTROL = 9100


# OSC, written out from the 1.0 format: padded strings, big-endian words.
def pad(b):
    return b + b"\0" * (4 - len(b) % 4)


def osc(address, *args):
    tags, data = ",", b""
    for a in args:
        if isinstance(a, str):
            tags, data = tags + "s", data + pad(a.encode())
        elif isinstance(a, float):
            tags, data = tags + "f", data + struct.pack(">f", a)
        else:
            tags, data = tags + "i", data + struct.pack(">i", a)
    return pad(address.encode()) + pad(tags.encode()) + data


def bundle(*elements):
    return b"#bundle\0" + struct.pack(">Q", 1) + b"".join(struct.pack(">i", len(e)) + e for e in elements)


def nested(element, depth):
    for _ in range(depth):
        element = bundle(element)
    return element


def stream_bundle(values):
    """The bridge's 1056-byte bundle, from the wire format."""
    out = b"#bundle\0" + struct.pack(">Q", 1)
    for address, tag, value in zip(ADDRESSES, TYPES * 2, values):
        arg = struct.pack(">f", value) if tag == "f" else struct.pack(">i", int(value))
        element = address.encode() + b"\0\0" + b"," + tag.encode() + b"\0\0" + arg
        out += struct.pack(">i", len(element)) + element
    assert len(out) == 1056
    return out


def yawed(yaw_degrees, position, values=None):
    """The left hand turned by `yaw` about Y (R = Ry(yaw)) at `position`."""
    values = values or [0.0] * 52
    c, s = math.cos(math.radians(yaw_degrees)), math.sin(math.radians(yaw_degrees))
    values[0:3] = position
    values[17:26] = [c, 0, s, 0, 1, 0, -s, 0, c]
    values[26 + 17:26 + 26] = [1, 0, 0, 0, 1, 0, 0, 0, 1]
    return values


class Stream:
    """Hand-made bundles to the tap, 250 a second, of whatever `values` holds."""

    def __init__(self, values):
        self.values = values
        self.stopping = False
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        next_at = time.monotonic()
        while not self.stopping:
            values = self.values() if callable(self.values) else self.values
            self.sock.sendto(stream_bundle(values), ("127.0.0.1", 7022))
            next_at += 0.004
            time.sleep(max(0.0, next_at - time.monotonic()))

    def stop(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def send(datagram):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.sendto(datagram, ("127.0.0.1", CONTROL))
    s.close()


def write_map(text, name="hands.toml"):
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write(text)
    return path


def addresses_between(listener, a, b):
    return {m[1] for m in listener.messages if a <= m[0] < b}


def settle_and_look(listener, wait=0.2, window=0.4):
    time.sleep(wait)
    start = time.monotonic()
    time.sleep(window)
    return addresses_between(listener, start, time.monotonic())


MAP = """[[output]]
to = "9401"
  [[output.message]]
  address = "/trig"
  from = "left.trigger"
  [[output.message]]
  name = "joy"
  address = "/joy"
  from = "left.joystick.x"
"""

BOTH = {"/trig", "/joy"}
M = "hands.toml"

# Each message to the control port, what the tap makes of it (taken, or the
# kind of refusal its closing line counts) and, for some, which of the
# map's addresses arrive afterwards.
TABLE = [
    ("solo of a rule by name", osc("/solo", M, "joy"), "taken", {"/joy"}),
    ("end of solo", osc("/solo"), "taken", BOTH),
    ("solo of a rule by address", osc("/solo", M, "/trig"), "taken", {"/trig"}),
    ("end of solo again", osc("/solo"), "taken", BOTH),
    ("mute", osc("/mute", M, "/trig", 1), "taken", {"/joy"}),
    ("unmute", osc("/mute", M, "/trig", 0), "taken", BOTH),
    ("a bundle muting both", bundle(osc("/mute", M, "/trig", 1), osc("/mute", M, "joy", 1)), "taken", set()),
    ("nested bundles unmuting both", bundle(osc("/mute", M, "/trig", 0), bundle(osc("/mute", M, "joy", 0))),
     "taken", BOTH),
    ("recentre both hands", osc("/recenter"), "taken", None),
    ("recentre the left hand", osc("/recenter", "left"), "taken", None),
    ("recentre the right hand", osc("/recenter", "right"), "taken", None),
    ("resend", osc("/resend"), "taken", None),
    ("unknown address", osc("/learn-me", M, "joy"), "unknown address", BOTH),
    ("solo with an int", osc("/solo", 3), "wrong arguments", BOTH),
    ("solo with one name", osc("/solo", M), "wrong arguments", BOTH),
    ("mute without its flag", osc("/mute", M, "joy"), "wrong arguments", BOTH),
    ("mute with 2", osc("/mute", M, "joy", 2), "wrong arguments", BOTH),
    ("mute with a float flag", osc("/mute", M, "joy", 1.0), "wrong arguments", BOTH),
    ("recentre of no hand", osc("/recenter", "middle"), "wrong arguments", BOTH),
    ("resend with an argument", osc("/resend", 1), "wrong arguments", BOTH),
    ("solo of a rule no map has", osc("/solo", M, "nothing"), "unknown map or rule", BOTH),
    ("mute in a map that is not there", osc("/mute", "other.toml", "joy", 1), "unknown map or rule", BOTH),
    ("text", b"hello", "unreadable", BOTH),
    ("a bundle whose second element runs past its end",
     bundle(osc("/mute", M, "joy", 1)) + struct.pack(">i", 64) + osc("/resend"), "unreadable", BOTH),
    ("bundles nested ten deep", nested(osc("/resend"), 10), "unreadable", BOTH),
    ("a bundle of 17 messages", bundle(*[osc("/resend")] * 17), "unreadable", BOTH),
]


def case_messages():
    """The table, one message at a time, while the real trackosc streams:
    each valid one acts, each invalid one is refused and counted by kind,
    one stderr line a kind at most once a second; the tap never holds the
    raw destination's datagrams up for it; a stream bundle sent to the control port
    is refused there, never forwarded."""
    path = write_map(MAP)
    out = Listener(9401)
    raw = Counter(9400)
    tap = Process([TAP, "--map", path, "--to", "9400", "--control", str(CONTROL)])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    try:
        check(eventually(lambda: len(out.messages) > 100), "the map sends")
        began = time.monotonic()
        for what, datagram, verdict, arriving in TABLE:
            send(datagram)
            if arriving is not None:
                got = settle_and_look(out)
                check(got == arriving, f"{what}: {sorted(arriving)} arrive, not {sorted(got)}")
            else:
                time.sleep(0.1)
        # Five of one kind within a second, more than a second after the
        # last of its kind: said once.
        time.sleep(1.1)
        for _ in range(5):
            send(osc("/burst"))
        send(stream_bundle([0.0] * 52))
        time.sleep(0.5)
        ended = time.monotonic()
        seconds = [raw.between(began + i, began + i + 1) for i in range(int(ended - began))]
        # Counted as this thread heard them, which a loaded machine delays
        # by as much as the bridge's own lateness: shown, and the tap's own
        # hold judged below.
        print(f"the raw destination, each second of the table: {seconds}")
    finally:
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        out.close()
        raw.close()
    forwarded = len(raw.times)
    check(rc == 0, f"the tap ends with 0: {rc} {err}")
    check_tap_hold(err, "the raw destination, while the control port takes the table")
    kinds = {}
    for _, _, verdict, _ in TABLE:
        kinds[verdict] = kinds.get(verdict, 0) + 1
    kinds["unknown address"] += 5
    kinds["unreadable"] += 1  # the stream's bundle: more messages than a control datagram holds
    taken = kinds.pop("taken") + 2  # two actions of each of the two bundles
    order = ["unknown address", "wrong arguments", "unknown map or rule", "unreadable"]
    refused = ", ".join(f"{kinds[k]} {k}" for k in order)
    want = f"control 127.0.0.1:{CONTROL}: {taken} taken, {sum(kinds.values())} refused ({refused})"
    check(want in err, f"the closing line is '{want}': {err}")
    lines = [l for l in err.splitlines() if "control port: refused" in l]
    check(any("/learn-me" in l and "unknown address" in l for l in lines), f"a line names the unknown address: {lines}")
    check(any("does not read" in l for l in lines), f"a line says a datagram does not read: {lines}")
    check(any('/solo: hands.toml has no rule named "nothing"' in l for l in lines),
          f"a line says which rule is not there: {lines}")
    check(any("wrong arguments" in l for l in lines), f"a line says the arguments were wrong: {lines}")
    burst = [l for l in lines if "/burst" in l]
    check(len(burst) == 1, f"five refusals of a kind within a second, said once: {burst}")
    received = re.search(r"(\d+) received, (\d+) forwarded", err)
    check(received and int(received.group(1)) == int(received.group(2)) == forwarded,
          f"only the stream was received and forwarded ({forwarded} at the raw destination): {err}")


def case_refused_at_start():
    """The control port is never the stream's port or a destination's."""
    path = write_map(MAP)
    rows = [
        (["--control", "7022"], "the port the tap listens on"),
        (["--control", "9400", "--to", "9400"], "--to 9400"),
        (["--control", "9400", "--to", "localhost:9400"], "--to localhost:9400"),
        (["--control", "9401"], "listens"),  # the map's own destination
    ]
    for args, words in rows:
        r = subprocess.run([TAP, "--map", path] + args, capture_output=True, text=True, timeout=20)
        lines = r.stderr.strip().splitlines()
        check(r.returncode == 2 and len(lines) == 1 and words in r.stderr,
              f"{args}: exit 2 with one line naming {words!r}: {r.returncode} {r.stderr!r}")
    r = subprocess.run([TAP, "--control", "9100"], capture_output=True, text=True, timeout=20)
    check(r.returncode == 2 and "--map" in r.stderr, f"--control without --map: {r.returncode} {r.stderr!r}")


# --- JACK: solo, end of solo and resend, as a DAW's MIDI learn sees them.

JACK_MAP = """[[midi]]
api = "jack"
connect = "midi-monitor:input"
  [[midi.message]]
  name = "one"
  cc = 1
  channel = 1
  from = "left.trigger"
  scale = [0, 255, 0, 127]
  [[midi.message]]
  name = "two"
  cc = 2
  channel = 1
  from = "left.joystick.x"
  scale = [0, 255, 0, 127]
  [[midi.message]]
  name = "three"
  cc = 3
  channel = 1
  from = "left.joystick.y"
  scale = [0, 255, 0, 127]
"""


def controllers(events):
    return {e[1] for e in events if len(e) == 3 and e[0] == 0xB0}


def case_jack_solo():
    """Three controllers that all change: /solo of one, only its messages
    arrive and keep arriving; end of solo, all three again; with the hands
    still, nothing, and /resend: each controller's value once, at once."""
    need_jack()
    server = JackServer(period=256)
    dump = None
    try:
        dump = MidiDump()
        moving = {"on": True, "i": 0}

        def values():
            v = [0.0] * 52
            if moving["on"]:
                moving["i"] += 1
            i = moving["i"]
            v[3], v[4], v[5] = (i * 2) % 256, (i * 3) % 256, (i * 5) % 256
            return v
        tap = Process([TAP, "--map", write_map(JACK_MAP, "daw.toml"), "--control", str(CONTROL)])
        check(eventually(connected, 10), "the tap's port is connected to jack_midi_dump")
        stream = Stream(values)
        time.sleep(0.5)
        now = time.monotonic()
        check(controllers(dump.between(now - 0.3, now)) == {1, 2, 3}, "all three controllers change")
        send(osc("/solo", "daw.toml", "two"))
        time.sleep(0.2)
        a = time.monotonic()
        time.sleep(0.6)
        halves = [dump.between(a, a + 0.3), dump.between(a + 0.3, a + 0.6)]
        check(all(controllers(h) == {2} for h in halves), f"while soloed only CC 2 arrives: {[controllers(h) for h in halves]}")
        check(all(len(h) >= 10 for h in halves), f"and keeps arriving: {[len(h) for h in halves]} in each 0.3 s")
        send(osc("/solo"))
        time.sleep(0.2)
        a = time.monotonic()
        time.sleep(0.4)
        check(controllers(dump.between(a, time.monotonic())) == {1, 2, 3}, "after the solo all three again")
        moving["on"] = False
        time.sleep(0.3)
        a = time.monotonic()
        time.sleep(0.4)
        check(dump.between(a, time.monotonic()) == [], "with the hands still nothing is sent")
        i = moving["i"]
        want = sorted((0xB0, cc, round(v * 127 / 255)) for cc, v in ((1, (i * 5) % 256), (2, (i * 2) % 256),
                                                                       (3, (i * 3) % 256)))
        a = time.monotonic()
        send(osc("/resend"))
        time.sleep(0.5)
        got = [(t, e) for t, e in zip(dump.times, dump.events) if t >= a]
        check(sorted(e for _, e in got) == want, f"/resend: each value once, {want}, not {[e for _, e in got]}")
        check(got and got[-1][0] - got[0][0] < 0.05, f"at once: {[round(t - a, 3) for t, _ in got]}")
        stream.stop()
        rc, err = tap.stop(signal.SIGINT)
        check(rc == 0 and "3 taken, 0 refused" in err, f"the tap counted three actions: {rc} {err}")
    finally:
        if dump:
            dump.stop()
        server.stop()


# --- Recentre by the control port, kept across a restart.

RECENTRE_MAP = """[[output]]
to = "9402"
  [[output.message]]
  address = "/h"
  from = "left.heading"
  [[output.message]]
  address = "/x"
  from = "left.offset.x"
  [[output.message]]
  address = "/z"
  from = "left.offset.z"
"""


def newest(listener, address):
    for m in reversed(listener.messages):
        if m[1] == address:
            return m[3][0]
    return None


def near(listener, want):
    got = {a: newest(listener, a) for a in want}
    return all(got[a] is not None and abs(got[a] - w) < 0.01 for a, w in want.items()), got


def case_recenter_kept():
    """/recenter s "left": heading and offsets are 0 for the pose held and
    follow the hand after it, as worked out by hand; after a restart of the
    tap (its state folder a temporary one) the recentre holds."""
    state = tempfile.mkdtemp()
    os.environ["XDG_STATE_HOME"] = state
    path = write_map(RECENTRE_MAP)
    out = Listener(9402)
    pose = {"v": yawed(30.0, [100.0, 50.0, -200.0])}
    stream = Stream(lambda: pose["v"])
    try:
        tap = Process([TAP, "--map", path, "--control", str(CONTROL)])
        before = {"/h": 30.0, "/x": 100.0, "/z": -200.0}
        check(eventually(lambda: near(out, before)[0]), f"before: the raw yaw and position: {near(out, before)[1]}")
        send(osc("/recenter", "left"))
        zero = {"/h": 0.0, "/x": 0.0, "/z": 0.0}
        check(eventually(lambda: near(out, zero)[0], 2), f"after /recenter left: 0 for the pose held: {near(out, zero)[1]}")
        # Turned 20° more and 100 mm further back: heading 20; offset
        # Ry(30°)ᵀ·(0, 0, -100) = (100 sin 30°, 0, -100 cos 30°).
        pose["v"] = yawed(50.0, [100.0, 50.0, -300.0])
        want = {"/h": 20.0, "/x": 50.0, "/z": -100 * math.cos(math.radians(30))}
        check(eventually(lambda: near(out, want)[0], 2), f"and follows the hand: {near(out, want)[1]} not {want}")
        rc, err = tap.stop(signal.SIGINT)
        check(rc == 0, f"the tap ends with 0: {rc} {err}")
        kept = os.path.join(state, "trackosc", "recenter.txt")
        check(os.path.exists(kept), f"the recentre is kept in {kept}")
        out.messages.clear()
        tap = Process([TAP, "--map", path])
        check(eventually(lambda: near(out, want)[0]), f"after a restart the recentre holds: {near(out, want)[1]}")
        tap.stop(signal.SIGINT)
    finally:
        stream.stop()
        out.close()


# The recentre of docs/maps.md with the simulated base's start buttons: a
# hold shorter than its 0.18 s presses recentres once a press, every 1.75 s;
# the example's second never does.
HOLD_MAP = """[recenter]
left = "left.button.start"
right = "right.button.start"
hold = {hold}
[[output]]
to = "9404"
  [[output.message]]
  address = "/h"
  from = "left.heading"
"""


def case_rehearsed_hold():
    """With the real trackosc on the simulated base, for 5 s: each hold's
    recentres as the file the tap keeps them in shows them."""
    for hold, recentred in [("0.1", True), ("1.0", False)]:
        state = tempfile.mkdtemp()
        os.environ["XDG_STATE_HOME"] = state
        kept = os.path.join(state, "trackosc", "recenter.txt")
        tap = Process([TAP, "--map", write_map(HOLD_MAP.format(hold=hold))])
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        seen = set()
        end = time.monotonic() + 5.0
        while time.monotonic() < end:
            if os.path.exists(kept):
                seen.add(open(kept).read())
            time.sleep(0.05)
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        check(rc == 0, f"hold = {hold}: the tap ends with 0: {rc} {err}")
        hands = {line.split()[0] for text in seen for line in text.splitlines() if line.strip() and line[0] != "#"}
        if recentred:
            # A press at most 1.75 s after the start, then two more: both
            # hands, each kept again with a new pose.
            check(len(seen) >= 2 and hands == {"left", "right"},
                  f"hold = {hold}: both hands recentred, again with each press: {sorted(seen)}")
        else:
            check(not seen, f"hold = {hold}: the simulated presses recentre nothing: {sorted(seen)}")


# --- The view's keys, in a terminal of tmux's.

KEYS_MAP = """[[output]]
to = "9403"
  [[output.message]]
  name = "a"
  address = "/a"
  from = "left.trigger"
  scale = [0, 255, 0, 1]
  [[output.message]]
  address = "/b"
  from = "left.joystick.x"
"""


class Terminal:
    """A tmux session of its own, its server's socket in a folder of ours."""

    def __init__(self, folder):
        self.base = ["tmux", "-S", os.path.join(folder, "tmux.sock")]
        subprocess.run(self.base + ["-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "40",
                                    "bash --norc --noprofile"], check=True, timeout=10)

    def type(self, *keys):
        subprocess.run(self.base + ["send-keys"] + list(keys), check=True, timeout=10)

    def screen(self):
        return subprocess.run(self.base + ["capture-pane", "-p"], capture_output=True, text=True, timeout=10).stdout

    def end(self):
        subprocess.run(self.base + ["kill-server"], timeout=10)


def pid_of(path):
    eventually(lambda: os.path.exists(path) and open(path).read().strip())
    return int(open(path).read())


def case_keys():
    """Under tmux: the view shows the control port's counts and the keys; s solos the first named rule
    and then the next, Esc ends the solo, m mutes the selected rule, each
    shown and acted on; L learns the selected rule's range, shown in the
    view as it learns and, pressed again, what it wrote; Ctrl-C and SIGTERM
    both give the terminal its line mode and echo back. With stdin not a
    terminal, no keys."""
    if not shutil.which("tmux"):
        skip("tmux not found")
    folder = tempfile.mkdtemp()
    path = write_map(KEYS_MAP)
    out = Listener(9403)
    stream = Stream([0.0] * 3 + [7.0, 0.0, 9.0] + [0.0] * 46)
    term = Terminal(folder)
    try:
        run = f"sh -c 'echo $$ > {folder}/pid; exec {TAP} --watch --map {path} --control {CONTROL}'; stty -a > {folder}/stty1"
        term.type(run, "Enter")
        check(eventually(lambda: "keys: r recentre" in term.screen()), f"the view shows the keys: {term.screen()}")
        check(settle_and_look(out) == {"/a", "/b"}, "both rules send")
        send(osc("/resend"))
        send(osc("/resend", 1))
        shown = f"control 127.0.0.1:{CONTROL}: 1 taken, 1 refused (1 wrong arguments)"
        check(eventually(lambda: shown in term.screen(), 3), f"the view shows '{shown}': {term.screen()}")
        steps = [("s", "soloed: hands.toml a", {"/a"}), ("s", "soloed: hands.toml /b", {"/b"}),
                 ("Escape", "solo: none", {"/a", "/b"}), ("m", "muted: hands.toml /b", {"/a"})]
        for key, shown, arriving in steps:
            term.type(key)
            check(eventually(lambda: shown in term.screen(), 3), f"{key}: the view shows '{shown}': {term.screen()}")
            got = settle_and_look(out)
            check(got == arriving, f"{key}: {sorted(arriving)} arrive, not {sorted(got)}")
        # The trigger swept from 20 to 200 while a learns.
        term.type("n")
        check(eventually(lambda: "rule: hands.toml a (1 of 2)" in term.screen(), 3), f"n selects a: {term.screen()}")
        held = [0.0] * 3 + [7.0, 0.0, 9.0] + [0.0] * 46
        sweep = itertools.cycle([20, 80, 140, 200, 140, 80])
        stream.values = lambda: held[:5] + [float(next(sweep))] + held[6:]
        term.type("L")
        learning = "learning a in hands.toml: move through its extent, then press L again (so far 20.0 .. 200.0)"
        check(eventually(lambda: learning in term.screen(), 3), f"L: the view shows '{learning}': {term.screen()}")
        term.type("L")
        learnt = "learnt a in hands.toml: scale = [20.0, 200.0, 0.0, 1.0] written"
        check(eventually(lambda: learnt in term.screen(), 3), f"L again: the view shows '{learnt}': {term.screen()}")
        check("scale = [20, 200, 0, 1]" in open(path).read(), f"the range written into the file: {open(path).read()}")
        stream.values = held
        term.type("C-c")
        check(eventually(lambda: os.path.exists(f"{folder}/stty1") and os.path.getsize(f"{folder}/stty1") > 0),
              "the tap ended by Ctrl-C")
        # A second run, ended by SIGTERM through its pid.
        os.remove(f"{folder}/pid")
        term.type(run.replace("stty1", "stty2"), "Enter")
        check(eventually(lambda: "keys: r recentre" in term.screen()), "the view again")
        os.kill(pid_of(f"{folder}/pid"), signal.SIGTERM)
        check(eventually(lambda: os.path.exists(f"{folder}/stty2") and os.path.getsize(f"{folder}/stty2") > 0),
              "the tap ended by SIGTERM")
        for name in ("stty1", "stty2"):
            modes = open(f"{folder}/{name}").read().split()
            check("icanon" in modes and "echo" in modes, f"{name}: line mode and echo are back: {modes}")
        # Keys from a pipe are no keys.
        term.type("clear", "Enter")
        term.type(f"echo s | {TAP} --watch --map {path}", "Enter")
        check(eventually(lambda: "listening on" in term.screen()), "the view with stdin a pipe")
        time.sleep(0.5)
        check("keys:" not in term.screen(), f"no keys shown when stdin is not a terminal: {term.screen()}")
        check(settle_and_look(out) == {"/a", "/b"}, "and nothing soloed")
        term.type("C-c")
        time.sleep(0.5)
    finally:
        term.end()
        stream.stop()
        out.close()


run_cases(globals(), "control_test.py")
