"""The Windows tap with a MIDI map, under Wine, which has no MIDI output
device here: one line that says what to do, and the tap's OSC destinations
(a raw --to and the map's own [[output]]) keep 250 bundles a second. Run
inside the suite's private network namespace, with the Windows
trackosc.exe as the stream.

Usage: wine_midi_test.py FOLDER   (the folder holding the .exe files)
"""
import os
import signal
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from harness import Counter, Process, check, failures  # noqa: E402

folder = sys.argv[1]


def wine(name, *args):
    return Process(["wine", os.path.join(folder, name), *args])


map_path = os.path.join(tempfile.mkdtemp(), "midi.toml")
with open(map_path, "w") as f:
    f.write('[[output]]\nto = "7402"\n[[output.message]]\naddress = "/left/x"\nfrom = "left.position.x"\n'
            '[[midi]]\nport = "trackosc"\n'
            '[[midi.message]]\ncc14 = 1\nfrom = "left.trigger"\nscale = [0, 255, 0, 16383]\n'
            '[[midi.message]]\nnote = 36\nchannel = 10\nfrom = "left.button.1"\n')
raw, mapped = Counter(7401), Counter(7402)
tap = wine("trackosc-tap.exe", "--to", "7401", "--map", map_path)
time.sleep(3.0)  # Wine starts slowly
bridge = wine("trackosc.exe")
time.sleep(3.0)
now = time.monotonic()
raw_rate, mapped_rate = raw.between(now - 2.0, now) / 2.0, mapped.between(now - 2.0, now) / 2.0
bridge.stop()
time.sleep(0.3)
rc, err = tap.stop(signal.SIGINT)
raw.close()
mapped.close()
print(err.strip())
midi = [line for line in err.splitlines() if "MIDI trackosc:" in line and "->" not in line]
check(len(midi) == 1 and "no MIDI output device" in midi[0] and "loopMIDI" in midi[0],
      f"one line for the missing device: {midi}")
check(240 <= raw_rate <= 260, f"the raw destination under Wine with a MIDI map: {raw_rate:.0f} a second")
check(240 <= mapped_rate <= 260, f"the map's OSC destination under Wine: {mapped_rate:.0f} a second")
check(rc == 0, f"trackosc-tap.exe ends with 0: {rc}")
if failures:
    print(f"{len(failures)} checks failed", file=sys.stderr)
    sys.exit(1)
print(f"Windows tap with a MIDI map under Wine: {raw_rate:.0f} and {mapped_rate:.0f} bundles a second")
