"""A JACK server of the test's own (`jackd -d dummy`: no sound hardware, no
real-time rights, under a server name no one else uses) and jack_midi_dump
as the MIDI consumer, for the scripts that check MIDI on JACK. Importing
it points every JACK program the script starts at that server."""
import os
import re
import shutil
import signal
import subprocess
import sys
import threading
import time

from harness import Process, check

DUMP_PORT = "midi-monitor:input"  # jack_midi_dump's own port

# Every JACK program of this test finds its server by this name.
SERVER = f"trackosc-test-{os.getpid()}"
os.environ["JACK_DEFAULT_SERVER"] = SERVER
os.environ["JACK_NO_AUDIO_RESERVATION"] = "1"
# A server shared by a user's group (JACK_PROMISCUOUS_SERVER) is not ours.
os.environ.pop("JACK_PROMISCUOUS_SERVER", None)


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


def connected():
    """The tap's port is connected to jack_midi_dump's."""
    r = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True, timeout=10)
    return "trackosc:out\n   midi-monitor:input" in r.stdout


class JackServer:
    """jackd with the dummy driver, `period` frames a cycle at 48 kHz."""

    def __init__(self, period=1024):
        # Synchronous: on a loaded machine the server waits for each client
        # rather than going on without a late one's events.
        self.p = Process(["jackd", "--no-realtime", "--sync", "--timeout", "5000", "-n", SERVER,
                          "-d", "dummy", "-r", "48000", "-p", str(period)], stderr=subprocess.DEVNULL)
        if not eventually(lambda: "system:playback_1" in jack_ports(), 10):
            self.stop()
            raise RuntimeError("jackd did not start")

    def stop(self):
        self.p.stop(signal.SIGTERM)


class MidiDump:
    """jack_midi_dump, each event it prints as the tuple of its bytes, and
    when it was read."""

    LINE = re.compile(r"^\s*\d+:\s+((?:[0-9a-f]{2}\s?)+)")

    def __init__(self, name=None):
        """`name`: the client's name, for a second consumer beside the
        first; its port is `self.port`."""
        self.port = f"{name}:input" if name else DUMP_PORT
        self.events = []
        self.times = []
        # A new server on a loaded machine may take its first client late,
        # and a client it turns away ends at once: started again until the
        # port is there.
        end = time.monotonic() + 15
        while True:
            self.p = subprocess.Popen(["jack_midi_dump"] + ([name] if name else []), stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            if eventually(lambda: self.port in jack_ports() or self.p.poll() is not None, max(end - time.monotonic(), 0)) \
                    and self.p.poll() is None:
                break
            if self.p.poll() is None:
                self.p.kill()
            self.p.wait()
            if time.monotonic() >= end:
                raise RuntimeError("jack_midi_dump did not start")
            time.sleep(0.2)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        for line in self.p.stdout:
            m = self.LINE.match(line)
            if m:
                self.times.append(time.monotonic())
                self.events.append(tuple(int(b, 16) for b in m.group(1).split()))

    def between(self, a, b):
        """The events read from monotonic time `a` until `b`."""
        return [e for t, e in zip(list(self.times), list(self.events)) if a <= t < b]

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
        try:
            self.p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()
        self.thread.join(timeout=5)
        complaints = [line for line in self.p.stderr.read().splitlines() if "overflow" in line.lower()]
        check(not complaints, f"jack_midi_dump kept up: {complaints}")
        return self.events
