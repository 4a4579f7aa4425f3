#!/usr/bin/env bash
# After `cmake --install` to a fresh prefix, the installed trackosc finds the
# installed libsixense on its own (no LD_LIBRARY_PATH) and keeps running.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
exe="$prefix/bin/trackosc"
[ -x "$exe" ] || { echo "no $exe after install" >&2; exit 1; }
unset LD_LIBRARY_PATH
resolved=$(ldd "$exe" | awk '/libsixense/ {print $3}')
case "$resolved" in
    "$prefix"/*) ;;
    *) echo "libsixense resolves to '$resolved', not inside $prefix" >&2; exit 1 ;;
esac
"$exe" &
pid=$!
sleep 0.5
if ! kill -0 "$pid" 2>/dev/null; then
    wait "$pid" || true
    echo "installed trackosc exited at start" >&2
    exit 1
fi
kill "$pid"
wait "$pid" 2>/dev/null || true
echo "installed trackosc runs with $resolved"
