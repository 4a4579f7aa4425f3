#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole test suite
# with g++ and with clang++, warnings as errors.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
need_packages ca-certificates cmake make g++ clang libgtest-dev dpkg-dev \
    liblo-tools python3-liblo puredata-core supercollider-language

jobs=$(nproc)
for compiler in g++ clang++; do
    dir=build/test-${compiler%++}
    echo "== $compiler ==" >&2
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done
