#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole test suite:
#   - native, with g++ and with clang++, warnings as errors;
#   - Windows: cross-built with mingw-w64, unit tests and the end-to-end run
#     under Wine, from the .zip package;
#   - big-endian: the writer and message-table tests for s390x under qemu;
#   - GLFW 3 as the timer, end to end under Xvfb;
#   - the whole suite again built with AddressSanitizer and
#     UndefinedBehaviorSanitizer (clang), with both libFuzzer targets.
# Any failure stops the run with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
need_packages ca-certificates cmake make g++ clang libgtest-dev googletest dpkg-dev \
    liblo-tools python3-liblo puredata-core supercollider-language unzip \
    g++-mingw-w64-x86-64-posix wine wine64 qemu-user g++-s390x-linux-gnu \
    libglfw3-dev xvfb xauth \
    liblo-dev pkg-config strace valgrind libclang-rt-14-dev libbenchmark-dev liboscpack-dev

jobs=$(nproc)
step() { printf '\n== %s ==\n' "$*" >&2; }

for compiler in g++ clang++; do
    dir=build/test-${compiler%++}
    step "native, $compiler"
    cmake -S . -B "$dir" -DCMAKE_CXX_COMPILER="$compiler" -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build "$dir" -j"$jobs"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs"
done
native=$root/build/test-g

step "Windows (mingw-w64, Wine)"
win=$root/build/windows
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DTRACKOSC_GTEST_SOURCE_DIR=/usr/src/googletest -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$win" -j"$jobs"
# Wine keeps everything it writes in this prefix, inside the build tree.
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
trap 'wineserver -k 2>/dev/null || true' EXIT
ctest --test-dir "$win" --output-on-failure
(cd "$win" && cpack -G ZIP -B "$win/package" >/dev/null)
rm -rf "$win/unpacked" && mkdir "$win/unpacked"
unzip -q "$win"/package/trackosc-*.zip -d "$win/unpacked"
exe=$(find "$win/unpacked" -name trackosc.exe)
[ -f "$(dirname "$exe")/sixense.dll" ] || { echo "the .zip has no sixense.dll beside trackosc.exe" >&2; exit 1; }
"$native/bin/end_to_end_tests" -- wine "$exe"
wineserver -k 2>/dev/null || true
trap - EXIT

step "big-endian (s390x, qemu)"
be=$root/build/s390x
cmake -S . -B "$be" -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake \
    -DTRACKOSC_GTEST_SOURCE_DIR=/usr/src/googletest -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$be" -j"$jobs" --target osc_writer_tests bridge_tests first_fetch_tests
ctest --test-dir "$be" --output-on-failure

step "GLFW 3 timer (Xvfb)"
gl=$root/build/glfw
cmake -S . -B "$gl" -DTRACKOSC_USE_GLFW=ON -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$gl" -j"$jobs" --target trackosc end_to_end_tests
ctest --test-dir "$gl" --output-on-failure -R no_display_test
xvfb-run -a ctest --test-dir "$gl" --output-on-failure -R end_to_end_tests

step "AddressSanitizer + UndefinedBehaviorSanitizer, fuzzers"
san=$root/build/sanitize
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -fsanitize=fuzzer-no-link"
cmake -S . -B "$san" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTRACKOSC_FUZZ=ON \
    -DTRACKOSC_STATIC_CXX_RUNTIME=OFF \
    -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" \
    -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address,undefined -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address,undefined
cmake --build "$san" -j"$jobs"
# The package test would ship sanitized binaries; the native runs cover it.
# The fuzzers take both cores, so they run alone, after the timing tests.
ctest --test-dir "$san" --output-on-failure -j"$jobs" -E "package_test|_fuzzer"
ctest --test-dir "$san" --output-on-failure -V -R _fuzzer

step "all tests passed"
