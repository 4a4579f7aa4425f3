#!/usr/bin/env bash
# Runs trackosc under valgrind memcheck for a few seconds, with a listener,
# and fails on any error memcheck reports. trackosc never exits by itself, so
# it is ended by its pid; memcheck reports when the signal ends it.
set -u
exe=$1 seconds=${2:-4}
command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log"; [ -n "${listener:-}" ] && kill "$listener" 2>/dev/null' EXIT
/usr/bin/python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7022)); s.settimeout(0.5)
end = time.monotonic() + 60
while time.monotonic() < end:
    try: s.recv(65536)
    except socket.timeout: pass
' &
listener=$!
valgrind --tool=memcheck --track-origins=yes --error-limit=no --log-file="$log" "$exe" &
pid=$!
sleep "$seconds"
kill -TERM "$pid"
wait "$pid" 2>/dev/null
summary=$(grep -E "ERROR SUMMARY" "$log" | tail -n 1)
echo "${summary#==*== }"
if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    cat "$log" >&2
    exit 1
fi
