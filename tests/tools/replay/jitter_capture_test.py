"""The capture for rehearsing the smoothing without hardware
(examples/captures/jittered-hands.pcap, made by scripts/jitter_capture.py):
trackosc-replay sends all of it as recorded, its jitter is the size
docs/maps.md states (1 mm on each position axis, 0.15° about each of the
controller's axes), its rotations are still rotations, and its positions
span the simulated base's ranges that the guide gives. Run inside a private
network namespace (tests/support/hermetic.sh).

Usage: jitter_capture_test.py BIN_DIR CASE   (CASE: replays, jitter)
"""
import math
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import check, read_pcap_payloads, replay_and_compare  # noqa: E402

CAPTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "examples", "captures",
                       "jittered-hands.pcap")
POSITION_MM = 1.0
ROTATION_DEG = 0.15
# docs/maps.md, "The simulated base's ranges": min and max of x, y, z in mm.
RANGES = {"l": [(-400, -100), (-10, 170), (-470, -230)], "r": [(120, 380), (-50, 170), (-430, -230)]}


def floats(payload):
    """{address: float} of one bundle's float messages, read field by field."""
    out, at = {}, 16
    while at + 4 <= len(payload):
        size, = struct.unpack(">I", payload[at:at + 4])
        m = payload[at + 4:at + 4 + size]
        at += 4 + size
        end = m.index(b"\x00")
        tags = (end + 4) // 4 * 4
        if m[tags:tags + 4] == b",f\x00\x00":
            out[m[:end].decode()] = struct.unpack(">f", m[tags + 4:tags + 8])[0]
    return out


def spread(values):
    mean = sum(values) / len(values)
    return math.sqrt(sum((v - mean) ** 2 for v in values) / (len(values) - 1))


def case_replays():
    records = read_pcap_payloads(CAPTURE)
    check(os.path.getsize(CAPTURE) < 3 << 20, f"the capture is under 3 MiB ({os.path.getsize(CAPTURE)} bytes)")
    seconds = (records[-1][0] - records[0][0]) / 1e9
    check(5.0 <= seconds <= 20.0, f"a few seconds long ({seconds:.2f} s)")
    replay_and_compare(CAPTURE, [p for _, _, p in records], "the jittered capture")


def case_jitter():
    bundles = [floats(p) for _, _, p in read_pcap_payloads(CAPTURE)]
    check(len(bundles) > 1000, f"{len(bundles)} bundles")
    for hand in "lr":
        # White noise of sigma s has second differences of sigma s * sqrt(6);
        # the hands' own motion adds some hundredths of a millimetre to them.
        for i, axis in enumerate("xyz"):
            x = [b[f"/{hand}/p/{axis}"] for b in bundles]
            sigma = spread([x[k + 1] - 2 * x[k] + x[k - 1] for k in range(1, len(x) - 1)]) / math.sqrt(6)
            check(abs(sigma - POSITION_MM) < 0.1 * POSITION_MM, f"/{hand}/p/{axis}: jitter {sigma:.3f} mm")
            low, high = RANGES[hand][i]
            check(low - 5 <= min(x) <= low + 5 and high - 5 <= max(x) <= high + 5,
                  f"/{hand}/p/{axis} spans {min(x):.1f} to {max(x):.1f} mm, the guide says {low} to {high}")
        # The turn from one bundle to the next in the controller's own axes:
        # log(R_{k-1}^T R_k); its second differences hold the noise as above.
        rs = [[b[f"/{hand}/{i}/{j}"] for i in range(3) for j in range(3)] for b in bundles]
        turns, worst = [], 0.0
        for a, b in zip(rs, rs[1:]):
            m = [sum(a[3 * k + i] * b[3 * k + j] for k in range(3)) for i in range(3) for j in range(3)]
            turns.append(((m[7] - m[5]) / 2, (m[2] - m[6]) / 2, (m[3] - m[1]) / 2))
        for r, b in zip(rs, bundles):
            q = [b[f"/{hand}/r/{k}"] for k in "xyzq"]
            x, y, z, w = q
            of_q = [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w),
                    2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                    2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]
            worst = max(worst, abs(sum(c * c for c in q) - 1), max(abs(u - v) for u, v in zip(r, of_q)),
                        max(abs(sum(r[3 * i + k] * r[3 * j + k] for k in range(3)) - (i == j))
                            for i in range(3) for j in range(3)))
        check(worst < 1e-5, f"/{hand}: unit quaternions, orthonormal matrices, one rotation "
                            f"(off by {worst:.1e} at most)")
        for axis in range(3):
            w = [t[axis] for t in turns]
            sigma = math.degrees(spread([w[k + 1] - w[k] for k in range(len(w) - 1)]) / math.sqrt(6))
            check(abs(sigma - ROTATION_DEG) < 0.1 * ROTATION_DEG, f"/{hand} about axis {axis}: jitter {sigma:.3f} deg")


if __name__ == "__main__":
    run_cases(globals(), __file__)
