#!/usr/bin/env bash
# Runs trackosc under valgrind memcheck for a few seconds, with a listener,
# and fails on any error memcheck reports. trackosc never exits by itself, so
# it is ended by its pid; memcheck reports when the signal ends it.
set -u
exe=$1 seconds=${2:-4}
command -v valgrind >/dev/null || { echo "valgrind is not installed: skipped"; exit 77; }
log=$(mktemp)
trap 'rm -f "$log" "${first:-}"; [ -n "${listener:-}" ] && kill "$listener" 2>/dev/null' EXIT
first=$(mktemp -u)
/usr/bin/python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 7022)); s.settimeout(0.5)
end = time.monotonic() + 180
said = False
while time.monotonic() < end:
    try:
        s.recv(65536)
        if not said:
            open(sys.argv[1], "w").close()
            said = True
    except socket.timeout: pass
' "$first" &
listener=$!
valgrind --tool=memcheck --track-origins=yes --error-limit=no --log-file="$log" "$exe" &
pid=$!
# The seconds count from the first datagram: on a loaded machine memcheck's
# own start (reading every library's debugging information) takes longer
# than the run, and a signal then ends it before it has anything to say.
waited=0
until [ -e "$first" ]; do
    if [ "$waited" -ge 900 ]; then
        echo "no datagram from trackosc under memcheck within 90 s" >&2
        kill -KILL "$pid"
        exit 1
    fi
    sleep 0.1
    waited=$((waited + 1))
done
rm -f "$first"
sleep "$seconds"
kill -TERM "$pid"
wait "$pid" 2>/dev/null
summary=$(grep -E "ERROR SUMMARY" "$log" | tail -n 1)
echo "${summary#==*== }"
if ! grep -q "ERROR SUMMARY: 0 errors" "$log"; then
    cat "$log" >&2
    exit 1
fi
