"""MIDI out against real MIDI systems: a JACK server of the test's own
(`jackd -d dummy`, no sound hardware needed, under a server name no one
else uses) with `jack_midi_dump` as the consumer, and the ALSA sequencer
where the machine has one. The `probe_*` cases drive one midi::Output
through tests/tools/midi/midi_probe.cpp; the `tap_*` cases run the real
trackosc and trackosc-tap with a MIDI map, in a private network namespace
(tests/support/hermetic.sh), and check what jack_midi_dump prints against
the values the same tap forwards raw to a liblo listener.

Usage: midi_test.py BIN_DIR CASE
"""
import os
import math
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import ADDRESSES, Counter, Process, check, wait_for_port_user  # noqa: E402
from cases import run_cases  # noqa: E402
from jack_midi import DUMP_PORT, JackServer, MidiDump, connected, eventually, jack_ports, need_jack, skip  # noqa: E402

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
PROBE = os.path.join(BIN, "midi_probe")
TRACKOSC = os.path.join(BIN, "trackosc")
TAP = os.path.join(BIN, "trackosc-tap")
HERE = os.path.dirname(os.path.abspath(__file__))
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


class RawReceiver(Counter):
    """A UDP socket with a large buffer, so that not one of the tap's raw
    bundles is lost to a slow reader; each bundle as its 52 values."""

    def __init__(self, port):
        self.datagrams = []
        super().__init__(port)

    def take(self, data, ancillary):
        super().take(data, ancillary)
        self.datagrams.append((self.times[-1], data))

    def shortest_gap(self):
        """The shortest time between two bundles as the tap sent them (the
        kernel's stamps of their receipt here), in seconds."""
        t = [x for x, _ in self.datagrams]
        return min((b - a for a, b in zip(t, t[1:])), default=float("inf"))

    def per_second(self, since, until):
        return sum(1 for t, _ in self.datagrams if since <= t < until)

    def bundles(self):
        return [v for v in (values_of(d) for _, d in self.datagrams) if v is not None]


def values_of(d):
    """The 52 values of one bundle of the stream, read as OSC 1.0 has it:
    "#bundle", a time tag, then each message behind its size."""
    if d[:8] != b"#bundle\0" or len(d) < 16:
        return None
    values, pos = [], 16
    while pos + 4 <= len(d):
        (size,) = struct.unpack(">i", d[pos:pos + 4])
        element = d[pos + 4:pos + 4 + size]
        pos += 4 + size
        if size < 12 or len(element) != size:
            return None
        end = element.index(b"\0")
        tags_at = (end + 4) // 4 * 4
        if element[tags_at:tags_at + 2] not in (b",f", b",i") or len(element) < tags_at + 8:
            return None
        kind = "f" if element[tags_at + 1:tags_at + 2] == b"f" else "i"
        values.append(struct.unpack(">" + kind, element[tags_at + 4:tags_at + 8])[0])
    return values if len(values) == 52 else None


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
        check(eventually(lambda: f"connected to {DUMP_PORT}" in probe.status()), "the port opens and connects")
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


def case_probe_late_cycle():
    """The server's cycles held up while the output stops, as a loaded
    machine holds them: what was queued last still reaches jack_midi_dump,
    each note off and All Notes Off. The synchronous server waits for every
    client, so jack_midi_dump, stopped by its process id, holds the cycle
    for half a second: longer than the fifth of a second after which a port
    once gave up and closed with the messages still in its ring, shorter
    than the seconds it waits now."""
    need_jack()
    server = JackServer()
    dump = MidiDump()
    try:
        probe = Probe("jack", "trackosc", DUMP_PORT)
        # "open" comes before the port is connected: what is sent then goes
        # to no one. Once it says "connected", what follows arrives.
        check(eventually(lambda: f"connected to {DUMP_PORT}" in probe.status()), "the port opens and connects")
        sent = [(0x90, 60, 100), (0x90, 64, 100), (0x90, 67, 100)]
        probe.send(*sent)
        check(eventually(lambda: len(dump.events) == 3), f"three notes sound: {dump.events}")
        dump.p.send_signal(signal.SIGSTOP)
        # About five periods: the server waits in a cycle that has run the
        # probe's client already, so no cycle takes what its end queues.
        time.sleep(0.1)
        ended = {}
        ending = threading.Thread(target=lambda: ended.update(result=probe.end()))
        ending.start()
        time.sleep(0.5)
        dump.p.send_signal(signal.SIGCONT)
        ending.join(timeout=20)
        rc, out, err = ended.get("result", (None, "", "the probe did not end"))
        check(rc == 0, f"the probe ends: {rc} {out!r} {err!r}")
        events = dump.stop()
        expected = sent + [(0x80, 60, 0), (0x80, 64, 0), (0x80, 67, 0), (0xB0, 123, 0)]
        check(events == expected, f"jack_midi_dump printed {events}, not {expected}")
    finally:
        if dump.p.poll() is None:
            dump.p.send_signal(signal.SIGCONT)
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
        check(eventually(lambda: f"connected to {DUMP_PORT}" in probe.status(), 5), "the port opens within a retry")
        probe.send((0x90, 60, 1))
        rc, out, err = probe.end()
        lines = [line for line in err.splitlines() if line]
        # A retry between the server's start and jack_midi_dump's finds the
        # port to connect to missing, which has its line too; none is said
        # twice, and a port that was never open is not "open again".
        check(2 <= len(lines) <= 4 and "start one" in lines[0] and lines[1].endswith(": open")
              and not any("open again" in line for line in lines) and len(set(lines)) == len(lines),
              f"one line for each fault, one for its end: {lines}")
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
        check(eventually(lambda: "connected to" in probe.status()), "the port opens")
        probe.send((0x99, 36, 100), (0xB0, 7, 100))
        check(eventually(lambda: len(dump.events) == 2), "the first server's consumer gets the note")
        server.p.p.send_signal(signal.SIGKILL)
        server.stop()
        first = dump.stop()
        check(eventually(lambda: "waiting" in probe.status()), "the output sees the server go")
        probe.send((0x99, 37, 100))  # lost: no port
        server = JackServer()
        second = MidiDump()
        check(eventually(lambda: "connected to" in probe.status(), 5), "the port comes back")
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


# The tap's side: a map with every kind of message, on the stream's values.
# The controllers' rate is far above the stream's, so the cap (tested with
# scripted times in the unit tests) never holds one back here and every
# change shows; a note rule always pressed sounds from the first bundle.
TEST_MAP = """
[[midi]]
port = "trackosc"
api = "jack"
connect = "midi-monitor:input"

  [[midi.message]]
  cc = 1
  from = "left.trigger"
  scale = [0, 255, 0, 127]
  rate = 10000

  [[midi.message]]
  pitch_bend = true
  from = "left.joystick.x"
  scale = [0, 255, 0, 16383]
  rate = 10000

  [[midi.message]]
  cc14 = 2
  channel = 2
  from = "right.trigger"
  scale = [0, 255, 0, 16383]
  rate = 10000

  [[midi.message]]
  pressure = true
  channel = 2
  from = "right.joystick.y"
  scale = [0, 255, 0, 127]
  rate = 10000

  [[midi.message]]
  note = 36
  channel = 10
  from = "left.button.1"
  velocity = 100

  [[midi.message]]
  note = 38
  channel = 10
  from = "left.button.2"
  velocity = { from = "left.trigger", scale = [0, 255, 1, 127] }
"""


def lround(x):
    """C's lround for x >= 0: halves away from zero, exactly."""
    r = math.floor(x)
    return r + 1 if x - r >= 0.5 else r


def scaled(x, a):
    return a[2] + (x - a[0]) * (a[3] - a[2]) / (a[1] - a[0])


# Each rule of a map as the test models it: (kind, channel 1-16, number,
# source address, scale, clamp or None, velocity: a number or (address, scale)).
TEST_RULES = [
    ("cc", 1, 1, "/l/t/t", (0, 255, 0, 127), None, None),
    ("bend", 1, 0, "/l/j/x", (0, 255, 0, 16383), None, None),
    ("cc14", 2, 2, "/r/t/t", (0, 255, 0, 16383), None, None),
    ("pressure", 2, 0, "/r/j/y", (0, 255, 0, 127), None, None),
    ("note", 10, 36, "/l/b/1", None, None, 100),
    ("note", 10, 38, "/l/b/2", None, None, ("/l/t/t", (0, 255, 1, 127))),
]
EXAMPLE_RULES = [
    ("cc14", 1, 1, "/l/t/t", (0, 255, 0, 16383), None, None),
    ("bend", 1, 0, "/l/j/x", (0, 256, 0, 16384), (0, 16383), None),
] + [("note", 10, n, f"/r/b/{b}", None, None, ("/r/t/t", (0, 255, 1, 127))) for n, b in ((36, 1), (38, 2), (42, 3), (46, 4))]


def expected_midi(rules, bundles):
    """The messages the rules make of the raw bundles, worked out here from
    the MIDI wire format, then the end's notes off and All Notes Off on each
    channel used."""
    at = {a: i for i, a in enumerate(ADDRESSES)}
    out, last, sounding = [], {}, set()
    top = {"cc": 127, "pressure": 127, "cc14": 16383, "bend": 16383}
    for v in bundles:
        for i, (kind, channel, number, address, scale, clamp, velocity) in enumerate(rules):
            ch = channel - 1
            x = v[at[address]]
            if kind == "note":
                pressed = x >= 0.5
                if pressed and i not in sounding:
                    sounding.add(i)
                    if not isinstance(velocity, int):
                        velocity = lround(min(max(scaled(v[at[velocity[0]]], velocity[1]), 1), 127))
                    out.append((0x90 | ch, number, velocity))
                elif not pressed and i in sounding:
                    sounding.discard(i)
                    out.append((0x80 | ch, number, 0))
                continue
            x = scaled(x, scale)
            if clamp:
                x = min(max(x, clamp[0]), clamp[1])
            value = lround(min(max(x, 0), top[kind]))
            if last.get(i) == value:
                continue
            last[i] = value
            if kind == "cc":
                out.append((0xB0 | ch, number, value))
            elif kind == "cc14":
                out += [(0xB0 | ch, number, value >> 7), (0xB0 | ch, number + 32, value & 0x7F)]
            elif kind == "bend":
                out.append((0xE0 | ch, value & 0x7F, value >> 7))
            else:
                out.append((0xD0 | ch, value))
    ends = sorted((rules[i][1] - 1, rules[i][2]) for i in sounding)
    out += [(0x80 | ch, n, 0) for ch, n in ends]
    return out + [(0xB0 | ch, 123, 0) for ch in sorted({r[1] - 1 for r in rules})]


def write_map(text):
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "midi.toml")
    with open(path, "w") as f:
        f.write(text)
    return path


def need_tap():
    need_jack()
    if not (os.path.exists(TAP) and os.path.exists(TRACKOSC)):
        skip("trackosc-tap or trackosc not built")


def streams(events, pairs):
    """Each controller's values in order: (status, controller) for control
    change, pitch bend and pressure by their status; the 14-bit
    controllers in `pairs` as MSB and LSB joined."""
    out, i = {}, 0
    while i < len(events):
        e = events[i]
        kind = e[0] & 0xF0
        if kind == 0xB0 and e[1] in pairs and i + 1 < len(events) and events[i + 1][:2] == (e[0], e[1] + 32):
            out.setdefault((e[0], e[1]), []).append(e[2] << 7 | events[i + 1][2])
            i += 2
            continue
        if kind == 0xB0 and e[1] != 123:
            out.setdefault((e[0], e[1]), []).append(e[2])
        elif kind == 0xE0:
            out.setdefault((e[0],), []).append(e[2] << 7 | e[1])
        elif kind == 0xD0:
            out.setdefault((e[0],), []).append(e[1])
        i += 1
    return out


def subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


def compare_capped(events, want, pairs, seconds):
    """With the default cap a value that moves each bundle goes out at most
    100 times a second: each controller's values are some of the values the
    rules make, in their order, never the same twice in a row. Notes are
    not capped: they are all there."""
    notes = [e for e in events if e[0] & 0xE0 == 0x80]
    check(notes == [e for e in want if e[0] & 0xE0 == 0x80], f"the notes: {notes}")
    printed, expected = streams(events, pairs), streams(want, pairs)
    check(printed.keys() == expected.keys(), f"the controllers: {sorted(printed)}, {sorted(expected)}")
    for key, values in printed.items():
        check(subsequence(values, expected.get(key, [])), f"{key}: values the rules make, in order")
        check(all(a != b for a, b in zip(values, values[1:])), f"{key}: never the same value twice in a row")
        check(len(values) <= 100 * seconds + 5, f"{key}: {len(values)} in {seconds} s, at most 100 a second")
        check(len(values) >= 50 * seconds, f"{key}: {len(values)} in {seconds} s, the cap is not far below 100")


def by_rule(events):
    """The events of each controller, note, and channel's pitch bend or
    pressure, each in its order."""
    out = {}
    for e in events:
        status = e[0] - 0x10 if e[0] & 0xF0 == 0x90 else e[0]  # a note's on and off together
        key = (status,) if status & 0xF0 in (0xD0, 0xE0) else (status, e[1])
        out.setdefault(key, []).append(e)
    return out


def compare_run(map_text, rules, port, kinds, pairs=None):
    """Runs the tap with the map and a raw destination for two seconds of
    the real trackosc, ends it with SIGINT, and compares what jack_midi_dump
    printed with what the rules make of the raw bundles: exactly, or for a
    map with the default rate cap (`pairs`: its 14-bit controllers), as
    compare_capped says."""
    server = JackServer()
    dump = MidiDump()
    raw = RawReceiver(port)
    try:
        tap = Process([TAP, "--map", write_map(map_text), "--to", str(port)])
        check(eventually(connected, 10), "the tap's port is connected to jack_midi_dump")
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        time.sleep(2.0)
        bridge.stop()
        time.sleep(0.2)
        rc, err = tap.stop(signal.SIGINT)
        check(rc == 0, f"the tap ends by SIGINT with 0: {rc} {err}")
        time.sleep(0.2)
        events = dump.stop()
        bundles = raw.bundles()
        check(len(bundles) > 400, f"{len(bundles)} bundles forwarded raw in 2 s")
        want = expected_midi(rules, bundles)
        seen = {e[0] & 0xF0 for e in want}
        check(seen >= kinds, f"the run has every kind of message: {sorted(seen)}")
        print(f"{len(events)} MIDI messages; {[l for l in err.splitlines() if 'MIDI' in l]}")
        # The rules' cap of 10000 a second holds a change back to the next
        # bundle when two come closer than 0.1 ms, as a loaded machine's
        # catch-up bursts do: the message then goes out among the next
        # bundle's, each rule's own messages still in their order.
        burst = raw.shortest_gap() < 0.0002
        if pairs is not None:
            compare_capped(events, want, pairs, 2.0)
        elif burst and events != want:
            print(f"bundles {raw.shortest_gap() * 1e6:.0f} us apart: each rule's messages compared in order")
            check(by_rule(events) == by_rule(want),
                  f"each rule's messages, in order: {len(events)} printed, {len(want)} expected")
        elif not check(events == want, f"jack_midi_dump printed {len(events)} messages, {len(want)} expected"):
            for i, (a, b) in enumerate(zip(events, want)):
                if a != b:
                    print(f"first difference at {i}: printed {events[i:i + 5]}, expected {want[i:i + 5]}",
                          file=sys.stderr)
                    break
        check(not unmatched_notes(events), f"notes left sounding: {unmatched_notes(events)}")
        check(re.search(r"MIDI trackosc:out \(jack\): stopped, \d+ sent, 0 dropped", err), f"the tap's closing lines: {err}")
    finally:
        raw.close()
        dump.stop()
        server.stop()


def case_tap_bytes():
    """Every controller change, pitch bend, pressure and note, in order, from
    the values the same tap forwards raw; nothing twice for an unchanged
    value; after SIGINT, no note left sounding."""
    need_tap()
    compare_run(TEST_MAP, TEST_RULES, 9301, {0x80, 0x90, 0xB0, 0xD0, 0xE0})


def case_tap_example():
    """examples/maps/midi.toml, on a JACK port instead of the ALSA sequencer."""
    need_tap()
    with open(os.path.join(HERE, "..", "..", "..", "examples", "maps", "midi.toml")) as f:
        text = f.read()
    check('# api = "jack"' in text, "the example shows the JACK line")
    text = text.replace('# api = "jack"', 'api = "jack"\nconnect = "midi-monitor:input"  #', 1)
    compare_run(text, EXAMPLE_RULES, 9305, {0x80, 0x90, 0xB0, 0xE0}, pairs={1})


ALWAYS = 'threshold = 0'  # the trigger is never below 0: pressed from the first bundle


def note_rule(note, extra=""):
    return f'[[midi.message]]\nnote = {note}\nfrom = "left.trigger"\n{ALWAYS}\n{extra}\n'


def case_tap_reload():
    """A reload that removes one sounding note's rule and changes another's
    switches both off at once; the unchanged rule's note sounds on; SIGINT
    switches off the rest."""
    need_tap()
    head = '[[midi]]\napi = "jack"\nconnect = "midi-monitor:input"\n'
    server = JackServer()
    dump = MidiDump()
    try:
        path = write_map(head + note_rule(40) + note_rule(41, "velocity = 100") + note_rule(42))
        tap = Process([TAP, "--map", path, "--to", "9302"])
        check(eventually(connected, 10), "the tap's port is connected to jack_midi_dump")
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        check(eventually(lambda: len(dump.events) >= 3), f"three notes sound: {dump.events}")
        # Written beside it and renamed over it, as editors do.
        with open(path + ".new", "w") as f:
            f.write(head + note_rule(41, "velocity = 90") + note_rule(42))
        os.replace(path + ".new", path)
        check(eventually(lambda: len(dump.events) >= 6, 5), f"the reload is applied: {dump.events}")
        time.sleep(0.3)
        after_reload = list(dump.events)
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        check(rc == 0, f"the tap ends by SIGINT with 0: {rc} {err}")
        time.sleep(0.2)
        events = dump.stop()
        check(sorted(after_reload[:3]) == [(0x90, 40, 100), (0x90, 41, 100), (0x90, 42, 100)],
              f"the notes at the start: {after_reload[:3]}")
        check(sorted(after_reload[3:]) == [(0x80, 40, 0), (0x80, 41, 0), (0x90, 41, 90)]
              and after_reload.index((0x80, 41, 0)) < after_reload.index((0x90, 41, 90)),
              f"the reload: 40 off, 41 off then on again with its new velocity, 42 untouched: {after_reload[3:]}")
        check(events[len(after_reload):] == [(0x80, 41, 0), (0x80, 42, 0), (0xB0, 123, 0)],
              f"the end: {events[len(after_reload):]}")
        check(not unmatched_notes(events), f"notes left sounding: {unmatched_notes(events)}")
    finally:
        dump.stop()
        server.stop()


def case_tap_server_restart():
    """The JACK server killed under a sounding note and started again: one
    line, the raw destination keeps 250 a second meanwhile, and once the
    port is back the note is switched off."""
    need_tap()
    server = JackServer()
    dump = MidiDump()
    second = None
    raw = RawReceiver(9303)
    try:
        path = write_map('[[midi]]\napi = "jack"\nconnect = "midi-monitor:input"\n' + note_rule(40))
        tap = Process([TAP, "--map", path, "--to", "9303"])
        check(eventually(connected, 10), "the tap's port is connected to jack_midi_dump")
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        check(eventually(lambda: len(dump.events) >= 1), "the note sounds")
        server.p.p.send_signal(signal.SIGKILL)
        server.stop()
        first = dump.stop()
        killed = time.monotonic()
        time.sleep(2.0)
        outage = raw.per_second(killed + 0.5, killed + 1.5)
        server = JackServer()
        second = MidiDump()
        check(eventually(lambda: len(second.events) >= 2, 10), f"the port comes back: {second.events}")
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        time.sleep(0.2)
        events = second.stop()
        check(240 <= outage <= 260, f"the raw destination without JACK: {outage} bundles a second")
        check(events[:2] == [(0x80, 40, 0), (0xB0, 123, 0)], f"note off and All Notes Off once back: {events}")
        check(not unmatched_notes(first + events), f"notes left sounding: {unmatched_notes(first + events)}")
        lost = [line for line in err.splitlines() if "port was lost" in line]
        check(len(lost) == 1, f"one line for the lost server: {err}")
    finally:
        raw.close()
        dump.stop()
        if second:
            second.stop()
        server.stop()


def links(port):
    """The ports `port` is connected to, as jack_lsp -c lists them."""
    r = subprocess.run(["jack_lsp", "-c"], capture_output=True, text=True, timeout=10)
    found, mine = [], False
    for line in r.stdout.splitlines():
        if not line.startswith(" "):
            mine = line == port
        elif mine:
            found.append(line.strip())
    return found


def case_tap_connect_later():
    """A map whose connect names a client that is not running yet: the port
    is there at once (named as JACK gives it, here after another program
    took "trackosc"), is connected when the client comes, and again when it
    comes back; what the port took meanwhile counts as sent."""
    need_tap()
    server = JackServer()
    other = dump = second = None
    try:
        other = Probe("jack", "trackosc")  # JACK gives the tap's client another name
        check(eventually(lambda: "trackosc:out" in jack_ports()), "the other program's port")
        rule = '[[midi.message]]\ncc = 1\nfrom = "left.position.x"\nscale = [-600, 600, 0, 127]\n'
        path = write_map(f'[[midi]]\napi = "jack"\nconnect = "{DUMP_PORT}"\n' + rule)
        started = time.monotonic()
        tap = Process([TAP, "--map", path])
        listed = eventually(lambda: "trackosc-01:out" in jack_ports(), 3)
        check(listed and time.monotonic() - started < 1.0,
              f"jack_lsp lists the tap's port {time.monotonic() - started:.2f} s after the start: {jack_ports()}")
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        time.sleep(2.0)
        dump = MidiDump()
        check(eventually(lambda: links("trackosc-01:out") == [DUMP_PORT], 2.5), "connected once the client comes")
        check(eventually(lambda: len(dump.events) > 20, 3), f"the client receives the messages: {len(dump.events)}")
        first = dump.stop()
        time.sleep(1.5)
        second = MidiDump()
        check(eventually(lambda: links("trackosc-01:out") == [DUMP_PORT], 2.5), "connected again when it comes back")
        check(eventually(lambda: len(second.events) > 20, 3), f"the client receives again: {len(second.events)}")
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        second.stop()
        print(err)
        sent = [e for e in first + second.events if e != (0xB0, 123, 0)]  # All Notes Off at the end
        check(rc == 0 and all(e[0] == 0xB0 and e[1] == 1 for e in sent), f"exit {rc}, the messages: {sent[:5]}")
        check(re.search(r"MIDI trackosc-01:out \(jack\): stopped, \d+ sent, 0 dropped", err),
              f"the closing line names the real port and drops nothing while it was not connected: {err}")
        said = [line for line in err.splitlines() if line.startswith("trackosc-tap: MIDI ")]
        # (A client's port may be there a moment before the client runs: a
        # line of its own, waiting still.)
        states = [w for l in said for w in ("waiting for", "connected to") if f"{w} {DUMP_PORT}" in l]
        merged = [w for i, w in enumerate(states) if i == 0 or states[i - 1] != w]
        check(merged == ["waiting for", "connected to"] * 2 and len(states) == len(said) and
              not any("open again" in l for l in said), f"waiting, connected, waiting, connected: {said}")
    finally:
        for d in (dump, second):
            if d:
                d.stop()
        if other:
            other.end()
        server.stop()


def first_values_selected(events, channel, select):
    """On `channel` (0-15): the first CC 6 comes after the parameter's
    selection `select` ((99, MSB, 98, LSB) or (101, MSB, 100, LSB)), and
    no other selection between."""
    status = 0xB0 | channel
    mine = [e for e in events if e[0] == status]
    first = next((i for i, e in enumerate(mine) if e[1] == 6), None)
    if first is None:
        return False
    selections = [e for e in mine[:first] if e[1] in (98, 99, 100, 101)]
    return selections[-2:] == [(status, select[0], select[1]), (status, select[2], select[3])] and \
        all(e[1] in select[0::2] for e in selections)


def case_tap_parameters_later():
    """NRPN 300 on channel 1 and RPN 2 on channel 2, the tap started first:
    a receiver that its `connect` brings later, one that comes back, and
    one connected by hand beside it, each get CC 99/98 (101/100) before
    their first CC 6."""
    need_tap()
    server = JackServer()
    dump = second = by_hand = None
    try:
        rules = ('[[midi.message]]\nnrpn = 300\nfrom = "left.position.x"\nscale = [-600, 600, 0, 16383]\n'
                 '[[midi.message]]\nrpn = 2\nchannel = 2\nfrom = "right.position.x"\nscale = [-600, 600, 0, 16383]\n')
        path = write_map(f'[[midi]]\napi = "jack"\nconnect = "{DUMP_PORT}"\n' + rules)
        tap = Process([TAP, "--map", path])
        check(eventually(lambda: "trackosc:out" in jack_ports(), 5), "the tap's port")
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        time.sleep(1.5)  # the selections and values go to no one
        nrpn, rpn = (99, 2, 98, 44), (101, 0, 100, 2)
        for attempt in ("comes", "comes back"):
            dump = MidiDump()
            check(eventually(lambda: links("trackosc:out") == [DUMP_PORT], 2.5), f"connected when the client {attempt}")
            check(eventually(lambda: sum(e[1] == 6 for e in dump.events) >= 10, 3), "values arrive")
            events = dump.stop()
            check(first_values_selected(events, 0, nrpn) and first_values_selected(events, 1, rpn),
                  f"the client that {attempt}: the selection before the first value: {events[:8]}")
            time.sleep(0.5)
        by_hand = MidiDump("by-hand")
        r = subprocess.run(["jack_connect", "trackosc:out", by_hand.port], capture_output=True, text=True, timeout=10)
        check(r.returncode == 0, f"jack_connect: {r.stderr}")
        check(eventually(lambda: sum(e[1] == 6 for e in by_hand.events) >= 10, 3), "values arrive by hand")
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        events = by_hand.stop()
        check(rc == 0, f"the tap ends with 0: {rc} {err}")
        check(first_values_selected(events, 0, nrpn) and first_values_selected(events, 1, rpn),
              f"connected by hand: the selection before the first value: {events[:8]}")
    finally:
        for d in (dump, second, by_hand):
            if d:
                d.stop()
        server.stop()


def case_tap_no_server():
    """No JACK server at all: one line that says what to do, and the raw
    destination keeps 250 a second."""
    need_tap()
    raw = RawReceiver(9304)
    try:
        path = write_map('[[midi]]\napi = "jack"\n' + note_rule(40))
        tap = Process([TAP, "--map", path, "--to", "9304"])
        wait_for_port_user(7022)
        bridge = Process([TRACKOSC])
        start = time.monotonic()
        time.sleep(3.0)
        rate = raw.per_second(start + 1.0, start + 2.0)
        bridge.stop()
        rc, err = tap.stop(signal.SIGINT)
        check(rc == 0, f"the tap ends with 0: {rc}")
        lines = [line for line in err.splitlines() if "MIDI" in line and "waiting" not in line and "->" not in line]
        check(len(lines) == 1 and "no JACK server running: start one" in lines[0], f"one line: {err}")
        check(240 <= rate <= 260, f"the raw destination: {rate} bundles a second")
    finally:
        raw.close()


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
