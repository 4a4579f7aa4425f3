#!/usr/bin/env bash
# The .deb as Debian's checker sees it: no error and no warning.
set -euo pipefail
build_dir=$1
command -v lintian >/dev/null || { echo "lintian is not installed: skipped"; exit 77; }
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
(cd "$build_dir" && cpack -G DEB -B "$out" >/dev/null)
report=$(lintian "$out"/trackosc_*.deb 2>&1 | grep -v "running with root privileges" || true)
if [ -n "$report" ]; then
    echo "lintian on the .deb:" >&2
    echo "$report" >&2
    exit 1
fi
echo "lintian: no errors, no warnings on $(basename "$out"/trackosc_*.deb)"
