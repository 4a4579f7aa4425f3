"""The forwarding thread's scheduling as the kernel has it (policy and
priority in /proc/PID/task/*/stat), against what the tap says of it at the
end: real-time as root and as a user granted CAP_SYS_NICE as a unit's
AmbientCapabilities= grants it; normal, with the line that says why, for a
user without the right and with --no-realtime; through rtkit on a private
system bus where rtkit can run; back to normal priority, alive, in a flood
that never lets it sleep. Every other thread at normal priority and named. Run inside the suite's private network namespace.

Usage: realtime_test.py BIN_DIR CASE   (CASE: root, capability, unprivileged,
                                         opted_out, rtkit, flood)
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import BUS_CONFIG, TAP, TRACKOSC, Listener, Process, check, wait_for_port_user  # noqa: E402

SCHED_OTHER, SCHED_FIFO, SCHED_RR = 0, 1, 2
# A user of its own for the tap, as a service would have.
NOBODY = ["--reuid=nobody", "--regid=nogroup", "--clear-groups"]


def threads(pid):
    """{tid: (name, policy, rt_priority)} from /proc/PID/task/*/stat."""
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                stat = f.read()
        except FileNotFoundError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        # Fields 40 and 41 of proc(5): rt_priority and policy (the third field is fields[0]).
        out[int(tid)] = (name, int(fields[38]) & 0xff, int(fields[37]))
    return out


def run_tap(prefix=(), extra=(), env=None):
    """Runs the tap with the bridge for a second; its threads while it ran,
    its exit status and what it said at the end."""
    work = tempfile.mkdtemp()
    os.chmod(work, 0o777)
    listener = Listener(7301)
    tap = Process(list(prefix) + [TAP, "--to", "7301", "--record", os.path.join(work, "r.pcap"), "--no-view",
                                  *extra], env=env)
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(1.0)
    seen = threads(tap.p.pid)
    bridge.stop()
    rc, err = tap.stop(signal.SIGINT)
    listener.close()
    shutil.rmtree(work, ignore_errors=True)
    check(rc == 0, f"the tap ends with 0: {rc} {err[-400:]!r}")
    check(len(listener.messages) > 200, f"it forwarded the stream: {len(listener.messages)} messages")
    return seen, err


def check_threads(seen, forwarding, what):
    """The forwarding thread (the process's first, named as the program)
    with `forwarding` (policy, priority); every other normal and named."""
    main = [t for t in seen.values() if t[0] == "trackosc-tap"]
    check(len(main) == 1, f"{what}: one thread named trackosc-tap: {sorted(seen.values())}")
    if main:
        check(main[0][1:] == forwarding, f"{what}: the forwarding thread's policy and priority {main[0][1:]}, "
                                         f"expected {forwarding}")
    others = [t for t in seen.values() if t[0] != "trackosc-tap"]
    check(len(others) >= 2, f"{what}: the console's and the recorder's threads are there: {others}")
    for name, policy, priority in others:
        check(name.startswith("tap "), f"{what}: the thread {name!r} is named")
        check((policy, priority) == (SCHED_OTHER, 0), f"{what}: {name} at normal priority, got {policy} {priority}")


def said(err):
    return next((l.split("forwarding thread: ", 1)[1] for l in err.splitlines() if "forwarding thread: " in l), "")


def setpriv_or_skip():
    if os.geteuid() != 0 or shutil.which("setpriv") is None:
        print("needs root and setpriv to give the tap a user of its own", file=sys.stderr)
        sys.exit(77)


def case_root():
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    seen, err = run_tap()
    check_threads(seen, (SCHED_FIFO, 4), "root")
    check(said(err).startswith("real-time, priority 4, directly"), f"root: says so: {said(err)!r}")


def case_capability():
    setpriv_or_skip()
    seen, err = run_tap(["setpriv", *NOBODY, "--inh-caps=+sys_nice", "--ambient-caps=+sys_nice"])
    check_threads(seen, (SCHED_FIFO, 4), "CAP_SYS_NICE")
    check(said(err) == "real-time, priority 4, directly (CAP_SYS_NICE)", f"CAP_SYS_NICE: says so: {said(err)!r}")


def case_unprivileged():
    setpriv_or_skip()
    # No system bus at this address: rtkit cannot be asked either.
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/bus")
    seen, err = run_tap(["setpriv", *NOBODY, "--inh-caps=-all", "--bounding-set=-sys_nice"], env=env)
    check_threads(seen, (SCHED_OTHER, 0), "no right")
    line = said(err)
    check(line.startswith("normal priority: ulimit -r is 0 and rtkit refused: ") and
          "the audio group's limits grant it (adduser $USER audio, then log in again)" in line,
          f"no right: why, and the step that grants it: {line!r}")
    check(sum("forwarding thread: " in l for l in err.splitlines()) == 1, f"no right: said once: {err!r}")


def case_opted_out():
    seen, err = run_tap(extra=["--no-realtime"])
    check_threads(seen, (SCHED_OTHER, 0), "--no-realtime")
    check(said(err) == "normal priority: --no-realtime", f"--no-realtime: says so: {said(err)!r}")


MIDI_MAP = '[[midi]]\napi = "jack"\n\n[[midi.message]]\ncc = 1\nfrom = "left.trigger"\n'


def case_midi():
    """A MIDI port's thread carries a synthesizer's timing: at the
    forwarding thread's real-time priority, and at normal priority with
    --no-realtime."""
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    import jack_midi  # its own JACK server's name, before any JACK client starts
    jack_midi.need_jack()
    server = jack_midi.JackServer()
    try:
        path = os.path.join(tempfile.mkdtemp(), "midi.toml")
        with open(path, "w") as f:
            f.write(MIDI_MAP)
        for extra, want in (([], (SCHED_FIFO, 4)), (["--no-realtime"], (SCHED_OTHER, 0))):
            seen, err = run_tap(extra=["--map", path, *extra])
            # The port's thread is the first of its name: the JACK client's
            # own threads, which it starts, take its name and not its priority.
            midi = [seen[tid][1:] for tid in sorted(seen) if seen[tid][0] == "tap midi"]
            check(midi[:1] == [want] and all(t == (SCHED_OTHER, 0) for t in midi[1:]),
                  f"{extra}: the MIDI port's thread and the JACK client's {midi}, expected {want} and normal: "
                  f"{err[-300:]!r}")
    finally:
        server.stop()


FLOODER = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    for _ in range(100):
        s.sendto(b"x" * 1056, ("127.0.0.1", 7022))
"""


def case_flood():
    """A flood it cannot keep up with: RLIMIT_RTTIME's warning takes the
    thread back to normal priority before the kernel would end the tap."""
    if os.geteuid() != 0:
        print("needs root", file=sys.stderr)
        sys.exit(77)
    tap = Process([TAP, "--to", "7301", "--no-view"])
    wait_for_port_user(7022)
    flooders = [Process([sys.executable, "-c", FLOODER, "2.0"]) for _ in range(4)]
    for f in flooders:
        f.p.wait()
    seen = threads(tap.p.pid)
    rc, err = tap.stop(signal.SIGINT)
    check(rc == 0, f"flood: the tap ends with 0, not killed by the kernel: {rc} {err[-400:]!r}")
    check_threads(seen, (SCHED_OTHER, 0), "flood, afterwards")
    given_up = [l for l in err.splitlines() if "forwarding thread: " in l]
    check(len(given_up) == 2 and all("real-time given up" in l for l in given_up),
          f"flood: said when it gave real-time up, and at the end: {given_up}")


# rtkit asks polkit; a user without a desktop session is refused by the
# action's defaults, so the test's polkit is given a rule as a site would.
RULE = """polkit.addRule(function(action, subject) {
    if (action.id.indexOf("org.freedesktop.RealtimeKit1.") == 0) return polkit.Result.YES;
});
"""
RTKIT, POLKIT = "/usr/libexec/rtkit-daemon", "/usr/lib/polkit-1/polkitd"


def case_rtkit():
    setpriv_or_skip()
    if not all(os.path.exists(p) for p in (RTKIT, POLKIT)) or shutil.which("dbus-daemon") is None:
        print("needs rtkit, polkitd and dbus-daemon", file=sys.stderr)
        sys.exit(77)
    # The rule goes into polkit's rules folder in a mount namespace of the test's own.
    if os.environ.get("TRACKOSC_RTKIT_MOUNTS") != "1":
        os.environ["TRACKOSC_RTKIT_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs none /etc/polkit-1/rules.d && exec \"$@\"", "sh", sys.executable,
                              *sys.argv])
    with open("/etc/polkit-1/rules.d/50-trackosc-test.rules", "w") as f:
        f.write(RULE)
    work = tempfile.mkdtemp(prefix="trackosc-rtkit-")
    os.chmod(work, 0o755)
    bus = os.path.join(work, "bus")
    with open(os.path.join(work, "bus.conf"), "w") as f:
        f.write(BUS_CONFIG.format(path=bus))
    env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={bus}")
    daemons = [Process(["dbus-daemon", f"--config-file={work}/bus.conf", "--nofork"], env=env)]
    end = time.monotonic() + 5
    while not os.path.exists(bus) and time.monotonic() < end:
        time.sleep(0.02)
    daemons.append(Process([POLKIT, "--no-debug"], env=env))
    daemons.append(Process([RTKIT, "--stderr", "--no-canary", "--no-drop-privileges", "--no-chroot",
                            "--no-limit-resources"], env=env))
    # Both answer on the bus once they own their names.
    end = time.monotonic() + 10
    while time.monotonic() < end:
        names = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames"],
                               capture_output=True, text=True, env=env).stdout
        if "org.freedesktop.RealtimeKit1" in names and "org.freedesktop.PolicyKit1" in names:
            break
        time.sleep(0.1)
    try:
        seen, err = run_tap(["setpriv", *NOBODY, "--inh-caps=-all", "--bounding-set=-sys_nice"], env=env)
    finally:
        said_by = [p.stop()[1] for p in reversed(daemons)]  # rtkit's first
        shutil.rmtree(work, ignore_errors=True)
    check_threads(seen, (SCHED_RR, 4), "rtkit")
    check(said(err) == "real-time, priority 4, by rtkit", f"rtkit: says so: {said(err)!r}")
    check("Successfully made thread" in said_by[0], f"rtkit says it made the thread real-time: {said_by[0][-300:]!r}")


run_cases(globals(), "realtime_test.py")
