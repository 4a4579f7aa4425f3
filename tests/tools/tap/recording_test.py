"""trackosc-tap's recordings against the real trackosc, read back by tcpdump
and by the header arithmetic done here by hand: IPv4 header checksums, the
real destination address behind a wildcard --listen, a disk that fills in
the middle of a recording (a small tmpfs in a mount namespace of its own)
and /dev/full. Run inside a private network namespace
(tests/support/hermetic.sh).

Usage: recording_test.py BIN_DIR CASE   (CASE: checksums, listen, full_disk,
                                         dev_full)
"""
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import REPLAY, TAP, TRACKOSC, Listener, Process, check, check_tap_hold, wait_for_port_user


def raw_records(path):
    """(time ns, IPv4 packet) of each record of a little-endian
    nanosecond capture of link type RAW, as trackosc-tap writes them."""
    data = open(path, "rb").read()
    check(data[:4] == b"\x4d\x3c\xb2\xa1" and struct.unpack("<I", data[20:24])[0] == 101,
          "a little-endian nanosecond pcap of link type RAW")
    at, out = 24, []
    while at + 16 <= len(data):
        sec, ns, incl, orig = struct.unpack("<IIII", data[at:at + 16])
        out.append((sec * 10**9 + ns, data[at + 16:at + 16 + incl]))
        at += 16 + incl
    check(at == len(data), f"the file ends on a whole record ({at} of {len(data)} bytes)")
    return out


def header_sum_ok(ip):
    """The IPv4 header's 16-bit words, checksum included, sum to 0xFFFF in
    ones' complement arithmetic when the checksum is right."""
    total = 0
    for i in range(0, (ip[0] & 15) * 4, 2):
        total += ip[i] << 8 | ip[i + 1]
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total == 0xFFFF


def record_bridge(args, seconds):
    tap = Process([TAP] + args)
    wait_for_port_user(7022)
    bridge = Process([TRACKOSC])
    time.sleep(seconds)
    bridge.stop()
    time.sleep(0.2)
    return tap.stop(signal.SIGINT)


def case_checksums():
    work = tempfile.mkdtemp()
    path = os.path.join(work, "sums.pcap")
    rc, err = record_bridge(["--record", path], 1.5)
    check(rc == 0, f"tap exit {rc}: {err}")
    records = raw_records(path)
    check(len(records) > 300, f"{len(records)} packets in 1.5 s")
    bad = [i for i, (_, ip) in enumerate(records) if not header_sum_ok(ip)]
    check(not bad, f"every IPv4 header checksum is right (wrong in {len(bad)} records)")
    ids = [ip[4] << 8 | ip[5] for _, ip in records]
    check(len(set(ids)) == len(ids), "each record its own IP identification")
    # tcpdump's own verdict on each header and each UDP checksum.
    dump = subprocess.run(["tcpdump", "-r", path, "-nn", "-vv"], capture_output=True, text=True)
    lines = [l for l in dump.stdout.splitlines() if "proto UDP" in l]
    check(len(lines) == len(records), f"tcpdump -v shows every packet ({len(lines)} of {len(records)})")
    check(not any("bad cksum" in l for l in lines), "tcpdump finds no bad IP header checksum")
    check(dump.stdout.count("udp sum ok") == len(records), "tcpdump finds every UDP checksum good")


def case_listen():
    # --listen elsewhere: the recording and the forwarding are of that port.
    work = tempfile.mkdtemp()
    path = os.path.join(work, "listen.pcap")
    dest = Listener(7161)
    tap = Process([TAP, "--listen", "127.0.0.1:7160", "--to", "7161", "--record", path])
    wait_for_port_user(7160)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.2", 0))
    for i in range(20):
        s.sendto(b"/x\0\0,i\0\0" + struct.pack(">i", i), ("127.0.0.1", 7160))
        time.sleep(0.004)
    time.sleep(0.3)
    rc, err = tap.stop(signal.SIGINT)
    dest.close()
    check(rc == 0, f"tap exit {rc}: {err}")
    check([m[3][0] for m in dest.messages] == list(range(20)), f"forwarded from 7160: {len(dest.messages)}")
    records = raw_records(path)
    src_port = s.getsockname()[1]
    check(len(records) == 20 and all(ip[12:20] == bytes([127, 0, 0, 2, 127, 0, 0, 1]) and
                                     struct.unpack(">HH", ip[20:24]) == (src_port, 7160) for _, ip in records),
          "recorded from 127.0.0.2 to 127.0.0.1:7160")
    # A wildcard listener records the address each datagram was sent to,
    # not 0.0.0.0; the replay takes them by that port.
    path = os.path.join(work, "wildcard.pcap")
    rc, err = record_bridge(["--listen", "0.0.0.0:7022", "--record", path], 1.0)
    check(rc == 0, f"wildcard tap exit {rc}: {err}")
    records = raw_records(path)
    check(len(records) > 200 and all(ip[16:20] == bytes([127, 0, 0, 1]) for _, ip in records),
          f"wildcard listener: every record to 127.0.0.1 ({len(records)})")
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 7170))  # so that no send is refused
    r = subprocess.run([REPLAY, path, "--to", "7170", "--speed", "10"], capture_output=True, text=True, timeout=30)
    sink.close()
    check(r.returncode == 0 and f"{len(records)} sent, 0 failed" in r.stderr, f"replayed: {r.stderr.strip()}")


def case_full_disk():
    # A tmpfs of 512 KiB, in a mount namespace of this case's own (root
    # only): the recording fills it within two seconds of the stream.
    if os.environ.get("TRACKOSC_FULL_DISK_INSIDE") != "1":
        if os.geteuid() != 0 or subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            print("needs root and a mount namespace (unshare -m): skipped")
            sys.exit(77)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", sys.executable, __file__, sys.argv[1],
                            "full_disk"], env=dict(os.environ, TRACKOSC_FULL_DISK_INSIDE="1"))
        sys.exit(r.returncode)
    disk = tempfile.mkdtemp()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", disk], check=True)
    path = os.path.join(disk, "show.pcap")
    dest = Listener(7181)
    rc, err = record_bridge(["--record", path, "--to", "7181"], 4.0)
    dest.close()
    lines = err.strip().splitlines()
    stopped = [l for l in lines if "recording" in l]
    check(rc == 1, f"a full disk: the tap exits 1, got {rc}")
    check_tap_hold(err, "while the disk filled")
    check(len(stopped) == 1, f"one line says the recording stopped: {lines}")
    check(len(dest.messages) / 52 > 850, f"forwarding went on: {len(dest.messages) // 52} bundles in 4 s")
    size = os.path.getsize(path)
    records = raw_records(path)
    check(size > 400 * 1100, f"the disk was filled before it stopped: {size} bytes")
    check(all(len(ip) == 1084 for _, ip in records), "every record whole: 1084 bytes of IPv4")
    check(stopped and f"{len(records)} packets" in stopped[0], f"the line gives the {len(records)} packets kept")
    dump = subprocess.run(["tcpdump", "-r", path, "-nn"], capture_output=True, text=True)
    check(dump.returncode == 0 and len(dump.stdout.splitlines()) == len(records),
          f"tcpdump -r reads all {len(records)} records: {dump.stderr.strip()}")
    sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sink.bind(("127.0.0.1", 7022))
    r = subprocess.run([REPLAY, path, "--speed", "20"], capture_output=True, text=True, timeout=30)
    sink.close()
    check(r.returncode == 0 and f"{len(records)} sent" in r.stderr,
          f"the replay reads every record and exits 0: {r.returncode} {r.stderr.strip()}")
    subprocess.run(["umount", disk])


def case_dev_full():
    dest = Listener(7191)
    rc, err = record_bridge(["--record", "/dev/full", "--force", "--to", "7191"], 2.5)
    dest.close()
    lines = err.strip().splitlines()
    check(rc == 1, f"/dev/full: exit 1, got {rc}")
    check(len([l for l in lines if "recording" in l]) == 1, f"/dev/full: one line says so: {lines}")
    check(len(dest.messages) / 52 > 550, f"/dev/full: forwarding goes on ({len(dest.messages) // 52} bundles)")


if __name__ == "__main__":
    run_cases(globals(), "recording_test.py")
