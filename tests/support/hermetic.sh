#!/usr/bin/env bash
# Runs a test command in a network namespace of its own, with only a loopback
# interface: nothing else on the machine can send to its 127.0.0.1:7022, and
# nothing it sends reaches a listener outside. As root that is `unshare -n`;
# otherwise an unprivileged user namespace (`unshare -rn`) where the kernel
# allows one. Where neither can be had the command runs on the host's
# network, but only after checking that no other process uses UDP port 7022:
# a stray bridge or listener would otherwise show up as a wrong count.
#
# A JACK server is found, and keeps its registry of shared memory, in
# /dev/shm (its sockets, jack-shm-registry) and guards that registry with a
# System V semaphore: every JACK server on a machine shares them, whatever
# its name, and another program's server can disturb a test's. So the
# command also gets a mount namespace with a /dev/shm of its own (an empty
# tmpfs) and an IPC namespace (`-m -i`), where the system allows them;
# TRACKOSC_SHM says which it got ("private" or "host").
#
# Usage: hermetic.sh COMMAND [ARG...]
set -u
[ $# -gt 0 ] || { echo "hermetic.sh: usage: hermetic.sh COMMAND [ARG...]" >&2; exit 2; }

# CTest lists the cases of a GoogleTest executable through this script too;
# listing opens no socket.
for arg in "$@"; do
    [ "$arg" = "--gtest_list_tests" ] && exec "$@"
done

inside='ip link set lo up || { echo "hermetic.sh: cannot bring up the loopback of the private network namespace" >&2; exit 1; }; export TRACKOSC_NETNS=private; exec "$@"'
# unshare makes the new mount namespace's mounts private: this tmpfs is seen
# by the command alone.
own_shm='mount -t tmpfs -o mode=1777 trackosc-shm /dev/shm || { echo "hermetic.sh: cannot mount a private /dev/shm" >&2; exit 1; }; export TRACKOSC_SHM=private; '
if [ "${TRACKOSC_HOST_NETWORK:-}" != 1 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    for flags in -nmi -rnmi -n -rn; do
        # The trial costs a few milliseconds and tells the cases apart
        # without running the test itself twice.
        case $flags in
            *m*) unshare "$flags" -- sh -c 'mount -t tmpfs tmpfs /dev/shm' 2>/dev/null || continue
                 exec unshare "$flags" -- bash -c "$own_shm$inside" hermetic "$@" ;;
            *) unshare "$flags" true 2>/dev/null || continue
               export TRACKOSC_SHM=host
               exec unshare "$flags" -- bash -c "$inside" hermetic "$@" ;;
        esac
    done
fi

# No namespace: refuse to run beside another user of the port.
port_user=$(/usr/bin/python3 "$(dirname "$0")/port_users.py" 7022)
if [ -n "$port_user" ]; then
    echo "hermetic.sh: no private network namespace here, and $port_user: end it or run the tests as root" >&2
    exit 1
fi
export TRACKOSC_NETNS=host TRACKOSC_SHM=host
exec "$@"
