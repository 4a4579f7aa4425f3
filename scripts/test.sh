#!/usr/bin/env bash
# Installs what the tests need, then builds and runs the whole test suite:
#   - native, with g++, warnings as errors;
#   - Windows: cross-built with mingw-w64, unit tests and the end-to-end run
#     under Wine, from the .zip package;
#   - big-endian: the writer, message-table and pcap tests for s390x under qemu;
#   - GLFW 3 as the timer, end to end under Xvfb;
#   - the whole suite again built with clang, warnings as errors, under
#     AddressSanitizer and UndefinedBehaviorSanitizer, with both libFuzzer
#     targets.
# Everything after the installs runs in a private network namespace where the
# machine allows one (tests/support/hermetic.sh), so a trackosc or a listener of the
# user's on port 7022 neither disturbs the tests nor hears them. Within it,
# tests whose verdict depends on the clock run alone, after the others.
# Any failure stops the run with a non-zero exit. At its end, or where it
# fails, a table of its stages and their times (build/test-times.txt).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. scripts/deps.sh
stages_file=$root/build/test-stages.tsv
. scripts/stages.sh
# Wine's server, while its stage runs, ends with the run.
at_exit=":"
trap 'rc=$?; eval "$at_exit"; stages_report $rc' EXIT

stage "packages (apt-get, npm ci)"
need_packages ca-certificates cmake make g++ clang libgtest-dev googletest dpkg-dev \
    liblo-tools python3-liblo puredata-core supercollider-language unzip \
    g++-mingw-w64-x86-64-posix wine wine64 qemu-user g++-s390x-linux-gnu \
    libglfw3-dev xvfb xauth \
    liblo-dev pkg-config strace valgrind libclang-rt-14-dev libbenchmark-dev liboscpack-dev \
    iproute2 util-linux g++-i686-linux-gnu g++-mingw-w64-i686-posix \
    libcli11-dev tcpdump tmux lintian scdoc man-db \
    libboost-dev chromium \
    librtmidi-dev libjack-jackd2-dev libtomlplusplus-dev jackd2 python3-scipy stress-ng \
    python3-websockets avahi-daemon avahi-utils libavahi-client-dev dbus python3-zeroconf
# rtkit through libdbus for the tap's forwarding thread, and the daemons its test runs on a private bus.
need_packages libdbus-1-dev rtkit polkitd
# The machine may carry its own Node.js with npm inside (NodeSource), which
# Debian's npm package conflicts with: Debian's only where there is none.
command -v npm >/dev/null 2>&1 || need_packages nodejs npm

# The web tests' Node packages (osc.js, ws, playwright-core), at the
# versions package-lock.json pins, into the build tree; never globally.
# Before the private namespace below, which has no network (the script
# runs again from the top in there).
if [ -z "${TRACKOSC_NETNS:-}" ]; then
    mkdir -p build/node
    cp tests/tools/web/package.json tests/tools/web/package-lock.json build/node/
    (cd build/node && npm ci --no-audit --no-fund --ignore-scripts >&2)
fi

# Wine's sockets belong to its wineserver, so the namespace must hold the
# whole run, not only the native tests (which also enter one each).
if [ -z "${TRACKOSC_NETNS:-}" ]; then
    stage ""
    trap - EXIT
    exec tests/support/hermetic.sh "$0" "$@"
fi
echo "network: ${TRACKOSC_NETNS} (private: a namespace of this run's own)" >&2

jobs=$(nproc)

# The timing tests run one at a time (RUN_SERIAL) in any case; here they
# also wait until nothing else of the suite competes with them.
run_ctest() {
    local what=$1 dir=$2; shift 2
    stage "$what: suite"
    ctest --test-dir "$dir" --output-on-failure -j"$jobs" -LE timing "$@"
    stage "$what: timing tests"
    ctest --test-dir "$dir" --output-on-failure -L timing "$@" --no-tests=ignore
}

stage "build with only cmake and a compiler"
cmake -S . -B build/minimal -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_PkgConfig=ON \
    -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DTRACKOSC_WERROR=ON | grep -A 20 "Tests left out" >&2
cmake --build build/minimal -j"$jobs" --target trackosc

# g++ here; clang builds the same suite below, with warnings as errors too,
# under the sanitizers, where it finds more than a plain clang build would.
stage "native g++: build"
native=$root/build/test-g
# Release: the build users get from scripts/run.sh and the packages.
cmake -S . -B "$native" -DCMAKE_CXX_COMPILER=g++ -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=Release
cmake --build "$native" -j"$jobs"
run_ctest "native g++" "$native"

stage "Windows x64 (mingw-w64): build"
win=$root/build/windows
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DTRACKOSC_WERROR=ON
cmake --build "$win" -j"$jobs"
stage "Windows x64: tests and zip under Wine"
# Wine keeps everything it writes in this prefix, inside the build tree.
export WINEPREFIX=$win/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >/dev/null 2>&1
at_exit="wineserver -k 2>/dev/null || true"
ctest --test-dir "$win" --output-on-failure
# The zip holds one folder with what a Windows user expects, and nothing else.
check_zip() {
    local zip=$1 folder=$2 listing files expected
    listing=$(unzip -Z1 "$zip")
    if grep -v -q "^$folder/" <<<"$listing"; then
        echo "$zip: entries outside $folder/:" >&2; grep -v "^$folder/" <<<"$listing" >&2; return 1
    fi
    files=$(grep -E "^$folder/[^/]+\$" <<<"$listing" | sort)
    expected=$(printf "$folder/%s\n" LICENSE.txt README.md sixense.dll trackosc.exe trackosc-tap.exe \
        trackosc-replay.exe | sort)
    if [ "$files" != "$expected" ]; then
        echo "$zip: $folder/ should hold exactly:" >&2; echo "$expected" >&2
        echo "but holds:" >&2; echo "$files" >&2; return 1
    fi
    grep -q "^$folder/examples/pd/trackosc-hands.pd\$" <<<"$listing" || { echo "$zip: no examples/" >&2; return 1; }
    grep -q "^$folder/startup/at-logon.ps1\$" <<<"$listing" || { echo "$zip: no startup/at-logon.ps1" >&2; return 1; }
    echo "$(basename "$zip"): $folder/ with the programs, sixense.dll, README.md, LICENSE.txt, examples/, startup/"
}
(cd "$win" && cpack -G ZIP -B "$win/package" >/dev/null)
version=$(sed -n 's/^project(trackosc VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
check_zip "$win/package/trackosc-$version-windows-x64.zip" "trackosc-$version-windows-x64"
rm -rf "$win/unpacked" && mkdir "$win/unpacked"
unzip -q "$win/package/trackosc-$version-windows-x64.zip" -d "$win/unpacked"
exe=$win/unpacked/trackosc-$version-windows-x64/trackosc.exe
"$native/bin/end_to_end_tests" -- wine "$exe"
# The companions from the zip under Wine: the tap forwards the bridge's
# stream, reshaped, to a native liblo listener.
/usr/bin/python3 tests/tools/tap/wine_tap_test.py "$(dirname "$exe")"
# A MIDI map where Wine has no MIDI device: one line, and OSC goes on.
/usr/bin/python3 tests/tools/midi/wine_midi_test.py "$(dirname "$exe")"
# What only the Windows code does: file names outside the ANSI code page,
# a wildcard listener's real destination address, stderr without a console.
/usr/bin/python3 tests/tools/replay/wine_replay_test.py "$(dirname "$exe")"
# The README's procedure for the real tracker: its sixense.dll in place of
# the simulated one, beside trackosc.exe.
swap=$win/swapped && rm -rf "$swap" && cp -r "$(dirname "$exe")" "$swap"
cp "$win/fixed-tracker/sixense.dll" "$swap/sixense.dll"
wine "$swap/trackosc.exe" &
bridge=$!
if ! /usr/bin/python3 tests/support/fixed_tracker/check_stream.py --seconds 1 --min 100 --first-timeout 60; then
    kill "$bridge"; echo "trackosc.exe did not send the swapped-in tracker library's values" >&2; exit 1
fi
kill "$bridge"; wait "$bridge" 2>/dev/null || true
wineserver -k 2>/dev/null || true
at_exit=":"

# This kernel runs no 32-bit programs, so the 32-bit build is checked as
# files: PE32, what it imports, its package. The floats' path is tested on
# 32-bit x86 Linux below.
stage "Windows x86 (mingw-w64 i686): build, format and imports"
win32=$root/build/windows-x86
# Only what is checked and shipped: no test program runs here, and the
# package takes what is built instead of building everything first.
cmake -S . -B "$win32" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-i686.cmake -DTRACKOSC_WERROR=ON \
    -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON
cmake --build "$win32" -j"$jobs" --target trackosc sixense fixed_sixense trackosc-tap trackosc-replay
ctest --test-dir "$win32" --output-on-failure -L static
(cd "$win32" && cpack -G ZIP -B "$win32/package" >/dev/null)
check_zip "$win32/package/trackosc-$version-windows-x86.zip" "trackosc-$version-windows-x86"

stage "big-endian s390x (qemu): build and tests"
be=$root/build/s390x
cmake -S . -B "$be" -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake -DTRACKOSC_WERROR=ON
cmake --build "$be" -j"$jobs" --target osc_writer_tests bridge_tests first_fetch_tests stream_contract_tests tools_tests \
        map_tests midi_tests midi_map_tests map_edit_tests control_tests oscquery_tests web_writes_tests
ctest --test-dir "$be" --output-on-failure

# Release as shipped, and Debug: there nothing is inlined, so a float that
# would pass through an x87 register between two calls (and lose a
# signalling NaN) does, instead of hiding behind the optimiser.
for config in Release Debug; do
    stage "32-bit x86 i686 $config (qemu): build and tests"
    x86=$root/build/i686-$config
    cmake -S . -B "$x86" -DCMAKE_TOOLCHAIN_FILE=cmake/i686-linux-gnu.cmake -DTRACKOSC_WERROR=ON -DCMAKE_BUILD_TYPE=$config
    cmake --build "$x86" -j"$jobs" --target osc_writer_tests bridge_tests first_fetch_tests stream_contract_tests tools_tests \
        map_tests midi_tests midi_map_tests map_edit_tests control_tests oscquery_tests web_writes_tests
    ctest --test-dir "$x86" --output-on-failure
done

stage "GLFW 3 timer: build"
gl=$root/build/glfw
cmake -S . -B "$gl" -DTRACKOSC_USE_GLFW=ON -DTRACKOSC_WERROR=ON
cmake --build "$gl" -j"$jobs" --target trackosc end_to_end_tests
stage "GLFW 3 timer: tests (Xvfb)"
ctest --test-dir "$gl" --output-on-failure -R no_display_test
xvfb-run -a ctest --test-dir "$gl" --output-on-failure -R end_to_end_tests

stage "sanitizers (ASan + UBSan): build"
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
run_ctest "sanitizers" "$san" -E "package_test|_fuzzer"
stage "fuzzers"
ctest --test-dir "$san" --output-on-failure -V -L fuzz
stage ""
echo "all tests passed" >&2
