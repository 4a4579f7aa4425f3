#!/usr/bin/env bash
# Runs a test command in a network namespace of its own, with only a loopback
# interface: nothing else on the machine can send to its 127.0.0.1:7022, and
# nothing it sends reaches a listener outside. As root that is `unshare -n`;
# otherwise an unprivileged user namespace (`unshare -rn`) where the kernel
# allows one. Where neither can be had the command runs on the host's
# network, but only after checking that no other process uses UDP port 7022:
# a stray bridge or listener would otherwise show up as a wrong count.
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
if [ "${TRACKOSC_HOST_NETWORK:-}" != 1 ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    for flags in -n -rn; do
        # The trial costs a few milliseconds and tells the two cases apart
        # without running the test itself twice.
        unshare "$flags" true 2>/dev/null || continue
        exec unshare "$flags" -- bash -c "$inside" hermetic "$@"
    done
fi

# No namespace: refuse to run beside another user of the port.
port_user=$(/usr/bin/python3 "$(dirname "$0")/port_users.py" 7022)
if [ -n "$port_user" ]; then
    echo "hermetic.sh: no private network namespace here, and $port_user: end it or run the tests as root" >&2
    exit 1
fi
export TRACKOSC_NETNS=host
exec "$@"
