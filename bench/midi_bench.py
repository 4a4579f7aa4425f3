"""Measures MIDI out of a map: the time from a bundle's arrival at the tap
to its MIDI messages handed to the system (here a JACK server of the
bench's own, `jackd -d dummy`; the port is left unconnected, so that no
consumer's printing competes with the tap for the CPU), beside
the same map's OSC output, and what a full MIDI map adds to the first raw
destination's latency, in turns with the same tap without the MIDI rules.

Run it in a private network namespace (scripts/bench.sh does): the ports
are fixed. Usage: midi_bench.py BIN_DIR [--seconds S]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tap_bench import Sink, percentile, send_stream  # noqa: E402

SERVER = f"trackosc-bench-{os.getpid()}"
os.environ["JACK_DEFAULT_SERVER"] = SERVER
os.environ["JACK_NO_AUDIO_RESERVATION"] = "1"
# Where the map's OSC message carries /l/p/x: after "#bundle", the time
# tag, the element's size, "/x" and ",f".
MAP_SEQUENCE_AT = 28


def midi_map(folder, with_midi):
    """16 pitch bends and 16 14-bit controllers, all from /l/p/x, which the
    bench's bundles count up by one: 48 messages a bundle, none held back
    by a cap; and one OSC rule beside them."""
    path = os.path.join(folder, "midi.toml" if with_midi else "osc.toml")
    with open(path, "w") as f:
        f.write('[[output]]\nto = "7310"\n[[output.message]]\naddress = "/x"\nfrom = "/l/p/x"\n')
        if with_midi:
            f.write('[[midi]]\nport = "trackosc"\napi = "jack"\n')
            for channel in range(1, 17):
                f.write(f'[[midi.message]]\npitch_bend = true\nchannel = {channel}\nfrom = "/l/p/x"\n'
                        'rate = 10000\n')
            for controller in range(16):
                f.write(f'[[midi.message]]\ncc14 = {controller}\nfrom = "/l/p/x"\nrate = 10000\n')
    return path


def run(tap, map_path, seconds, work):
    """One turn: p50 and p99 (us) of the raw destination and the map's OSC
    output, and the tap's own MIDI figures from its closing line."""
    direct, raw, mapped = Sink(7300), Sink(7301), Sink(7310)
    mapped.at = MAP_SEQUENCE_AT
    err_path = os.path.join(work, "tap.err")
    with open(err_path, "w") as err:
        t = subprocess.Popen([tap, "--to", "7301", "--map", map_path], stdout=subprocess.DEVNULL, stderr=err)
        time.sleep(1.5)  # the port opens
        sent = {}
        send_stream(seconds, [7300, 7022], sent)
        time.sleep(0.3)
        t.terminate()
        t.wait()
    for s in (direct, raw, mapped):
        s.close()
    base = statistics.median(direct.stamps[i] - t for i, t in sent[7300].items() if i in direct.stamps)
    out = {}
    for name, sink in (("raw", raw), ("osc", mapped)):
        d = [(sink.stamps[i] - t - base) / 1000 for i, t in sent[7022].items() if i in sink.stamps]
        out[name] = (percentile(d, 0.5), percentile(d, 0.99), len(d))
    with open(err_path) as f:
        m = re.search(r"MIDI trackosc\S* \(jack\): stopped, (\d+) sent, (\d+) dropped, handed to the system "
                      r"(\d+) us after the bundle \(median\), (\d+) us", f.read())
    out["midi"] = tuple(int(g) for g in m.groups()) if m else None
    return out


def wait_for(condition, seconds=10):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not condition():
        time.sleep(0.05)


def ports():
    r = subprocess.run(["jack_lsp"], capture_output=True, text=True)
    return r.stdout.split() if r.returncode == 0 else []


def main():
    p = argparse.ArgumentParser(description="MIDI out of a map: latency, beside its OSC output")
    p.add_argument("bin")
    p.add_argument("--seconds", type=float, default=60)
    args = p.parse_args()
    tap = os.path.join(args.bin, "trackosc-tap")
    work = tempfile.mkdtemp()
    turn = min(args.seconds, 30) / 2
    jackd = subprocess.Popen(["jackd", "--no-realtime", "--sync", "-n", SERVER, "-d", "dummy", "-r", "48000",
                              "-p", "256"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_for(lambda: "system:playback_1" in ports())
        print(f"== MIDI: 16 pitch bends and 16 14-bit controllers (48 messages a bundle) on a JACK port, "
              f"and one OSC rule; in turns with the same tap without the MIDI rules, 2 x {turn:.0f} s each")
        results = {"without": [], "with": []}
        for _ in range(2):
            for name in ("without", "with"):
                results[name].append(run(tap, midi_map(work, name == "with"), turn, work))
    finally:
        jackd.terminate()
        jackd.wait()
    for name in ("without", "with"):
        cells = "; ".join(f"raw {r['raw'][0]:.1f} / {r['raw'][1]:.1f}, the map's OSC {r['osc'][0]:.1f} / "
                          f"{r['osc'][1]:.1f}" for r in results[name])
        print(f"{name} MIDI, latency added p50 / p99 us: {cells}")
    for r in results["with"]:
        if r["midi"]:
            sent, dropped, p50, p99 = r["midi"]
            print(f"MIDI, bundle arrival to handed to JACK: p50 {p50} us, p99 {p99} us "
                  f"({sent} sent, {dropped} dropped)")
        else:
            print("MIDI: no figures (the port did not open)")
    firsts = [statistics.median(r["raw"][0] for r in results[n]) for n in ("without", "with")]
    print(f"first raw destination p50: {firsts[1] - firsts[0]:+.1f} us with the MIDI rules")


if __name__ == "__main__":
    main()
