"""trackosc-tap under a service manager's eyes: the notification socket
that systemd gives a Type=notify service, played by a Python socket, and
what the tap sends there. Against the real trackosc, in a private network
namespace (tests/support/hermetic.sh).

The watchdog case holds the forwarding thread alone (ptrace's interrupt
of that one thread, as a thread stuck in a call or a loop would be) while
the tap's other threads run on: its word must stop, since only the
forwarding loop gives it, and come back once the thread goes on.

Usage: notify_test.py BIN_DIR CASE   (CASE: watchdog, environments)
"""
import ctypes
import os
import signal
import socket
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import TAP, TRACKOSC, Counter, Process, Reading, check, kernel_stamp, wait_for_port_user  # noqa: E402

PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000  # __WALL


def port_bound(port):
    with open("/proc/net/udp") as f:
        return any(int(row.split()[1].split(":")[1], 16) == port for row in f.readlines()[1:])


class Manager(Reading):
    """The service manager's end of NOTIFY_SOCKET: every datagram with its
    arrival time and the kernel's stamp of its send (the gaps are the
    tap's own, not this thread's delays on a loaded machine), and whether
    the tap's listening port was bound when READY=1 came."""

    def __init__(self, address):
        self.notices = []  # (arrival, text, the kernel's stamp in seconds)
        self.listening_at_ready = None
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(address)
        super().__init__(sock, stamps=True)

    def take(self, data, ancillary):
        text = data.decode()
        if text.startswith("READY=1") and self.listening_at_ready is None:
            self.listening_at_ready = port_bound(7022)
        self.notices.append((time.monotonic(), text, kernel_stamp(ancillary)))

    def times(self, key, a=0.0, b=float("inf")):
        return [t for t, text, _ in self.notices if key in text.split("\n") and a <= t < b]

    def stamps(self, key, a, b):
        return [k for t, text, k in self.notices if key in text.split("\n") and a <= t < b]

    def starting(self, prefix):
        return [text for _, text, _ in self.notices if any(line.startswith(prefix) for line in text.split("\n"))]


def wait_until(condition, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.01)
    return False


def check_pings(manager, a, b, interval, what):
    """WATCHDOG=1 every `interval` seconds between a and b: never twice within
    most of it, never a gap the manager would act on (twice the interval)."""
    pings = manager.stamps("WATCHDOG=1", a, b)
    gaps = [q - p for p, q in zip(pings, pings[1:])]
    span = b - a
    check(len(pings) >= span / interval - 2, f"{what}: {len(pings)} WATCHDOG=1 in {span:.1f} s, every {interval} s asked")
    check(gaps and min(gaps) >= 0.9 * interval, f"{what}: WATCHDOG=1 more often than asked, gaps {gaps}")
    check(gaps and max(gaps) < 2 * interval, f"{what}: a gap of {max(gaps or [0]):.3f} s, the manager acts at {2 * interval} s")


def env_with(**values):
    env = {k: v for k, v in os.environ.items() if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")}
    env.update(values)
    return env


def case_watchdog():
    # An abstract name, as systemd's own manager uses.
    name = f"trackosc-notify-{os.getpid()}"
    manager = Manager("\0" + name)
    out = Counter(9000)
    interval = 0.5
    tap = Process([TAP, "--to", "9000"], env=env_with(NOTIFY_SOCKET="@" + name, WATCHDOG_USEC=str(int(2 * interval * 1e6))))
    check(wait_until(lambda: manager.times("READY=1"), 5), "READY=1 within 5 s of the start")
    check(manager.listening_at_ready, "READY=1 came once the tap listened on 7022")
    # A silent stream: the tap waits, and its loop still says it is alive.
    t0 = time.monotonic()
    time.sleep(3.0)
    t1 = time.monotonic()
    check_pings(manager, t0, t1, interval, "silent stream")
    bridge = Process([TRACKOSC])
    time.sleep(3.0)
    t2 = time.monotonic()
    check_pings(manager, t1 + 0.5, t2, interval, "forwarding")
    check(out.between(t1 + 0.5, t2) > 250 * 2, f"the tap forwarded: {out.between(t1 + 0.5, t2)} datagrams in 2.5 s")
    status = manager.starting("STATUS=")
    check(len(status) >= 5, f"STATUS= about once a second: {len(status)} in 6 s")
    check(status and "forwarded 0," not in status[-1] and "received 0," not in status[-1],
          f"the last STATUS= counts what was forwarded: {status[-1:]}")

    # The forwarding thread held up: the process's other threads run on,
    # the stream keeps coming, and the word stops.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
    pid = tap.p.pid  # the forwarding loop runs on the main thread, whose id is the process's
    if libc.ptrace(PTRACE_SEIZE, pid, None, None) != 0 or libc.ptrace(PTRACE_INTERRUPT, pid, None, None) != 0:
        check(False, f"ptrace of the tap's forwarding thread: errno {ctypes.get_errno()}")
    else:
        os.waitpid(pid, WALL)
        t3 = time.monotonic()
        time.sleep(2.5)
        t4 = time.monotonic()
        threads = len(os.listdir(f"/proc/{pid}/task"))
        states = [open(f"/proc/{pid}/task/{t}/stat").read().rsplit(")", 1)[1].split()[0]
                  for t in os.listdir(f"/proc/{pid}/task")]
        libc.ptrace(PTRACE_DETACH, pid, None, None)
        held = manager.times("WATCHDOG=1", t3 + 0.05, t4)
        check(not held, f"no WATCHDOG=1 while the forwarding thread is held: {len(held)} in 2.5 s")
        check(threads > 1 and states.count("t") == 1,
              f"only the forwarding thread was held, the tap's other threads ran: states {states}")
        check(wait_until(lambda: manager.times("WATCHDOG=1", t4), 2 * interval),
              "WATCHDOG=1 again once the forwarding thread goes on")

    time.sleep(1.0)
    t5 = time.monotonic()
    rc, err = tap.stop()
    bridge.stop()
    time.sleep(0.1)
    manager.close()
    out.close()
    check(rc == 0, f"tap exit {rc}: {err}")
    stopping = manager.times("STOPPING=1", t5)
    check(len(stopping) == 1, f"STOPPING=1 once at SIGTERM: {len(stopping)}")
    check(stopping and not manager.times("WATCHDOG=1", stopping[0] + 1e-6), "nothing after STOPPING=1 but the end")
    first = manager.notices[0][1] if manager.notices else ""
    check(all(k is not None for _, _, k in manager.notices), "the kernel stamped every notice")
    check(first.startswith("READY=1"), f"READY=1 is the first word: {first!r}")


def case_environments():
    # What the tap reads from its environment, and what it then says. A
    # manager's socket is there in every case; only the environment differs.
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "notify")
    manager = Manager(path)
    cases = [
        # (what, environment, READY/STATUS/STOPPING expected, WATCHDOG expected)
        ("no NOTIFY_SOCKET", {}, False, False),
        ("a path, no watchdog", {"NOTIFY_SOCKET": path}, True, False),
        ("a path, a watchdog", {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000"}, True, True),
        ("another process's watchdog", {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "200000", "WATCHDOG_PID": "1"},
         True, False),
        ("a watchdog that is not a number", {"NOTIFY_SOCKET": path, "WATCHDOG_USEC": "2e5"}, True, False),
        ("a relative path", {"NOTIFY_SOCKET": "notify"}, False, False),
    ]
    for what, env, says, pings in cases:
        manager.notices.clear()
        out = Counter(9000)
        tap = Process([os.path.abspath(TAP), "--to", "9000"], env=env_with(**env), cwd=folder)
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        time.sleep(1.5)
        bridge.stop()
        rc, err = tap.stop()
        time.sleep(0.1)
        got = out.between(0, float("inf"))
        out.close()
        check(rc == 0 and got > 250, f"{what}: the tap forwards as ever ({got} datagrams, exit {rc}: {err})")
        keys = [line.split("=")[0] for _, text, _ in manager.notices for line in text.split("\n")]
        check(("READY" in keys and "STATUS" in keys and "STOPPING" in keys) == says and (says or not keys),
              f"{what}: READY, STATUS, STOPPING {'expected' if says else 'not expected'}: {keys}")
        check(("WATCHDOG" in keys) == pings, f"{what}: WATCHDOG=1 {'expected' if pings else 'not expected'}: {keys}")
    manager.close()
    os.unlink(path)
    os.rmdir(folder)


run_cases(globals(), "notify_test.py")
