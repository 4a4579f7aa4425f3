"""trackosc-tap --oscquery announced by DNS-SD, as Debian's avahi-daemon and
avahi-browse (not our code) see it: the daemon runs in this test's own
network namespace on a veth interface, on a private D-Bus of its own, in a
mount namespace where its /run is the test's. Run as root inside a private
network namespace (tests/support/hermetic.sh).

Usage: dnssd_test.py BIN_DIR CASE     (CASE: announced, no_daemon)
"""
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import BUS_CONFIG, TAP, TRACKOSC, check, failures  # noqa: E402

PORT = 7410
GROUP, SECOND = "239.255.0.7:9010", "239.255.0.8:9011"
MAP_GROUP, MOVED = "239.255.0.9:9012", "239.255.0.10:9013"
MAP = """[[output]]
to = "{to}"
  [[output.message]]
  address = "/left/x"
  from = "left.position.x"
"""

def run(*argv):
    subprocess.run(list(argv), check=True, capture_output=True)


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    try:
        out, err = p.communicate(timeout=10)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    return p.returncode, out, err


AVAHI_CONFIG = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=mc0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
"""


class Daemons:
    """The private D-Bus and avahi-daemon, ended by their ids at the end."""

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="trackosc-dnssd-")
        bus = os.path.join(self.dir, "bus")
        with open(os.path.join(self.dir, "bus.conf"), "w") as f:
            f.write(BUS_CONFIG.format(path=bus))
        with open(os.path.join(self.dir, "avahi.conf"), "w") as f:
            f.write(AVAHI_CONFIG)
        os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = f"unix:path={bus}"
        # One end of a veth pair: a multicast-capable interface of the
        # namespace's own (the kernel here may have no dummy driver).
        run("ip", "link", "add", "mc0", "type", "veth", "peer", "name", "mc1")
        run("ip", "link", "set", "mc1", "up")
        run("ip", "link", "set", "mc0", "multicast", "on")
        run("ip", "addr", "add", "10.79.0.1/24", "dev", "mc0")
        run("ip", "link", "set", "mc0", "up")
        run("ip", "route", "add", "224.0.0.0/4", "dev", "mc0")
        self.bus = subprocess.Popen(["dbus-daemon", f"--config-file={self.dir}/bus.conf", "--nofork"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        end = time.monotonic() + 5
        while not os.path.exists(bus) and time.monotonic() < end:
            time.sleep(0.02)
        self.avahi = subprocess.Popen(["avahi-daemon", "-f", f"{self.dir}/avahi.conf", "--no-drop-root",
                                       "--no-chroot", "--no-rlimits", "--no-proc-title"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        end = time.monotonic() + 10
        while time.monotonic() < end:
            if subprocess.run(["avahi-browse", "-atp"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        return self

    def __exit__(self, *_):
        for p in (self.avahi, self.bus):
            if p.poll() is None:
                p.terminate()
            p.communicate(timeout=10)
        subprocess.run(["ip", "link", "del", "mc0"], capture_output=True)


def browse(service_type):
    """avahi-browse's resolved entries of `service_type`, as field lists."""
    r = subprocess.run(["avahi-browse", "-rpt", service_type], capture_output=True, text=True, timeout=20)
    # Its parsable output writes a name's special characters as \DDD, in decimal.
    unescape = lambda f: re.sub(r"\\(\d{3}|.)", lambda m: chr(int(m.group(1))) if m.group(1).isdigit() else m.group(1), f)
    return [[unescape(f) for f in l.split(";")] for l in r.stdout.splitlines() if l.startswith("=")]


def wait_for(service_type, present, seconds=10.0):
    end = time.monotonic() + seconds
    while True:
        found = browse(service_type)
        if bool(found) == present or time.monotonic() > end:
            return found
        time.sleep(0.2)


def case_announced():
    # The daemon's /run is the test's: a host's own avahi-daemon, if any,
    # keeps its pid file and socket.
    if os.environ.get("TRACKOSC_DNSSD_MOUNTS") != "1":
        os.environ["TRACKOSC_DNSSD_MOUNTS"] = "1"
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs none /run && mkdir -p /run/avahi-daemon /run/dbus && "
                              'exec "$@"', "sh", sys.executable, *sys.argv])
    name = f"trackosc on {socket.gethostname()}"
    with Daemons(), tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False) as m:
        m.write(MAP.format(to=MAP_GROUP))
        m.flush()
        tap = subprocess.Popen([TAP, "--oscquery", f"0.0.0.0:{PORT}", "--to", GROUP, "--to", SECOND, "--map", m.name],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        # A map's outputs, and so its groups, are known to the server with
        # the bundles that they map.
        bridge = subprocess.Popen([TRACKOSC], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        found = wait_for("_oscjson._tcp", True)
        # Fields: =;IFACE;PROTO;NAME;TYPE;DOMAIN;HOST;ADDRESS;PORT;TXT
        check(len(found) == 1 and found[0][3] == name and found[0][8] == str(PORT) and
              found[0][7] == "10.79.0.1", f"_oscjson._tcp is {name!r} on port {PORT}: {found}")
        # Each group of --to and of the map, under a name of its own.
        want = {(name, GROUP), (f"{name} ({SECOND})", SECOND), (f"{name} ({MAP_GROUP})", MAP_GROUP)}
        groups = wait_for_groups(want)
        check(groups == want, f"_osc._udp for each group, its address in the text: {sorted(groups)}")
        # The map's reload takes its group to another: the old is withdrawn.
        with open(m.name, "w") as f:
            f.write(MAP.format(to=MOVED))
        want = want - {(f"{name} ({MAP_GROUP})", MAP_GROUP)} | {(f"{name} ({MOVED})", MOVED)}
        groups = wait_for_groups(want)
        check(groups == want, f"after the reload, the map's new group and not its old: {sorted(groups)}")
        stop(bridge)
        rc, _, err = stop(tap)
        check(rc == 0 and "DNS-SD" not in err, f"the tap ends with 0 and no DNS-SD complaint: {rc} {err}")
        gone = wait_for("_oscjson._tcp", False, 5.0)
        check(not gone, f"the announcement is withdrawn when the tap ends: {gone}")


def wait_for_groups(want, seconds=10.0):
    """The _osc._udp services as (name, "GROUP:PORT"), once they are `want`."""
    end = time.monotonic() + seconds
    while True:
        found = set()
        for f in browse("_osc._udp"):
            group = re.search(r'"group=([\d.]+)"', f[9])
            oscquery = f'"oscquery={PORT}"' in f[9]
            found.add((f[3], f"{group.group(1)}:{f[8]}" if group and oscquery else f"no group: {f[9]}"))
        if found == want or time.monotonic() > end:
            return found
        time.sleep(0.2)


def case_no_daemon():
    # No bus and no daemon: one line, and the stream goes on.
    os.environ["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/trackosc-bus"
    listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    listener.bind(("127.0.0.1", 7411))
    listener.settimeout(5)
    tap = subprocess.Popen([TAP, "--oscquery", str(PORT), "--to", "7411"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    time.sleep(0.5)
    bridge = subprocess.Popen([TRACKOSC], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    got = 0
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        listener.recv(65536)
        got += 1
    stop(bridge)
    rc, _, err = stop(tap)
    said = [l for l in err.splitlines() if "DNS-SD" in l]
    check(len(said) == 1 and said[0].startswith("trackosc-tap: "), f"one line says DNS-SD is missing: {err}")
    check(got > 200 and rc == 0, f"the stream goes on: {got} bundles in a second, exit {rc}")



if __name__ == "__main__":
    if os.geteuid() != 0 or os.environ.get("TRACKOSC_NETNS") != "private":
        print("needs root in a private network namespace: skipped")
        sys.exit(77)
    for tool in ("avahi-daemon", "avahi-browse", "dbus-daemon"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"{tool} is not installed: skipped")
            sys.exit(77)
    run_cases(globals(), os.path.basename(__file__))
