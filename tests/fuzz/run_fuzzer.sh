#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over its seed corpus. New
# inputs go to a scratch folder, so the seeds in the repository stay as
# they are. Fails on any crash or sanitizer report.
set -euo pipefail
fuzzer=$1 seeds=$2 seconds=${3:-30}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -timeout=10 -rss_limit_mb=1024 \
    -artifact_prefix="$scratch/" "$scratch" "$seeds" 2>&1 | grep -E "^(#[0-9]+[[:space:]]+DONE|stat::|INFO: (seed|Loaded))|ERROR|SUMMARY|fuzzer: " || true
exit "${PIPESTATUS[0]}"
