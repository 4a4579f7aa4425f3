#!/usr/bin/env bash
# Every manual page built renders without a warning from man and groff.
set -euo pipefail
man_dir=$1
command -v man >/dev/null || { echo "man is not installed: skipped"; exit 77; }
count=0
for page in trackosc trackosc-tap trackosc-replay; do
    file="$man_dir/$page.1"
    [ -f "$file" ] || { echo "no manual page $file" >&2; exit 1; }
    warnings=$(MANWIDTH=80 man --warnings -l "$file" 2>&1 >/dev/null)
    if [ -n "$warnings" ]; then
        echo "$page.1: $warnings" >&2
        exit 1
    fi
    count=$((count + 1))
done
echo "$count manual pages, no warnings"
