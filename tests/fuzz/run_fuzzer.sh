#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its seed corpus. New
# inputs go to a scratch folder, so the seeds in the repository stay as
# they are. Fails on any crash or sanitizer report, and shows it.
set -uo pipefail
fuzzer=$1 seeds=$2 seconds=${3:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$scratch/" "$scratch" "$seeds" > "$scratch/log" 2>&1
status=$?
grep -E "^(#[0-9]+[[:space:]]+DONE|stat::|INFO: seed)" "$scratch/log"
if [ "$status" -ne 0 ]; then
    grep -v -E "^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED)" "$scratch/log" | tail -n 40 >&2
    for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-*; do
        [ -f "$crash" ] && { echo "input that failed:" >&2; od -A d -t x1 "$crash" | head -n 20 >&2; }
    done
fi
exit "$status"
