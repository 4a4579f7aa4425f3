#!/usr/bin/env python3
"""Makes examples/captures/jittered-hands.pcap: the simulated hands as
trackosc-tap --record writes them, with a tracker's jitter added, so that
the smoothing recipe of docs/maps.md can be rehearsed without hardware.

The simulated base moves smoothly and without noise; a magnetic tracker of
this kind (a base and two hand-held controllers) does not hold still.
Added to every bundle, drawn from a generator seeded with SEED, so that a
given recording comes out the same each time:
  - position: independent Gaussian noise on x, y and z, sigma POSITION_MM;
  - rotation: a small turn about each of the controller's own axes,
    independent Gaussians of sigma ROTATION_DEG, applied to the quaternion
    and to the matrix alike (they stay one rotation).
Everything else (buttons, joysticks, triggers, times) is left as recorded.

Usage:
  tests/support/hermetic.sh scripts/jitter_capture.py BIN_DIR OUT.pcap
      records the simulated base for SECONDS through BIN_DIR's trackosc and
      trackosc-tap (in a network namespace of its own: it uses port 7022),
      then writes the jittered copy to OUT.pcap
  scripts/jitter_capture.py --from IN.pcap OUT.pcap
      jitters a recording made before
Options: --seconds 8 --position-mm 1.0 --rotation-deg 0.15 --seed 30
"""
import argparse
import math
import os
import random
import signal
import struct
import subprocess
import sys
import tempfile
import time

# A capture of this length holds a whole loop of every axis of both hands
# (the slowest axis takes 5 s) and stays under 3 MB at 250 bundles a second.
SECONDS = 8.0


def read_records(path):
    """(header bytes, [(record header, packet)]) of a pcap file."""
    data = open(path, "rb").read()
    if len(data) < 24:
        sys.exit(f"jitter_capture: {path}: not a pcap file")
    endian = "<" if data[:4] in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1") else ">"
    at, records = 24, []
    while at + 16 <= len(data):
        incl = struct.unpack(endian + "I", data[at + 8:at + 12])[0]
        if at + 16 + incl > len(data):
            break
        records.append((data[at:at + 16], bytearray(data[at + 16:at + 16 + incl])))
        at += 16 + incl
    return data[:24], endian, records


def udp_checksum(ip, udp):
    """The UDP checksum over the IPv4 pseudo-header, with the field as 0."""
    pseudo = ip[12:20] + b"\x00\x11" + struct.pack(">H", len(udp))
    body = pseudo + bytes(udp[:6]) + b"\x00\x00" + bytes(udp[8:])
    if len(body) % 2:
        body += b"\x00"
    total = sum(struct.unpack(">%dH" % (len(body) // 2), body))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    value = ~total & 0xFFFF
    return value or 0xFFFF


def float_places(payload):
    """{address: offset of its float argument} of the bundle's messages."""
    places = {}
    if payload[:8] != b"#bundle\x00":
        return places
    at = 16
    while at + 4 <= len(payload):
        size = struct.unpack(">I", payload[at:at + 4])[0]
        start, at = at + 4, at + 4 + size
        if at > len(payload):
            break
        message = payload[start:at]
        end = message.find(b"\x00")
        if end < 0:
            continue
        address = message[:end].decode("ascii", "replace")
        tags_at = (end + 4) // 4 * 4
        if message[tags_at:tags_at + 4] == b",f\x00\x00" and tags_at + 8 <= len(message):
            places[address] = start + tags_at + 4
    return places


def quaternion_product(a, b):
    ax, ay, az, aw = a
    bx, by, bz, bw = b
    return (aw * bx + ax * bw + ay * bz - az * by,
            aw * by - ax * bz + ay * bw + az * bx,
            aw * bz + ax * by - ay * bx + az * bw,
            aw * bw - ax * bx - ay * by - az * bz)


def small_turn(rng, sigma_rad):
    """A turn whose vector (axis times angle) has Gaussian components:
    as a quaternion (x, y, z, w) and as a matrix, row by row."""
    v = [rng.gauss(0.0, sigma_rad) for _ in range(3)]
    angle = math.sqrt(sum(c * c for c in v))
    if angle == 0:
        return (0.0, 0.0, 0.0, 1.0), [1, 0, 0, 0, 1, 0, 0, 0, 1]
    u = [c / angle for c in v]
    s, c = math.sin(angle), math.cos(angle)
    h = math.sin(angle / 2)
    q = (u[0] * h, u[1] * h, u[2] * h, math.cos(angle / 2))
    x, y, z = u
    t = 1 - c
    m = [t * x * x + c, t * x * y - s * z, t * x * z + s * y,
         t * x * y + s * z, t * y * y + c, t * y * z - s * x,
         t * x * z - s * y, t * y * z + s * x, t * z * z + c]
    return q, m


def jitter(records, position_mm, rotation_deg, seed):
    rng = random.Random(seed)
    sigma = math.radians(rotation_deg)
    for _, packet in records:
        ihl = (packet[0] & 15) * 4
        udp = memoryview(packet)[ihl:]
        payload = udp[8:]
        places = float_places(bytes(payload))

        def get(a):
            return struct.unpack(">f", bytes(payload[places[a]:places[a] + 4]))[0]

        def put(a, v):
            payload[places[a]:places[a] + 4] = struct.pack(">f", v)

        for hand in "lr":
            for axis in "xyz":
                a = f"/{hand}/p/{axis}"
                if a in places:
                    put(a, get(a) + rng.gauss(0.0, position_mm))
            quat = [f"/{hand}/r/{k}" for k in "xyzq"]
            matrix = [f"/{hand}/{i}/{j}" for i in range(3) for j in range(3)]
            if not all(a in places for a in quat + matrix):
                continue
            dq, dm = small_turn(rng, sigma)
            # About the controller's own axes: R' = R dR, q' = q dq.
            q = quaternion_product(tuple(get(a) for a in quat), dq)
            for a, v in zip(quat, q):
                put(a, v)
            r = [get(a) for a in matrix]
            for i in range(3):
                for j in range(3):
                    put(matrix[3 * i + j], sum(r[3 * i + k] * dm[3 * k + j] for k in range(3)))
        if udp[6:8] != b"\x00\x00":
            udp[6:8] = struct.pack(">H", udp_checksum(packet, udp))


def record(bin_dir, seconds, path):
    """The simulated base through the tap's --record, for `seconds` and a
    little more; the caller keeps the first `seconds`."""
    tap = subprocess.Popen([os.path.join(bin_dir, "trackosc-tap"), "--record", path, "--force"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(1.0)
    bridge = subprocess.Popen([os.path.join(bin_dir, "trackosc")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(seconds + 1.0)
    bridge.send_signal(signal.SIGTERM)
    bridge.wait(timeout=10)
    time.sleep(0.2)
    tap.send_signal(signal.SIGINT)
    _, err = tap.communicate(timeout=10)
    if tap.returncode != 0:
        sys.exit(f"jitter_capture: trackosc-tap ended with {tap.returncode}: {err.decode(errors='replace')}")


def main():
    p = argparse.ArgumentParser(description="a capture of the simulated hands with a tracker's jitter")
    p.add_argument("bin_dir", nargs="?", help="where trackosc and trackosc-tap are")
    p.add_argument("out", help="the jittered capture to write")
    p.add_argument("--from", dest="source", help="jitter this recording instead of making one")
    p.add_argument("--seconds", type=float, default=SECONDS)
    p.add_argument("--position-mm", type=float, default=1.0)
    p.add_argument("--rotation-deg", type=float, default=0.15)
    p.add_argument("--seed", type=int, default=30)
    a = p.parse_args()
    if (a.source is None) == (a.bin_dir is None):
        p.error("give BIN_DIR or --from IN.pcap")
    with tempfile.TemporaryDirectory() as tmp:
        source = a.source
        if source is None:
            source = os.path.join(tmp, "simulated.pcap")
            record(a.bin_dir, a.seconds, source)
        header, endian, records = read_records(source)
        if not records:
            sys.exit(f"jitter_capture: {source}: no records")
        scale = 1 if header[:4] in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d") else 1000
        start = struct.unpack(endian + "II", records[0][0][:8])

        def ns(h):
            sec, frac = struct.unpack(endian + "II", h[:8])
            return (sec - start[0]) * 10**9 + (frac - start[1]) * scale
        records = [r for r in records if ns(r[0]) < a.seconds * 1e9]
        jitter(records, a.position_mm, a.rotation_deg, a.seed)
        with open(a.out, "wb") as f:
            f.write(header)
            for h, packet in records:
                f.write(h)
                f.write(packet)
    print(f"{a.out}: {len(records)} bundles, position sigma {a.position_mm} mm, "
          f"rotation sigma {a.rotation_deg} deg about each axis, seed {a.seed}")


if __name__ == "__main__":
    main()
