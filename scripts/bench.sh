#!/usr/bin/env bash
# Measures everything the README's performance figures come from and writes
# it under results/ (not committed):
#   bench.txt            bundle and cycle timings, allocations, ratios
#   cadence-idle.*       60 s at the receiver on an idle machine
#   cadence-loaded.*     60 s with the other core busy (stress-ng --cpu 1)
#   rss.txt              peak resident set of trackosc over 10 s
#   reshape.txt          the tap's reshaping of one bundle against liblo
#   map.txt              a map of 65 smoothed rules per bundle, beside the
#                        float shape
#   tap.txt              trackosc-tap: latency added (against a minimal
#                        relay), CPU, memory, loss, recording, replay cadence
#   midi.txt             a MIDI map: bundle arrival to the message handed to
#                        JACK, beside the map's OSC output; what it adds to
#                        the first raw destination
#   oscquery.txt         trackosc-tap --oscquery: a destination's latency and the
#                        tap's CPU with 8 clients listening to all 52 addresses
#   web.txt              trackosc-tap --web: latency to a Chromium page
#                        (against a minimal Beast relay), UDP destinations
#                        with browsers open, CPU, memory with 32 clients
#   figures.txt          all of it, with the machine and the date
# Usage: scripts/bench.sh [seconds per cadence run, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
case "$seconds" in ''|*[!0-9]*) echo "bench.sh: error: seconds must be a whole number, not '$seconds'" >&2; exit 2 ;; esac
. scripts/deps.sh
need_packages ca-certificates cmake make g++ libbenchmark-dev liblo-dev liboscpack-dev pkg-config libtomlplusplus-dev \
    librtmidi-dev jackd2 \
    gnuplot-nox stress-ng time libcli11-dev iproute2 util-linux libboost-dev chromium
need_packages libdbus-1-dev strace
# The machine may carry its own Node.js with npm inside (NodeSource), which
# Debian's npm package conflicts with: Debian's only where there is none.
command -v npm >/dev/null 2>&1 || need_packages nodejs npm
# The web figures' Node packages, pinned by the tests' package-lock.json.
mkdir -p build/node
cp tests/tools/web/package.json tests/tools/web/package-lock.json build/node/
(cd build/node && npm ci --no-audit --no-fund --ignore-scripts >&2)

out=results
mkdir -p "$out"
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTRACKOSC_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null
exe=$build/bin/trackosc

echo "== benchmarks" >&2
"$build/bin/trackosc_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 --benchmark_color=false | tee "$out/bench.txt"

echo "== reshaping one bundle" >&2
"$build/bin/reshape_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 --benchmark_color=false | tee "$out/reshape.txt"

echo "== a map's cost per bundle" >&2
"$build/bin/map_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
    --benchmark_min_time=0.5 --benchmark_color=false | tee "$out/map.txt"

echo "== trackosc-tap, ${seconds} s" >&2
cc -O2 -o "$build/minimal_relay" bench/minimal_relay.c
# Fixed ports, so in a network namespace of its own where one can be had.
tests/support/hermetic.sh /usr/bin/python3 bench/tap_bench.py "$build/bin" --seconds "$seconds" \
    --relay "$build/minimal_relay" | tee "$out/tap.txt"

echo "== the forwarding thread's priority, beside the minimal relay, idle and under stress-ng" >&2
tests/support/hermetic.sh /usr/bin/python3 bench/realtime_bench.py "$build/bin" "$build/minimal_relay" \
    --seconds 30 --rounds 3 | tee "$out/realtime.txt"

echo "== trackosc-tap with a MIDI map" >&2
tests/support/hermetic.sh /usr/bin/python3 bench/midi_bench.py "$build/bin" --seconds "$seconds" | tee "$out/midi.txt"

echo "== trackosc-tap --web, 20 s a figure" >&2
cc -O2 -o "$build/udp_probe" bench/udp_probe.c
tests/support/hermetic.sh /usr/bin/python3 bench/web_bench.py "$build/bin" build/node/node_modules \
    "$build/bin/web_relay" "$build/udp_probe" "$build/minimal_relay" --seconds 20 | tee "$out/web.txt"

echo "== trackosc-tap --oscquery, 20 s a figure" >&2
tests/support/hermetic.sh /usr/bin/python3 bench/oscquery_bench.py "$build/bin" "$build/udp_probe" \
    "$build/minimal_relay" --seconds 20 | tee "$out/oscquery.txt"

echo "== cadence, idle, ${seconds} s" >&2
/usr/bin/python3 bench/cadence.py --seconds "$seconds" --bridge "$exe" --out "$out" --name idle
echo "== cadence, other core loaded, ${seconds} s" >&2
/usr/bin/python3 bench/cadence.py --seconds "$seconds" --bridge "$exe" --load --out "$out" --name loaded

echo "== peak resident set over 10 s" >&2
/usr/bin/time -v timeout -s TERM 10 "$exe" 2> "$out/time.txt" || true
peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time.txt")
echo "peak resident set of trackosc over 10 s: ${peak} KiB" | tee "$out/rss.txt"

{
    echo "trackosc performance, measured $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(uname -sr)"
    echo
    grep -E "_median|^ratio" "$out/bench.txt"
    grep -E "_median" "$out/reshape.txt"
    grep -E "_median" "$out/map.txt"
    echo
    cat "$out/tap.txt"
    echo
    cat "$out/midi.txt"
    echo
    cat "$out/web.txt"
    echo
    cat "$out/oscquery.txt"
    echo
    cat "$out/cadence-idle.txt" "$out/cadence-loaded.txt" "$out/rss.txt"
} > "$out/figures.txt"
echo >&2
cat "$out/figures.txt"
