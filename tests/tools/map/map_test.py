"""trackosc-tap --map against the real trackosc and hand-made bundles, with
liblo servers, SciPy and Pd (none of them ours) on the other side. Run
inside a private network namespace (tests/support/hermetic.sh).

Usage: map_test.py BIN_DIR SOURCE_DIR CASE
  CASE: orientation, events, reload, start, examples, check, view, narrow
"""
import math
import os
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import ADDRESSES, TYPES, Listener, Process, bundles_of, check, check_tap_hold, wait_for_port_user  # noqa: E402

BIN, SOURCE = sys.argv[1], sys.argv[2]
TAP = os.path.join(BIN, "trackosc-tap")
TRACKOSC = os.path.join(BIN, "trackosc")


def bundle(values):
    """The bridge's 1056-byte bundle, written out from the wire format."""
    out = b"#bundle\0" + struct.pack(">Q", 1)
    for address, tag, value in zip(ADDRESSES, TYPES * 2, values):
        arg = struct.pack(">f", value) if tag == "f" else struct.pack(">i", int(value))
        element = address.encode() + b"\0\0" + b"," + tag.encode() + b"\0\0" + arg
        out += struct.pack(">i", len(element)) + element
    assert len(out) == 1056
    return out


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def map_file(text):
    f = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False, dir=os.environ.get("TMPDIR"))
    f.write(text)
    f.close()
    return f.name


def rule(address, source, extra=""):
    return f'[[output.message]]\naddress = "{address}"\nfrom = "{source}"\n{extra}\n'


def case_orientation():
    """Yaw, pitch and roll against SciPy's intrinsic Y-X-Z Euler angles."""
    import numpy as np
    from scipy.spatial.transform import Rotation
    rng = np.random.default_rng(7)
    turns = [Rotation.random(random_state=rng) for _ in range(300)]
    # Near and at ±90° pitch, where yaw and roll become one turn.
    for pitch in (89.0, 89.9, 89.99, 90.0, -89.9, -90.0):
        for _ in range(10):
            yaw, roll = rng.uniform(-180, 180, 2)
            turns.append(Rotation.from_euler("YXZ", [yaw, pitch, roll], degrees=True))
    path = map_file('[[output]]\nto = "7301"\n' + rule("/i", "left.trigger", 'type = "int"') +
                    rule("/yaw", "left.yaw") + rule("/pitch", "left.pitch") + rule("/roll", "left.roll"))
    out = Listener(7301)
    tap = Process([TAP, "--map", path])
    wait_for_port_user(7022)
    send = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    matrices = []
    for i, turn in enumerate(turns):
        m = np.float32(turn.as_matrix())  # the stream carries float32
        matrices.append(m.astype(np.float64))
        values = [0.0] * 52
        values[5] = i
        values[17:26] = list(m.flatten())
        send.sendto(bundle(values), ("127.0.0.1", 7022))
        time.sleep(0.001)
    time.sleep(0.3)
    tap.stop()
    out.close()
    got = {}
    msgs = out.messages
    for k in range(0, len(msgs) - 3, 4):
        i = msgs[k][3][0]
        got[i] = [msgs[k + j][3][0] for j in (1, 2, 3)]
    check(len(got) == len(turns), f"{len(got)} of {len(turns)} orientations came back")
    worst = 0.0
    for i, m in enumerate(matrices):
        if i not in got:
            continue
        yaw, pitch, roll = got[i]
        check(-90 <= pitch <= 90 and -180 < yaw <= 180 and -180 < roll <= 180, f"ranges: {got[i]}")
        # The angles give back the matrix, whatever the pitch.
        back = Rotation.from_euler("YXZ", [yaw, pitch, roll], degrees=True).as_matrix()
        worst = max(worst, float(np.abs(back - m).max()))
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # SciPy's own word on gimbal lock
            want = Rotation.from_matrix(m).as_euler("YXZ", degrees=True)
        if abs(want[1]) < 89.5:
            def apart(a, b):
                return abs((a - b + 180) % 360 - 180)
            ok = apart(yaw, want[0]) < 0.01 and abs(pitch - want[1]) < 0.01 and apart(roll, want[2]) < 0.01
            check(ok, f"orientation {i}: {got[i]} against SciPy's {list(want)}")
        elif abs(abs(pitch) - 90) < 1e-4:
            check(roll == 0.0, f"at ±90° pitch roll is 0: {got[i]}")
    check(worst < 1e-3, f"the angles rebuild the matrix to within {worst}")


def case_events():
    """Press and release messages against the raw stream's transitions."""
    names = ["1", "2", "3", "4", "start", "bumper", "joystick"]
    rules = "".join(rule(f"/{h}/{b}/down", f"{h}.button.{b}", 'on = "press"') +
                    rule(f"/{h}/{b}/up", f"{h}.button.{b}", 'on = "release"')
                    for h in ("left", "right") for b in names)
    path = map_file('[[output]]\nto = "7311"\n' + rules)
    raw, events = Listener(7310), Listener(7311)
    tap = Process([TAP, "--to", "7310", "--map", path])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(6.0)
    bridge.stop()
    time.sleep(0.2)
    rc, err = tap.stop(signal.SIGINT)
    raw.close()
    events.close()
    check(rc == 0, f"tap exit {rc}: {err}")
    bundles = bundles_of(raw.messages, 52)
    want = []
    for prev, cur in zip(bundles, bundles[1:]):
        for c, h in enumerate(("l", "r")):
            for i, b in enumerate(names):
                k = c * 26 + 6 + i
                if prev[k][3][0] != cur[k][3][0]:
                    hand = "left" if h == "l" else "right"
                    want.append((f"/{hand}/{b}/down", 1.0) if cur[k][3][0] else (f"/{hand}/{b}/up", 0.0))
    got = [(m[1], m[3][0]) for m in events.messages]
    check(len(want) >= 4, f"the simulated hands pressed buttons {len(want)} times in 6 s")
    check(got == want, f"events: {len(got)} sent, {len(want)} transitions in the raw stream; "
                       f"first differences: {[(a, b) for a, b in zip(got, want) if a != b][:3]}")


def case_reload():
    """Saved in place, by rename, deleted and written again, broken: applied
    within half a second, the broken one said and the old one kept, while
    the raw destination gets every bundle and the tap holds none up."""
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "live.toml")

    def version(n, extra=""):
        return f'[[output]]\nto = "7321"\n' + rule(f"/v{n}", "left.position.x", extra)
    write(path, version(1))
    raw, out = Listener(7320), Listener(7321)
    tap = Process([TAP, "--to", "7320", "--map", path])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(1.0)
    start = time.monotonic()
    delays = {}

    def applied(n, since):
        end = since + 2.0
        while time.monotonic() < end:
            hits = [m[0] for m in out.messages[-50:] if m[1] == f"/v{n}"]
            if hits:
                return hits[0] - since
            time.sleep(0.01)
        return None

    t = time.monotonic()
    write(path, version(2))  # in place
    delays["in place"] = applied(2, t)
    t = time.monotonic()
    write(path + ".new", version(3))
    os.replace(path + ".new", path)  # as editors save
    delays["write and rename"] = applied(3, t)
    os.unlink(path)
    time.sleep(0.5)
    t = time.monotonic()
    write(path, version(4))
    delays["delete and write again"] = applied(4, t)
    for how, d in delays.items():
        check(d is not None and d < 0.5, f"{how}: applied after {d} s")
    # Broken: said once, on one line, and version 4 goes on.
    write(path, version(5, "smooth = { min_cutof = 1 }"))
    time.sleep(0.8)
    check(out.messages[-1][1] == "/v4", f"a broken edit keeps the map that runs: {out.messages[-1][1]}")
    # Saved many times in a row, each a new version, while the stream runs.
    for n in range(6, 56):
        write(path + ".new", version(n))
        os.replace(path + ".new", path)
        time.sleep(0.02)
    check(applied(55, time.monotonic()) is not None, "the last of fifty quick saves is applied")
    end = time.monotonic()
    bridge.stop()
    time.sleep(0.2)
    rc, err = tap.stop(signal.SIGINT)
    raw.close()
    out.close()
    check(rc == 0, f"tap exit {rc}")
    check_tap_hold(err, "while the map was reloaded")
    lines = err.splitlines()
    broken = [l for l in lines if "min_cutof" in l]
    check(broken == [f'trackosc-tap: {path}:6:12: unknown key of smooth "min_cutof"; did you mean "min_cutoff"?'],
          f"the broken edit is said once as FILE:LINE:COLUMN: {broken}")
    # What the tap controls: every bundle it received went to the raw
    # destination, none held up by a reload. How many the bridge sent in a
    # second is the machine's, reported.
    received = re.search(r"(\d+) received", err)
    sent = re.search(r"-> 7320: (\d+) sent, 0 refused, 0 dropped", err)
    check(received and sent and sent.group(1) == received.group(1),
          f"the raw destination took every bundle the tap received: {err.strip()[-400:]}")
    per_second = sum(1 for m in raw.messages if start <= m[0] < end and m[1] == "/l/p/x") / (end - start)
    print(f"raw destination: {len([m for m in raw.messages if m[1] == '/l/p/x'])} bundles reached it, "
          f"{per_second:.1f} a second while the map was reloaded")
    print(f"applied after: {', '.join(f'{k} {v * 1000:.0f} ms' for k, v in delays.items() if v is not None)}")


def case_start():
    """What is wrong at the start: one line, exit 2, nothing run."""
    good = map_file('[[output]]\nto = "7331"\n' + rule("/a", "left.trigger"))
    cases = [
        ('[[output]]\nto = "7331"\n' + rule("/a", "left.triger"),
         ':5:8: unknown source "left.triger"; did you mean "left.trigger"?'),
        ('[[output]]\nto = "7331"\n' + rule("/a", "left.trigger", "curve = -1"),
         ":6:9: curve is an exponent above 0 (1: straight, 2: slow start, 0.5: fast start)"),
        ('[[output]]\nto = "7022"\n' + rule("/a", "left.trigger"),
         ':2:6: to "7022": that is where this tap listens, so it would receive its own output'),
    ]
    for text, expected in cases:
        path = map_file(text)
        r = subprocess.run([TAP, "--map", path], capture_output=True, text=True, timeout=30)
        check(r.returncode == 2 and len(r.stderr.splitlines()) == 1 and
              r.stderr.startswith(f"trackosc-tap: {path}{expected}"), f"{expected}: exit {r.returncode}, {r.stderr!r}")
    r = subprocess.run([TAP, "--map", "/no/such/map.toml"], capture_output=True, text=True, timeout=30)
    check(r.returncode == 2 and r.stderr == "trackosc-tap: /no/such/map.toml: No such file or directory\n",
          f"missing file: {r.returncode} {r.stderr!r}")
    r = subprocess.run([TAP, "--check", "--map", good], capture_output=True, text=True, timeout=30)
    check(r.returncode == 0 and r.stdout == f"{good}: good: 1 output, 1 destination, 1 message\n",
          f"--check of a good file: {r.returncode} {r.stdout!r} {r.stderr!r}")
    r = subprocess.run([TAP, "--check", "--map", map_file(cases[0][0])], capture_output=True, text=True, timeout=30)
    check(r.returncode == 2 and len(r.stderr.splitlines()) == 1, f"--check of a bad file: {r.returncode}")


def case_check():
    """--check refuses each file the run refuses at start, with the run's
    own line: what it reads, where it sends (back into --listen included),
    its rates' bounds, a folder."""
    folder = tempfile.mkdtemp()
    midi = '[[midi]]\nport = "t"\n[[midi.message]]\ncc = 1\nfrom = "left.trigger"\n'
    table = [
        ([], '[[output]]\nto = "7022"\n' + rule("/a", "left.trigger"),
         ':2:6: to "7022": that is where this tap listens, so it would receive its own output'),
        (["--listen", "127.0.0.1:7344"], '[[output]]\nto = "7344"\n' + rule("/a", "left.trigger"),
         ':2:6: to "7344": that is where this tap listens, so it would receive its own output'),
        ([], '[[output]]\nto = "7341"\nrate = 1e12\n' + rule("/a", "left.trigger"),
         ":3:8: rate must be from 0.1 to 10000 (a second)"),
        ([], midi + "rate = 1e12\n", ":6:8: rate must be from 0.1 to 10000 (a second)"),
        ([], '[[output]]\nto = "7341"\n' + rule("/a", "left.triger"), ':5:8: unknown source "left.triger"'),
        ([], None, ": is a directory"),
    ]
    for listen, text, expected in table:
        path = folder if text is None else map_file(text)
        run = subprocess.run([TAP, *listen, "--map", path], capture_output=True, text=True, timeout=30)
        checked = subprocess.run([TAP, *listen, "--check", "--map", path], capture_output=True, text=True, timeout=30)
        said = run.stderr.splitlines()
        check(run.returncode == 2 and len(said) == 1 and said[0].startswith(f"trackosc-tap: {path}{expected}"),
              f"the run refuses {expected}: exit {run.returncode}, {run.stderr!r}")
        check(checked.returncode == 2 and checked.stderr == run.stderr and checked.stdout == "",
              f"--check refuses {expected} as the run does: exit {checked.returncode}, {checked.stderr!r}")
    # Where the tap listens elsewhere, 7022 is a destination like any other.
    path = map_file('[[output]]\nto = "7022"\n' + rule("/a", "left.trigger"))
    r = subprocess.run([TAP, "--listen", "127.0.0.1:7345", "--check", "--map", path], capture_output=True, text=True)
    check(r.returncode == 0, f"--check with --listen elsewhere: {r.returncode} {r.stderr!r}")


# A tmux server of this test's own: one already running elsewhere would
# start the tap in its network namespace, not in this one.
TMUX = ["tmux", "-L", f"map-test-{os.getpid()}"]


def screen_of(session):
    return subprocess.run([*TMUX, "capture-pane", "-p", "-t", session], capture_output=True, text=True).stdout


def screen_when(session, text, seconds=5.0):
    """The pane once it shows `text`, or as it is after `seconds`: a reload
    takes well under a second, a loaded machine may take more."""
    end = time.monotonic() + seconds
    while True:
        screen = screen_of(session)
        if text in screen or time.monotonic() > end:
            return screen
        time.sleep(0.1)


def case_view():
    """--map alone in a terminal shows the view, whose line for the map
    keeps the last reload's result: a broken save's FILE:LINE:COLUMN seconds
    later, then the good save that repairs it."""
    if subprocess.run(["sh", "-c", "command -v tmux"], capture_output=True).returncode != 0:
        print("tmux is not installed: skipped")
        sys.exit(77)
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "live.toml")
    write(path, '[[output]]\nto = "7341"\n' + rule("/a", "left.trigger"))
    session = f"map{os.getpid()}"
    subprocess.run([*TMUX, "new-session", "-d", "-s", session, "-x", "160", "-y", "30", TAP, "--map", path],
                   check=True)
    bridge = None
    try:
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        first = screen_when(session, "bundles/s")
        check("trackosc-tap  listening on" in first and "bundles/s" in first, f"--map alone shows the view:\n{first}")
        check(f"map {path}: applied (1 rule)" in first, f"the map's line at the start:\n{first}")
        write(path, '[[output]]\nto = "7341"\n' + rule("/a", "left.trigger", "smooth = { min_cutof = 1 }"))
        screen_when(session, ":6:12:")
        time.sleep(2.0)
        broken = screen_of(session)
        check(f"map {path}:6:12: unknown key of smooth" in broken, f"2 s after a broken save:\n{broken}")
        write(path, '[[output]]\nto = "7341"\n' + rule("/a", "left.trigger") + rule("/b", "right.trigger"))
        good = screen_when(session, "applied (2 rules)")
        check(f"map {path}: applied (2 rules)" in good and ":6:12:" not in good, f"after the good save:\n{good}")
        write(path, '[[output]]\nto = "7341"\n' + rule("/a", "left.trigger") + rule("/b", "right.trigger"))
        time.sleep(1.0)
        check(f"map {path}: applied (2 rules)" in screen_of(session), "a save that changes nothing: applied")
    finally:
        subprocess.run([*TMUX, "kill-session", "-t", session], capture_output=True)
        if bridge is not None:
            bridge.stop()
    # Asked for none: no view, and the reloads' lines on the terminal's stderr.
    subprocess.run([*TMUX, "new-session", "-d", "-s", session, "-x", "160", "-y", "30", TAP, "--map", path,
                    "--no-view"], check=True)
    try:
        wait_for_port_user(7022)
        write(path, '[[output]]\nto = "7341"\n' + rule("/a", "left.trigger"))
        quiet = screen_when(session, "applied")
        check("listening on" not in quiet and f"trackosc-tap: {path}: applied (1 rule)" in quiet,
              f"--no-view: no view, the reload said on stderr:\n{quiet}")
    finally:
        subprocess.run([*TMUX, "kill-session", "-t", session], capture_output=True)


def case_narrow():
    """At 70 columns no line of the view wraps mid-word: each fits the
    width, and what goes on to the next line starts at a word."""
    if subprocess.run(["sh", "-c", "command -v tmux"], capture_output=True).returncode != 0:
        print("tmux is not installed: skipped")
        sys.exit(77)
    path = map_file('[[output]]\nto = "7342"\n' + rule("/a", "left.trigger"))
    session = f"narrow{os.getpid()}"
    subprocess.run([*TMUX, "new-session", "-d", "-s", session, "-x", "70", "-y", "40", TAP, "--map", path,
                    "--to", "7343"], check=True)
    bridge = None
    try:
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        time.sleep(1.0)
        screen = screen_of(session)
    finally:
        subprocess.run([*TMUX, "kill-session", "-t", session], capture_output=True)
        if bridge is not None:
            bridge.stop()
    print(screen)
    lines = screen.splitlines()
    check(any("bundles/s" in l for l in lines) and any("quaternion" in l for l in lines), "the view is there")
    words = {w.strip(",()") for l in lines for w in l.split()}
    for whole in ("quaternion", "deviation", "p99", "catch-up", "refused", "longest", "applied", "joystick"):
        check(whole in words, f"{whole!r} stands whole on one line")
    check(all(len(l) <= 70 for l in lines), "no line is wider than the terminal")


def pd_listens(patch, seconds):
    pd = subprocess.Popen(["pd", "-nogui", "-noaudio", "-nomidi", "-stderr", "-path",
                           os.path.join(SOURCE, "examples", "pd"), "-open", patch],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    time.sleep(seconds)
    pd.send_signal(signal.SIGTERM)
    _, err = pd.communicate(timeout=10)
    return err.splitlines()


def case_examples():
    """Every example map reads, and runs against real listeners."""
    folder = os.path.join(SOURCE, "examples", "maps")
    for name in sorted(os.listdir(folder)):
        if name.endswith(".toml"):
            r = subprocess.run([TAP, "--check", "--map", os.path.join(folder, name)], capture_output=True, text=True)
            check(r.returncode == 0, f"{name}: {r.stderr.strip()}")
    a, b = Listener(9101), Listener(9102)
    tap = Process([TAP, "--map", os.path.join(folder, "hands.toml")])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(2.0)
    bridge.stop()
    time.sleep(0.2)
    _, err = tap.stop(signal.SIGINT)
    a.close()
    b.close()
    # The summary's lines for the map's destinations: what each listener got.
    lines = {l.split(": ", 2)[1]: l.split(": ", 2)[2] for l in err.splitlines() if l.startswith("trackosc-tap: map ")}
    bundles = sum(1 for m in a.messages if m[1] == "/left/x")  # one in each bundle
    check(lines.get("map hands.toml -> 9101") == f"{bundles} sent, 0 refused, 0 dropped",
          f"summary for 9101 against {bundles} bundles received: {lines}")
    check(lines.get("map hands.toml -> 9102") == f"{len(b.messages)} sent, 0 refused, 0 dropped",
          f"summary for 9102 against {len(b.messages)} messages received: {lines}")
    seen = {m[1] for m in a.messages}
    check({"/left/x", "/left/x/smooth", "/left/yaw", "/right/trigger"} <= seen, f"hands.toml, 9101: {sorted(seen)}")
    xs = [m[3][0] for m in a.messages if m[1] == "/left/x"]
    check(len(xs) > 400 and all(0.0 <= x <= 1.0 for x in xs), f"/left/x: {len(xs)} values, all in 0 to 1")
    distances = [m[3][0] for m in b.messages if m[1] == "/hands/distance"]
    check(len(distances) > 400 and all(d > 0 for d in distances), f"/hands/distance: {len(distances)} messages")
    if subprocess.run(["sh", "-c", "command -v pd"], capture_output=True).returncode != 0:
        print("pd not installed: the Pd example is left out")
        return
    tap = Process([TAP, "--map", os.path.join(folder, "pd.toml")])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    lines = pd_listens(os.path.join(SOURCE, "tests", "support", "examples", "pd", "map_test.pd"), 3.0)
    bridge.stop()
    tap.stop()
    errors = [l for l in lines if "error" in l.lower() or "couldn't create" in l]
    check(not errors, f"pd: {errors[:2]}")
    for what in ("left-x", "right-x", "left-trigger"):
        values = [float(l.split()[-1]) for l in lines if l.startswith(what + ":")]
        check(len(values) > 10 and len(set(values)) > 1 and all(0.0 <= v <= 1.0 for v in values),
              f"pd.toml in Pd: {what}: {len(values)} values, {len(set(values))} different, in 0 to 1")


if __name__ == "__main__":
    run_cases(globals(), "map_test.py", "BIN_DIR SOURCE_DIR")
