"""What a user can do to trackosc-tap that must not wedge it: point it at
itself, stop its terminal, stall the pipe it records into, give it a
destination that refuses everything or a resolver that does not answer.
Against the real trackosc, in a private network namespace
(tests/support/hermetic.sh); the resolver cases also take a private mount
namespace for a resolver of their own.

Usage: wedge_test.py BIN_DIR CASE   (CASE: loop, stopped_terminal,
                                     stalled_pipe, refused, resolver)
"""
import os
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
from harness import TAP, TRACKOSC, Counter, Process, check, wait_for_port_user  # noqa: E402
PRIVATE = os.environ.get("TRACKOSC_NETNS") == "private"


def need_root(what):
    if os.geteuid() != 0 or not PRIVATE:
        print(f"{what} needs root in a private network namespace: skipped")
        sys.exit(77)


def one_line_exit(args, code, what):
    r = subprocess.run([TAP] + args, capture_output=True, text=True, timeout=30)
    check(r.returncode == code and len(r.stderr.splitlines()) == 1,
          f"{what}: exit {r.returncode} (want {code}), stderr {r.stderr!r}")
    return r.stderr


def case_loop():
    # A destination that is the tap's own listening address, however it is
    # written, would feed the tap its own output: refused at start.
    for to in ["7022", "127.0.0.1:7022", "localhost:7022"]:
        err = one_line_exit(["--to", to], 2, f"--to {to}")
        check("listens" in err, f"--to {to}: the line says why: {err!r}")
    err = one_line_exit(["--listen", "127.0.0.1:7040", "--to", "7100", "--to", "7040/float"], 2, "--to its own --listen")
    if PRIVATE and os.geteuid() == 0:
        # A wildcard listener receives on every address of the computer.
        subprocess.run(["ip", "addr", "add", "10.77.0.1/32", "dev", "lo"], check=True)
        one_line_exit(["--listen", "0.0.0.0:7022", "--to", "10.77.0.1:7022"], 2, "wildcard listener, second address")
        one_line_exit(["--listen", "0.0.0.0:7022", "--to", "127.0.0.9:7022"], 2, "wildcard listener, 127.0.0.9")
    # Another address on the same port is somebody else's: accepted.
    tap = Process([TAP, "--listen", "127.0.0.1:7022", "--to", "127.0.0.2:7022"])
    time.sleep(0.5)
    check(tap.p.poll() is None, "--to 127.0.0.2:7022 beside a listener on 127.0.0.1:7022 runs")
    tap.stop()


def ended(pid):
    """Gone, or a zombie that tmux has not reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def first_arrival(counter, seconds):
    end = time.monotonic() + seconds
    while not counter.times and time.monotonic() < end:
        time.sleep(0.02)
    return bool(counter.times)


def case_stopped_terminal():
    """Ctrl-S in the tap's terminal stops the view, never the forwarding."""
    session = f"wedge{os.getpid()}"
    counter = Counter(7160)
    bridge = Process([TRACKOSC])
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "20",
                    f"exec {TAP} --watch --to 7160"], check=True)
    try:
        time.sleep(1.0)
        pid = int(subprocess.run(["tmux", "display-message", "-p", "-t", session, "#{pane_pid}"],
                                 capture_output=True, text=True).stdout)
        subprocess.run(["tmux", "send-keys", "-t", session, "C-s"], check=True)
        time.sleep(0.5)  # what was on its way to the terminal settles
        a = time.monotonic()
        time.sleep(5.0)
        b = time.monotonic()
        n = counter.between(a, b)
        # 250 a second, as the bridge sends: +-2 % holds for a scheduler
        # hiccup, while a forwarding thread that waits for the terminal
        # sends nothing at all.
        check(abs(n - 1250) <= 25, f"with the terminal stopped: {n} datagrams in 5 s at the raw destination")
        # Ctrl-C from outside (not the terminal's, which would restart it).
        t0 = time.monotonic()
        os.kill(pid, signal.SIGINT)
        while time.monotonic() - t0 < 5 and not ended(pid):
            time.sleep(0.005)
        took = time.monotonic() - t0
        # The target is 100 ms; 300 ms allows for a busy machine and still
        # tells it apart from a tap blocked on its terminal (forever).
        check(took < 0.3, f"SIGINT with the terminal stopped ended the tap in {took * 1000:.0f} ms")
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], capture_output=True)
        bridge.stop()
        counter.close()


def pcap_times(path):
    with open(path, "rb") as f:
        data = f.read()
    out, at = [], 24
    while at + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack("<IIII", data[at:at + 16])
        if at + 16 + incl > len(data):
            break
        out.append(sec + frac / 1e9)
        at += 16 + incl
    return out, at == len(data)


def case_stalled_pipe():
    """A recording into a pipe whose reader stops costs recorded packets only."""
    folder = tempfile.mkdtemp()
    fifo, copy = os.path.join(folder, "rec.pcap"), os.path.join(folder, "copy.pcap")
    os.mkfifo(fifo)
    reader = subprocess.Popen(["sh", "-c", f"exec cat {fifo} > {copy}"])
    counter = Counter(7161)
    tap = Process([TAP, "--record", fifo, "--force", "--to", "7161"])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(1.5)
    reader.send_signal(signal.SIGSTOP)
    time.sleep(1.0)  # the pipe's buffer and the tap's queue fill
    a = time.monotonic()
    time.sleep(5.0)
    b = time.monotonic()
    reader.send_signal(signal.SIGCONT)
    time.sleep(2.0)
    bridge.stop()
    rc, err = tap.stop(signal.SIGINT)
    reader.wait(timeout=10)
    counter.close()
    n = counter.between(a, b)
    check(abs(n - 1250) <= 25, f"with the recording's reader stopped: {n} datagrams in 5 s at the destination")
    check(rc == 0, f"tap exit {rc}: {err}")
    check("not recorded" in err, f"the closing line counts what was not recorded: {err!r}")
    times, whole = pcap_times(copy)
    check(whole, "the recording read through the pipe ends on a whole record")
    gaps = [y - x for x, y in zip(times, times[1:])]
    check(len(times) > 500 and max(gaps) > 2.0, f"the recording has its gap and goes on after it: {len(times)} records")
    check(times and times[-1] > time.time() - 5, "records from after the reader went on")


def case_refused():
    """A destination nobody listens on shows in the counts."""
    counter = Counter(7162)
    tap = Process([TAP, "--to", "7162", "--to", "7163"])
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(2.0)
    bridge.stop()
    rc, err = tap.stop(signal.SIGINT)
    counter.close()
    print(err)
    lines = {l.split(": ", 2)[1]: l for l in err.splitlines() if ": -> " in l}
    check("-> 7162" in lines and " 0 refused" in lines["-> 7162"], f"the live destination: {lines.get('-> 7162')}")
    bad = lines.get("-> 7163", "")
    refused = int(bad.split(" refused")[0].split()[-1]) if " refused" in bad else 0
    check(refused > 100, f"the destination nobody listens on: {bad!r}")
    received = int(err.split(" received")[0].split()[-1])
    forwarded = int(err.split(" forwarded")[0].split()[-1])
    check(abs(received - forwarded) <= 1, f"forwarded counts datagrams, not sends: {received} / {forwarded}")


# A resolver of the test's own on 127.0.0.1:53: names under .test answer
# as the table says, others do not exist. Until it starts, nothing answers
# on port 53: the tap's resolver gets no verdict, only a temporary failure.
NAMES = {}


def dns_answer(query):
    ident, flags, qd = struct.unpack(">HHH", query[:6])
    at, labels = 12, []
    while query[at] != 0:
        labels.append(query[at + 1:at + 1 + query[at]].decode())
        at += 1 + query[at]
    question = query[12:at + 5]
    qtype = struct.unpack(">H", query[at + 1:at + 3])[0]
    name = ".".join(labels).lower()
    address = NAMES.get(name)
    if address is None:
        return struct.pack(">HHHHHH", ident, 0x8183, 1, 0, 0, 0) + question  # NXDOMAIN
    if qtype != 1:
        return struct.pack(">HHHHHH", ident, 0x8180, 1, 0, 0, 0) + question  # no such record
    answer = b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 5, 4) + socket.inet_aton(address)
    return struct.pack(">HHHHHH", ident, 0x8180, 1, 1, 0, 0) + question + answer


class Resolver:
    def __init__(self, silent=False):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.sock.settimeout(0.05)
        self.silent, self.stopping = silent, False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping:
            try:
                query, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            if not self.silent:
                self.sock.sendto(dns_answer(query), peer)

    def close(self):
        self.stopping = True
        self.thread.join()
        self.sock.close()


def ended_within(p, seconds):
    t0 = time.monotonic()
    p.p.send_signal(signal.SIGINT)
    try:
        p.p.wait(timeout=5)
    except subprocess.TimeoutExpired:
        return 5.0
    return time.monotonic() - t0


def resolver_cases():
    # A name that does not exist: exit 2 at start.
    r = Resolver()
    NAMES.clear()
    one_line_exit(["--to", "gone.test:7170"], 2, "a name that does not exist")
    r.close()

    # No answer at all (no network yet): the tap runs, tries again, and
    # sends once the name resolves.
    counter = Counter(7171)
    tap = Process([TAP, "--to", "later.test:7171"])
    wait_for_port_user(7022, 10)
    bridge = Process([TRACKOSC])
    time.sleep(2.0)
    check(tap.p.poll() is None, "a resolver that does not answer is not the end: the tap runs")
    NAMES["later.test"] = "127.0.0.1"
    r = Resolver()
    # The tap asks again every second; the system's resolver may still
    # be waiting out its timeout for the question it sent before.
    check(first_arrival(counter, 10), "once the name resolves the destination receives")
    time.sleep(0.2)
    a = time.monotonic()
    time.sleep(1.0)
    n = counter.between(a, time.monotonic())
    check(n > 200, f"once the name resolves the destination receives: {n} in the last second")
    rc, err = tap.stop(signal.SIGINT)
    check(rc == 0 and "trying again" in err, f"tap exit {rc}, said it would try again: {err!r}")
    counter.close()

    # A name that resolves, later, to where the tap listens: its output
    # comes back, is not forwarded again, and is reported once.
    NAMES.clear()
    r.close()
    tap = Process([TAP, "--to", "self.test:7022", "--to", "7172"])
    counter = Counter(7172)
    time.sleep(1.0)
    NAMES["self.test"] = "127.0.0.1"
    r = Resolver()
    time.sleep(8.0)
    a = time.monotonic()
    time.sleep(1.0)
    n = counter.between(a, time.monotonic())
    bridge.stop()
    rc, err = tap.stop(signal.SIGINT)
    counter.close()
    check(abs(n - 250) < 25, f"no feedback: the other destination gets the stream only, {n} a second")
    check(err.count("come back") == 1 and " looped" in err, f"the loop is reported once and counted: {err!r}")
    r.close()

    # Ctrl-C while a name is being resolved by a resolver that is slow to
    # give up: the tap ends at once.
    # Both while the start waits for the name and later, when the
    # resolver thread is still stuck in it (each question waits 3 s, twice).
    slow = Resolver(silent=True)
    for wait in (0.5, 4.0):
        tap = Process([TAP, "--to", "slow.test:7173"])
        time.sleep(wait)
        took = ended_within(tap, 5)
        check(took < 0.3 and tap.p.returncode == 0,
              f"SIGINT {wait} s into a slow resolution: exit {tap.p.returncode} after {took * 1000:.0f} ms")
    slow.close()


def case_resolver():
    need_root("a resolver of the test's own")
    if os.environ.get("WEDGE_MOUNTS") != "private":
        # A mount namespace of its own, so /etc/resolv.conf can point at the
        # test's resolver without touching the machine's.
        os.execvp("unshare", ["unshare", "-m", "--", "env", "WEDGE_MOUNTS=private", sys.executable,
                              os.path.abspath(__file__)] + sys.argv[1:])
    conf = tempfile.NamedTemporaryFile("w", suffix=".conf", delete=False)
    conf.write("nameserver 127.0.0.1\noptions timeout:3 attempts:2\n")
    conf.close()
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    subprocess.run(["mount", "--bind", conf.name, "/etc/resolv.conf"], check=True)
    resolver_cases()


if __name__ == "__main__":
    run_cases(globals(), "wedge_test.py")
