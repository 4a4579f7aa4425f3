#!/usr/bin/env bash
# Builds the .deb, installs it with dpkg, checks its systemd units and that
# the installed trackosc sends full bundles to 127.0.0.1:7022, and removes
# the package again.
# Needs root; skipped (exit 77) otherwise, or when trackosc is already
# installed as a package, which this test must not replace.
set -euo pipefail
build_dir=$1
if [ "$(id -u)" -ne 0 ]; then echo "package test needs root: skipped"; exit 77; fi
if dpkg-query -W -f='${Status}' trackosc 2>/dev/null | grep -q "install ok installed"; then
    echo "a trackosc package is already installed: skipped"; exit 77
fi

# A package manager running beside this test (an apt-get install, unattended
# upgrades) holds dpkg's lock: wait up to 120 s for it instead of failing.
dpkg_waiting() {
    local deadline=$((SECONDS + 120)) log
    log=$(mktemp)
    while :; do
        if dpkg "$@" >/dev/null 2>"$log"; then rm -f "$log"; return 0; fi
        if ! grep -q -i "lock" "$log" || [ "$SECONDS" -ge "$deadline" ]; then
            cat "$log" >&2; rm -f "$log"; return 1
        fi
        sleep 1
    done
}

out=$(mktemp -d)
bridge=""
cleanup() {
    [ -n "$bridge" ] && kill "$bridge" 2>/dev/null && wait "$bridge" 2>/dev/null
    dpkg_waiting -r trackosc || true
    rm -rf "$out"
}
trap cleanup EXIT

(cd "$build_dir" && cpack -G DEB -B "$out" >/dev/null)
deb=$(ls "$out"/trackosc_*.deb)
dpkg_waiting -i "$deb"
for program in trackosc trackosc-tap trackosc-replay; do
    [ -x /usr/bin/$program ] || { echo "dpkg -i left no /usr/bin/$program" >&2; exit 1; }
    man -w $program >/dev/null || { echo "no manual page for $program after dpkg -i" >&2; exit 1; }
done
/usr/bin/trackosc-tap --version >/dev/null || { echo "the installed trackosc-tap does not run" >&2; exit 1; }

# The units as installed, as systemd reads them: every key known, every
# program and manual page there. systemd is not the first process here, so
# they are checked offline, the template with an instance of its own; a
# user's manager wants a runtime folder, and grants no capability, user or
# group of its own.
runtime=$(mktemp -d)
for manager in system user; do
    units=(/usr/lib/systemd/$manager/trackosc.service /usr/lib/systemd/$manager/trackosc-tap@.service trackosc-tap@show.service)
    for unit in "${units[@]:0:2}"; do
        [ -f "$unit" ] || { echo "dpkg -i left no $unit" >&2; exit 1; }
    done
    flags=()
    [ $manager = user ] && flags=(--user)
    if ! report=$(XDG_RUNTIME_DIR=$runtime systemd-analyze "${flags[@]}" verify "${units[@]}" 2>&1) || [ -n "$report" ]; then
        echo "systemd-analyze verify, the $manager units:" >&2; echo "$report" >&2; rm -rf "$runtime"; exit 1
    fi
done
rm -rf "$runtime"
if grep -H -E "^(AmbientCapabilities|CapabilityBoundingSet|DynamicUser|User|Group|SupplementaryGroups)=" \
        /usr/lib/systemd/user/*trackosc*; then
    echo "a user's unit asks for what only the system's manager grants" >&2; exit 1
fi

/usr/bin/python3 - <<'PY' &
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7022))
s.settimeout(3)
sizes, end = [], None
while True:
    try:
        d = s.recv(65536)
    except socket.timeout:
        break
    sizes.append(len(d))
    if end is None:
        end = time.monotonic() + 1.0
    if time.monotonic() > end:
        break
bad = [n for n in sizes if n != 1056]
if len(sizes) < 100 or bad or not d.startswith(b"#bundle\0"):
    print(f"installed trackosc: {len(sizes)} datagrams, sizes not 1056: {bad[:3]}", file=sys.stderr)
    sys.exit(1)
print(f"installed trackosc: {len(sizes)} datagrams of 1056 bytes in 1 s")
PY
receiver=$!
sleep 0.3
/usr/bin/trackosc &
bridge=$!
wait "$receiver"
kill "$bridge"; wait "$bridge" 2>/dev/null || true
bridge=""

dpkg_waiting -r trackosc
if [ -e /usr/bin/trackosc ] || [ -n "$(find /usr/lib -path '*trackosc*' 2>/dev/null)" ]; then
    echo "dpkg -r left files behind" >&2; exit 1
fi
echo "package installs, runs and removes cleanly"
