#!/usr/bin/env bash
# With GLFW as the timer and no display, trackosc says why on one line of
# stderr and exits non-zero instead of waiting forever.
set -u
exe=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY timeout 10 "$exe" 2>"$err" >/dev/null
rc=$?
if [ "$rc" -eq 0 ] || [ "$rc" -eq 124 ]; then
    echo "trackosc without a display: exit $rc, expected a non-zero exit of its own" >&2; exit 1
fi
lines=$(wc -l < "$err")
if [ "$lines" -ne 1 ]; then
    echo "trackosc without a display wrote $lines lines to stderr:" >&2; cat "$err" >&2; exit 1
fi
echo "exit $rc: $(cat "$err")"
