"""Names a process that uses a UDP port on this host's network, or prints
nothing when none does.

A process uses the port when one of its UDP sockets is bound to it or
connected to it (the bridge's own kind of socket), or when a datagram sent
to it arrives within a short watch; the sender of an unconnected socket is
found by its source port.

Usage: port_users.py PORT
"""
import glob
import os
import socket
import sys


def sockets_on(port):
    """Inodes of the UDP sockets whose local or remote port is `port`."""
    on_port = set()
    for table in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            cols = row.split()
            if len(cols) < 10:
                continue
            local, remote, inode = cols[1], cols[2], cols[9]
            lport = int(local.rsplit(":", 1)[1], 16)
            rport = int(remote.rsplit(":", 1)[1], 16)
            if port in (lport, rport):
                on_port.add(inode)
    return on_port


def owner(inodes):
    """'process PID (NAME)' of the first process holding one of `inodes`."""
    wanted = {f"socket:[{i}]" for i in inodes}
    me = os.getpid()
    for fd in glob.glob("/proc/[0-9]*/fd/*"):
        try:
            if os.readlink(fd) not in wanted:
                continue
        except OSError:
            continue
        pid = int(fd.split("/")[2])
        if pid == me:
            continue
        try:
            with open(f"/proc/{pid}/comm") as f:
                name = f.read().strip()
        except OSError:
            name = "?"
        return f"process {pid} ({name})"
    return None


def main():
    if len(sys.argv) != 2 or not sys.argv[1].isdigit():
        print("port_users.py: usage: port_users.py PORT", file=sys.stderr)
        return 2
    port = int(sys.argv[1])
    on_port = sockets_on(port)
    if on_port:
        who = owner(on_port)
        print(f"{who or 'a process this user cannot see'} uses UDP port {port}")
        return 0
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", port))
    except OSError as e:
        print(f"UDP port {port} cannot be bound ({e.strerror})")
        return 0
    s.settimeout(0.3)
    try:
        _, (_, sender_port) = s.recvfrom(65536)
    except socket.timeout:
        return 0
    finally:
        s.close()
    who = owner(sockets_on(sender_port))
    print(f"{who or 'a process from port ' + str(sender_port)} sends to UDP port {port}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
