"""trackosc-tap sending the stream to a multicast group, on a network of test
hosts: this namespace (the tap's computer, 10.78.0.1 on a bridge) and two
child namespaces plugged into the bridge (10.78.0.2 and 10.78.0.3). The
listeners are liblo's oscdump (not our code) and the kernel's own sockets;
tcpdump reads the hop limit off the wire. Run as root inside a private
network namespace (tests/support/hermetic.sh).

Usage: multicast_test.py BIN_DIR CASE     (CASE: group, ttl, noroute)
"""
import os
import re
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from cases import run_cases  # noqa: E402
from harness import TAP, TRACKOSC, check, failures, wait_for_port_user  # noqa: E402

GROUP, PORT, MAP_PORT = "239.255.0.1", 9000, 9001
HOST = "10.78.0.1"
PEERS = {"a": "10.78.0.2", "b": "10.78.0.3"}

def run(*argv):
    subprocess.run(list(argv), check=True, capture_output=True)


# A kernel socket on the group's port that counts what reaches it and
# prints the count when told to end (SIGTERM). JOIN says whether it joins
# the group; one that does not also turns IP_MULTICAST_ALL off, so that it
# gets only the groups it joined itself: none.
RECEIVER = r"""
import signal, socket, struct, sys
group, port, join, via, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "1", sys.argv[4], sys.argv[5]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
s.setsockopt(socket.IPPROTO_IP, 49, 0)  # IP_MULTICAST_ALL
s.bind(("0.0.0.0", port))
if join:
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                 socket.inet_aton(group) + socket.inet_aton(via))
n = [0]
def end(*_):
    print(n[0], flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, end)
print("ready", flush=True)
s.settimeout(0.2)
while True:
    try:
        d = s.recv(65536)
        if kind != "bundle" or d.startswith(b"#bundle"):
            n[0] += 1
    except socket.timeout:
        pass
"""


class Network:
    """The bridge and the peers' namespaces, taken down again at the end."""

    def __init__(self):
        self.tag = str(os.getpid())
        self.namespaces = {name: f"trackosc-mc-{name}-{self.tag}" for name in PEERS}

    def __enter__(self):
        run("ip", "link", "add", "br0", "type", "bridge")
        run("ip", "addr", "add", f"{HOST}/24", "dev", "br0")
        run("ip", "link", "set", "br0", "up")
        for name, address in PEERS.items():
            ns = self.namespaces[name]
            run("ip", "netns", "add", ns)
            run("ip", "link", "add", f"h{name}", "type", "veth", "peer", "name", "eth0", "netns", ns)
            run("ip", "link", "set", f"h{name}", "master", "br0")
            run("ip", "link", "set", f"h{name}", "up")
            inside = ["ip", "netns", "exec", ns]
            run(*inside, "ip", "addr", "add", f"{address}/24", "dev", "eth0")
            run(*inside, "ip", "link", "set", "eth0", "up")
            run(*inside, "ip", "link", "set", "lo", "up")
            # As on a real host: the default route is what a join and a
            # group's datagrams go by.
            run(*inside, "ip", "route", "add", "default", "via", HOST)
        return self

    def __exit__(self, *_):
        for ns in self.namespaces.values():
            subprocess.run(["ip", "netns", "del", ns], capture_output=True)
        subprocess.run(["ip", "link", "del", "br0"], capture_output=True)

    def start(self, name, argv, stdout=subprocess.PIPE):
        prefix = ["ip", "netns", "exec", self.namespaces[name]] if name in PEERS else []
        return subprocess.Popen(prefix + argv, stdout=stdout, stderr=subprocess.PIPE, text=True)


def receiver(net, where, join, via, port=PORT):
    """Counts the stream's bundles on PORT; on any other port, every datagram."""
    p = net.start(where, [sys.executable, "-c", RECEIVER, GROUP, str(port), "1" if join else "0", via,
                          "bundle" if port == PORT else "message"])
    check(p.stdout.readline().strip() == "ready", f"receiver in {where} started")
    return p


def count_of(p):
    """Ends a receiver by its process id and reads its count."""
    p.send_signal(signal.SIGTERM)
    out, err = p.communicate(timeout=10)
    check(p.returncode == 0, f"receiver ended cleanly: {err.strip()}")
    return int(out.strip() or -1)


def stop(p):
    if p.poll() is None:
        p.send_signal(signal.SIGINT)
    out, err = p.communicate(timeout=10)
    return p.returncode, out, err


def sent_by_tap(err, where):
    m = re.search(rf"-> {re.escape(where)}: (\d+) sent, (\d+) refused, (\d+) dropped", err)
    return tuple(int(x) for x in m.groups()) if m else None


def tcpdump_ttls(iface):
    """Starts tcpdump on the group's datagrams; returns the process."""
    p = subprocess.Popen(["tcpdump", "-i", iface, "-nn", "-v", "-l", "-c", "20", "udp", "and", "dst", GROUP,
                          "and", "dst", "port", str(PORT)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    time.sleep(0.5)  # tcpdump says nothing when it is ready; it takes well under this
    return p


def ttls_of(dump):
    out, _ = dump.communicate(timeout=10)
    return [int(t) for t in re.findall(r"\bttl (\d+)\b", out)]


def case_group():
    # Every joined listener gets every datagram the tap sent: the two
    # peers (one of them liblo, one a kernel socket), and one on the tap's
    # own computer through loopback delivery. A socket on the port that
    # did not join gets none, and a group is never "refused".
    with Network() as net:
        # To a file: a pipe read only at the end would fill and hold
        # oscdump up, and the datagrams behind it would be lost.
        dumped = tempfile.TemporaryFile(mode="w+")
        dump = net.start("a", ["oscdump", "-L", f"osc.udp://{GROUP}:{PORT}"], stdout=dumped)
        joined_b = receiver(net, "b", True, PEERS["b"])
        unjoined_b = receiver(net, "b", False, PEERS["b"])
        local = receiver(net, "host", True, HOST)
        wire = tcpdump_ttls("br0")
        time.sleep(0.5)  # oscdump says nothing when it has joined
        # A map's output to the group goes the same way, on a port of its own.
        mapped = receiver(net, "b", True, PEERS["b"], MAP_PORT)
        map_file = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
        map_file.write(f'[[output]]\nto = "{GROUP}:{MAP_PORT}"\n'
                       '  [[output.message]]\n  address = "/x"\n  from = "left.position.x"\n')
        map_file.close()
        tap = net.start("host", [TAP, "--to", f"{GROUP}:{PORT}", "--multicast-interface", HOST,
                                 "--map", map_file.name])
        wait_for_port_user(7022)
        bridge = net.start("host", [TRACKOSC])
        time.sleep(2.0)
        stop(bridge)
        time.sleep(0.3)  # the last datagrams reach every listener
        rc, _, err = stop(tap)
        check(rc == 0, f"the tap ends by SIGINT with 0: {rc} {err}")
        counts = sent_by_tap(err, f"{GROUP}:{PORT}")
        check(counts is not None, f"the tap's summary has the group's line: {err}")
        sent, refused, dropped = counts or (0, 0, 0)
        check(sent > 400 and refused == 0 and dropped == 0, f"the tap sent {sent}, refused {refused}, "
                                                            f"dropped {dropped}")
        got_b, got_unjoined, got_local = count_of(joined_b), count_of(unjoined_b), count_of(local)
        dump.send_signal(signal.SIGTERM)
        dump.communicate(timeout=10)
        dumped.seek(0)
        got_liblo = sum(1 for l in dumped if " /l/p/x f " in l)
        check(got_liblo == sent, f"liblo's oscdump in the first peer got {got_liblo} bundles of {sent}")
        check(got_b == sent, f"the second peer's joined socket got {got_b} of {sent}")
        check(got_local == sent, f"a joined socket on the tap's computer got {got_local} of {sent}")
        check(got_unjoined == 0, f"a socket on the port that did not join got {got_unjoined}")
        got_mapped = count_of(mapped)
        check(got_mapped >= sent - 2, f"the map's group got {got_mapped} messages, the stream's {sent}")
        os.unlink(map_file.name)
        ttls = ttls_of(wire)
        check(len(ttls) == 20 and set(ttls) == {1}, f"on the wire the hop limit is 1 by default: {ttls}")


def case_ttl():
    # --multicast-ttl reaches the wire; and with no route to the group but
    # the default one, the group goes where the routing table says.
    with Network() as net:
        run("ip", "route", "add", "224.0.0.0/4", "dev", "br0")
        joined = receiver(net, "a", True, PEERS["a"])
        wire = tcpdump_ttls("br0")
        tap = net.start("host", [TAP, "--to", f"{GROUP}:{PORT}", "--multicast-ttl", "7"])
        wait_for_port_user(7022)
        bridge = net.start("host", [TRACKOSC])
        time.sleep(1.0)
        stop(bridge)
        time.sleep(0.3)
        rc, _, err = stop(tap)
        sent = (sent_by_tap(err, f"{GROUP}:{PORT}") or (0,))[0]
        got = count_of(joined)
        check(rc == 0 and sent > 200 and got == sent, f"the peer got {got} of {sent} (tap: {rc} {err})")
        ttls = ttls_of(wire)
        check(len(ttls) == 20 and set(ttls) == {7}, f"--multicast-ttl 7 is on the wire: {ttls}")


def case_noroute():
    # No route to the group at the start (the test network has none for
    # 224.0.0.0/4 and no default one): the tap says it cannot send there
    # yet and why, sends and counts nothing meanwhile, and sends from
    # within a second of a route appearing, as docs/tap.md says.
    with Network() as net:
        joined = receiver(net, "a", True, PEERS["a"])
        tap = net.start("host", [TAP, "--to", f"{GROUP}:{PORT}"])
        wait_for_port_user(7022)
        bridge = net.start("host", [TRACKOSC])
        time.sleep(1.5)
        run("ip", "route", "add", "224.0.0.0/4", "dev", "br0")
        time.sleep(2.5)
        stop(bridge)
        time.sleep(0.3)
        rc, _, err = stop(tap)
        said = f"{GROUP}:{PORT}: cannot send there yet (Network is unreachable); trying again every second"
        check(said in err, f"the tap says it cannot send there yet: {err}")
        check(f"{GROUP}:{PORT}: sending there now" in err, f"and that it sends once a route is there: {err}")
        sent, refused, dropped = sent_by_tap(err, f"{GROUP}:{PORT}") or (0, -1, -1)
        got = count_of(joined)
        # 2.5 s with a route, of which about a second to find it: well over
        # half a second of bundles however loaded the machine, and nothing
        # counted refused for the time without one.
        check(rc == 0 and sent > 125 and refused == 0 and dropped == 0 and got == sent,
              f"the peer got {got} of {sent}, {refused} refused, {dropped} dropped (tap: {rc} {err})")


if __name__ == "__main__":
    if os.geteuid() != 0 or os.environ.get("TRACKOSC_NETNS") != "private":
        print("needs root in a private network namespace: skipped")
        sys.exit(77)
    for tool in ("oscdump", "tcpdump"):
        if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0:
            print(f"{tool} is not installed: skipped")
            sys.exit(77)
    run_cases(globals(), os.path.basename(__file__))
