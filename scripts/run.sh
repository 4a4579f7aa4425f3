#!/usr/bin/env bash
# Builds trackosc and starts it on the simulated tracker base. Watch the
# stream from another terminal with `oscdump 7022`; end it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages ca-certificates cmake make g++ liblo-tools libcli11-dev
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTRACKOSC_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)"
echo "trackosc: sending to localhost:7022; watch with: build/release/bin/trackosc-tap (or oscdump 7022)" >&2
exec build/release/bin/trackosc
