#!/usr/bin/python3
"""Runs a listener example against the real trackosc and checks that values
from both hands arrive and move.

    examples_test.py pd|python|supercollider TRACKOSC_EXE SOURCE_DIR
"""

import os
import re
import signal
import subprocess
import sys
import time

NUMBER = r"(-?\d+(?:\.\d+)?(?:e[-+]?\d+)?)"


def fail(message):
    print(f"examples_test: {message}", file=sys.stderr)
    sys.exit(1)


def stop(proc):
    """Ends a process we started, by its pid."""
    if proc.poll() is None:
        os.kill(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()


def read_for(proc, stream, seconds):
    """Lines from `stream` of `proc` for about `seconds`, then the process is ended."""
    os.set_blocking(stream.fileno(), False)
    lines, pending = [], b""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and proc.poll() is None:
        chunk = stream.read()
        if chunk:
            pending += chunk
            *done, pending = pending.split(b"\n")
            lines += [l.decode(errors="replace") for l in done]
        else:
            time.sleep(0.02)
    stop(proc)
    rest = stream.read() or b""
    lines += [l.decode(errors="replace") for l in (pending + rest).split(b"\n") if l]
    return lines


def values(lines, pattern):
    return [float(m.group(1)) for m in (re.search(pattern, l) for l in lines) if m]


def check_both_hands(left, right, what):
    for name, got in (("left", left), ("right", right)):
        if len(got) < 3:
            fail(f"{what}: only {len(got)} {name}-hand values arrived")
        if len(set(got)) < 2:
            fail(f"{what}: {name}-hand values never changed: {got[:5]}")


def pd_example(source):
    pd = subprocess.Popen(
        ["pd", "-nogui", "-noaudio", "-nomidi", "-stderr",
         "-path", os.path.join(source, "examples", "pd"),
         "-open", os.path.join(source, "tests", "support", "examples", "pd", "hands_test.pd")],
        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    lines = read_for(pd, pd.stderr, 3.0)
    errors = [l for l in lines if "error" in l.lower() or "couldn't create" in l]
    if errors:
        fail("pd reported: " + errors[0])
    check_both_hands(values(lines, r"^left-pos-x: " + NUMBER),
                     values(lines, r"^right-pos-x: " + NUMBER), "pd example")


def python_example(source):
    script = os.path.join(source, "examples", "python", "listen.py")
    done = subprocess.run([sys.executable, script, "--updates", "6", "--rate", "5"],
                          capture_output=True, timeout=30)
    out = done.stdout.decode()
    if done.returncode != 0:
        fail(f"listen.py exited {done.returncode}: {done.stderr.decode().strip()}")
    pos = r"pos +" + NUMBER
    check_both_hands(values(out.splitlines(), r"^left +" + pos),
                     values(out.splitlines(), r"^right +" + pos), "python example")
    if not re.search(r"trigger +\d+ +buttons [1234sbj.]{7}$", out, re.M):
        fail("listen.py lines lack trigger and buttons: " + out.splitlines()[0])

    # Ctrl-C ends it cleanly: exit 0, no traceback.
    live = subprocess.Popen([sys.executable, script], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.5)
    os.kill(live.pid, signal.SIGINT)
    try:
        _, err = live.communicate(timeout=5)
    except subprocess.TimeoutExpired:
        stop(live)
        fail("listen.py did not end on Ctrl-C")
    if live.returncode != 0 or b"Traceback" in err:
        fail(f"listen.py on Ctrl-C: exit {live.returncode}, {err.decode().strip()[:200]}")

    # Bad arguments: one line, non-zero exit.
    bad = subprocess.run([sys.executable, script, "--port", "0"], capture_output=True, timeout=10)
    if bad.returncode == 0 or len(bad.stderr.decode().strip().splitlines()) != 1:
        fail(f"listen.py --port 0: exit {bad.returncode}, stderr {bad.stderr.decode()!r}")


def supercollider_example(source):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", QTWEBENGINE_DISABLE_SANDBOX="1")
    sc = subprocess.Popen(
        ["sclang", os.path.join(source, "tests", "support", "examples", "supercollider", "run_example.scd"),
         os.path.join(source, "examples", "supercollider", "trackosc.scd")],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    lines = read_for(sc, sc.stdout, 25.0)
    errors = [l for l in lines if l.startswith("ERROR") or "Parse error" in l]
    if errors:
        fail("sclang reported: " + errors[0])
    pos = r"pos +" + NUMBER
    check_both_hands(values(lines, r"^left +" + pos), values(lines, r"^right +" + pos),
                     "supercollider example")


EXAMPLES = {"pd": pd_example, "python": python_example, "supercollider": supercollider_example}


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in EXAMPLES:
        print("usage: examples_test.py pd|python|supercollider TRACKOSC_EXE SOURCE_DIR", file=sys.stderr)
        return 2
    which, exe, source = sys.argv[1:]
    bridge = subprocess.Popen([exe], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        EXAMPLES[which](source)
    finally:
        stop(bridge)
    print(f"{which} example: both hands arrive and move")
    return 0


if __name__ == "__main__":
    sys.exit(main())
