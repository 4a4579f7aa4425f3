#!/usr/bin/env bash
# Builds trackosc and its companions and starts the bridge on the simulated
# tracker base; end it with Ctrl-C. Everything the README shows after this
# works on what it installs: the tap's terminal view, --web page and
# --oscquery (Boost), its DNS-SD announcement (avahi-client), its maps
# (toml++), MIDI out through ALSA (RtMidi) and JACK (libjack: named, since
# RtMidi's package would take JACK 1's), real-time forwarding through rtkit
# (libdbus), the replay, oscdump.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages ca-certificates cmake make g++ pkg-config liblo-tools libcli11-dev libboost-dev \
    libtomlplusplus-dev librtmidi-dev libjack-jackd2-dev libavahi-client-dev libdbus-1-dev
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTRACKOSC_BUILD_TESTS=OFF
cmake --build build/release -j"$(nproc)"
echo "trackosc: sending to localhost:7022; watch it in a terminal with build/release/bin/trackosc-tap," \
    "or in a browser with build/release/bin/trackosc-tap --web and http://127.0.0.1:7022/" >&2
exec build/release/bin/trackosc
