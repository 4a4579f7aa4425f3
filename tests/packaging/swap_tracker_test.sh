#!/usr/bin/env bash
# Another tracker library in place of the simulated one, exactly as the
# README tells a user with the real tracker: in the private library folder of an installed
# tree, and first on LD_LIBRARY_PATH. Both times its values must arrive in
# every datagram.
#
# Usage: swap_tracker_test.sh BUILD_DIR FIXED_LIBRARY
set -euo pipefail
build_dir=$1 fixed=$2
here=$(dirname "$0")
prefix=$(mktemp -d)
bridge=""
cleanup() {
    if [ -n "$bridge" ]; then kill "$bridge" 2>/dev/null; wait "$bridge" 2>/dev/null || true; fi
    rm -rf "$prefix"
}
trap cleanup EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

# Runs the installed trackosc with the environment given and checks its stream.
check() {
    local what=$1; shift
    env "$@" "$prefix/bin/trackosc" &
    bridge=$!
    if ! /usr/bin/python3 "$here/../support/fixed_tracker/check_stream.py" --seconds 1 --min 100; then
        echo "swap_tracker_test: $what: the fixed tracker's values did not arrive" >&2
        exit 1
    fi
    kill "$bridge"; wait "$bridge" 2>/dev/null || true
    bridge=""
    echo "$what: ok"
}

installed=$(find "$prefix/lib" -name libsixense.so)
cp "$installed" "$prefix/simulated.so"
cp "$fixed" "$installed"
check "vendor library in ${installed#"$prefix"/}" -u LD_LIBRARY_PATH

# The installed tree's own library back, the other one first on the path.
cp "$prefix/simulated.so" "$installed"
check "vendor library first on LD_LIBRARY_PATH" LD_LIBRARY_PATH="$(dirname "$fixed")"
