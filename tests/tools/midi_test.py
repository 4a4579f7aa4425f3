"""MIDI out against real MIDI systems: a JACK server of the test's own
(`jackd -d dummy`, no sound hardware needed, under a server name no one
else uses) with `jack_midi_dump` as the consumer, and the ALSA sequencer
where the machine has one. The `probe_*` cases drive one midi::Output
through tests/tools/midi/midi_probe.cpp.

Usage: midi_test.py BIN_DIR CASE
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_test import Process, check  # noqa: E402
from cases import run_cases  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
PROBE = os.path.join(BIN, "midi_probe")
DUMP_PORT = "midi-monitor:input"  # jack_midi_dump's own port

# Every JACK program of this test finds its server by this name.
SERVER = f"trackosc-test-{os.getpid()}"
os.environ["JACK_DEFAULT_SERVER"] = SERVER
os.environ["JACK_NO_AUDIO_RESERVATION"] = "1"


def skip(why):
    print(f"skipped: {why}", file=sys.stderr)
    sys.exit(77)


def need_jack():
    for program in ("jackd", "jack_midi_dump", "jack_lsp"):
        if not shutil.which(program):
            skip(f"{program} not found (Debian: jackd2)")


def eventually(condition, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


def jack_ports():
    r = subprocess.run(["jack_lsp"], capture_output=True, text=True, timeout=10)
    return r.stdout.split() if r.returncode == 0 else []


class JackServer:
    """jackd with the dummy driver: no sound hardware, no real-time rights."""

    def __init__(self):
        self.p = Process(["jackd", "--no-realtime", "-n", SERVER, "-d", "dummy", "-r", "48000", "-p", "256"],
                         stderr=subprocess.DEVNULL)
        if not eventually(lambda: "system:playback_1" in jack_ports(), 10):
            self.stop()
            raise RuntimeError("jackd did not start")

    def stop(self):
        self.p.stop(signal.SIGTERM)


class MidiDump:
    """jack_midi_dump, each event it prints as the tuple of its bytes."""

    LINE = re.compile(r"^\s*\d+:\s+((?:[0-9a-f]{2}\s?)+)")

    def __init__(self):
        self.events = []
        self.p = subprocess.Popen(["jack_midi_dump"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()
        if not eventually(lambda: DUMP_PORT in jack_ports()):
            raise RuntimeError("jack_midi_dump did not start")

    def _read(self):
        for line in self.p.stdout:
            m = self.LINE.match(line)
            if m:
                self.events.append(tuple(int(b, 16) for b in m.group(1).split()))

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.thread.join(timeout=5)
        return self.events


class Probe:
    """midi_probe: messages in as hex lines; its end stops the output."""

    def __init__(self, api, name, connect=None):
        argv = [PROBE, api, name] + ([connect] if connect else [])
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                  text=True, bufsize=1)

    def send(self, *messages):
        for m in messages:
            self.p.stdin.write(" ".join(f"{b:02x}" for b in m) + "\n")
        self.p.stdin.flush()

    def status(self):
        self.p.stdin.write("status\n")
        self.p.stdin.flush()
        return self.p.stdout.readline().strip()

    def end(self):
        self.p.stdin.close()
        out = self.p.stdout.read()
        err = self.p.stderr.read()
        self.p.wait(timeout=10)
        return self.p.returncode, out.strip(), err


def unmatched_notes(events):
    """Notes switched on and not off (or covered by All Notes Off) by the end."""
    sounding = set()
    for e in events:
        kind, channel = e[0] & 0xF0, e[0] & 0x0F
        if kind == 0x90 and len(e) == 3 and e[2] > 0:
            sounding.add((channel, e[1]))
        elif kind == 0x80 or (kind == 0x90 and len(e) == 3 and e[2] == 0):
            sounding.discard((channel, e[1]))
        elif kind == 0xB0 and len(e) == 3 and e[1] == 123:
            sounding = {s for s in sounding if s[0] != channel}
    return sounding


def case_probe_bytes():
    """Every message in order, then each sounding note off and All Notes Off."""
    need_jack()
    server = JackServer()
    dump = MidiDump()
    try:
        probe = Probe("jack", "trackosc", DUMP_PORT)
        check(eventually(lambda: "open" in probe.status()), "the port opens")
        check("trackosc:out" in jack_ports(), "the JACK port is trackosc:out")
        sent = [(0x99, 36, 100), (0xB0, 1, 64), (0xB0, 2, 0x20), (0xB0, 34, 0x11), (0xE0, 0x00, 0x40),
                (0xD1, 0x5A), (0x99, 38, 90), (0x89, 38, 0)]
        probe.send(*sent)
        rc, out, err = probe.end()
        check(rc == 0 and "stopped, 12 sent, 0 dropped" in out, f"the probe's counts: {out!r} {err!r}")
        events = dump.stop()
        expected = sent + [(0x89, 36, 0), (0xB0, 123, 0), (0xB1, 123, 0), (0xB9, 123, 0)]
        check(events == expected, f"jack_midi_dump printed {events}, not {expected}")
    finally:
        dump.stop()
        server.stop()


def case_probe_no_server():
    """No JACK server: one line that says what to do, not one a second; the
    port opens once a server comes."""
    need_jack()
    probe = Probe("jack", "trackosc", DUMP_PORT)
    time.sleep(2.5)  # two retries
    status = probe.status()
    check("waiting: no JACK server running" in status, f"the status says why: {status!r}")
    server = JackServer()
    dump = MidiDump()
    try:
        check(eventually(lambda: "open" in probe.status(), 5), "the port opens within a retry")
        probe.send((0x90, 60, 1))
        rc, out, err = probe.end()
        lines = [line for line in err.splitlines() if line]
        check(len(lines) == 2 and "start one" in lines[0] and "open again" in lines[1],
              f"one line for the fault, one for its end: {lines}")
        events = dump.stop()
        check(events == [(0x90, 60, 1), (0x80, 60, 0), (0xB0, 123, 0)], f"printed {events}")
    finally:
        dump.stop()
        server.stop()


def case_probe_server_restart():
    """A JACK server killed under a sounding note and started again: the
    note is switched off once the port is back."""
    need_jack()
    server = JackServer()
    dump = MidiDump()
    second = None
    try:
        probe = Probe("jack", "trackosc", DUMP_PORT)
        check(eventually(lambda: "open" in probe.status()), "the port opens")
        probe.send((0x99, 36, 100), (0xB0, 7, 100))
        check(eventually(lambda: len(dump.events) == 2), "the first server's consumer gets the note")
        server.p.p.send_signal(signal.SIGKILL)
        server.stop()
        first = dump.stop()
        check(eventually(lambda: "waiting" in probe.status()), "the output sees the server go")
        probe.send((0x99, 37, 100))  # lost: no port
        server = JackServer()
        second = MidiDump()
        check(eventually(lambda: "open" in probe.status(), 5), "the port comes back")
        check(eventually(lambda: len(second.events) >= 2), "the second consumer gets the note off")
        rc, out, err = probe.end()
        check("1 dropped" in out, f"the message without a port is counted: {out!r}")
        events = second.stop()
        # All Notes Off on each channel used, the controller's too.
        check(events[:3] == [(0x89, 36, 0), (0xB0, 123, 0), (0xB9, 123, 0)],
              f"note off, then All Notes Off: {events}")
        check(not unmatched_notes(first + events), f"notes left sounding: {unmatched_notes(first + events)}")
    finally:
        dump.stop()
        if second:
            second.stop()
        server.stop()


def case_alsa():
    """The ALSA sequencer, where the machine has one."""
    if not os.path.exists("/dev/snd/seq"):
        skip("no ALSA sequencer here (/dev/snd/seq is absent: the snd-seq module is not loaded)")
    if not shutil.which("aconnect"):
        skip("aconnect not found (Debian: alsa-utils)")
    probe = Probe("alsa", "trackosc-test")
    check(eventually(lambda: "open" in probe.status()), "the port opens")
    listing = subprocess.run(["aconnect", "-l"], capture_output=True, text=True).stdout
    check("trackosc-test" in listing, f"aconnect -l lists the port: {listing}")
    probe.end()


run_cases(globals(), "midi_test.py")
