#!/usr/bin/env bash
# The boundary between the bridge and the tracker library: the simulated
# library exports the three SDK functions and nothing else, and the bridge
# takes nothing else from it, so any library with those three serves.
#
# Usage: boundary_test.sh elf LIBSIXENSE TRACKOSC
#        boundary_test.sh pe OBJDUMP SIXENSE_DLL TRACKOSC_EXE [pe32]
set -euo pipefail
sdk=$'sixenseGetNewestData\nsixenseInit\nsixenseSetActiveBase'
fail() { echo "boundary_test: $*" >&2; exit 1; }

# Compares a sorted symbol list with the three SDK functions.
expect_sdk() {
    local what=$1 got=$2
    [ "$got" = "$sdk" ] || fail "$what: expected exactly the three SDK functions, got:"$'\n'"$got"
}

case ${1:-} in
elf)
    lib=$2 exe=$3
    exports=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' | sort)
    expect_sdk "$lib exports" "$exports"
    # Every symbol the bridge takes from the system's libraries carries a
    # version (GLIBC_...); an unversioned one can only come from libsixense.
    unversioned=$(nm -D --undefined-only "$exe" | awk '$1 == "U" && $2 !~ /@/ {print $2}' | sort)
    expect_sdk "$exe imports without a version" "$unversioned"
    needed=$(objdump -p "$exe" | awk '$1 == "NEEDED" {print $2}' | grep -c sixense)
    [ "$needed" -eq 1 ] || fail "$exe does not need libsixense exactly once"
    ;;
pe)
    objdump=$2 dll=$3 exe=$4 format=${5:-pe32+}
    # Exported names of the DLL: the rows after "[Ordinal/Name Pointer] Table".
    exports=$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next}
                                          on && NF == 0 {on = 0}
                                          on {print $NF}' | sort)
    expect_sdk "$dll exports" "$exports"
    # Imported names per DLL: "DLL Name: X" then hint/name rows.
    imports=$("$objdump" -p "$exe" | awk '/DLL Name:/ {dll = tolower($3); next}
                                          /^[[:space:]]*$/ {dll = ""}
                                          dll != "" && $1 ~ /^[0-9a-f]+$/ && NF >= 3 {print dll, $3}')
    from_sdk=$(awk '$1 == "sixense.dll" {print $2}' <<<"$imports" | sort)
    # By their plain names: a stdcall import would read sixenseInit@0.
    expect_sdk "$exe imports from sixense.dll" "$from_sdk"
    dlls=$(awk '{print $1}' <<<"$imports" | sort -u)
    while read -r d; do
        case "$d" in
        sixense.dll|kernel32.dll|ws2_32.dll|msvcrt.dll|advapi32.dll|user32.dll|ntdll.dll|ucrtbase.dll|api-ms-win-*) ;;
        *) fail "$exe imports $d: only the system's DLLs and sixense.dll may be needed beside it" ;;
        esac
    done <<<"$dlls"
    expected_format=pei-x86-64
    [ "$format" = pe32 ] && expected_format=pei-i386
    for f in "$dll" "$exe"; do
        "$objdump" -f "$f" | grep -q "file format $expected_format" || fail "$f is not $expected_format"
    done
    ;;
*)
    echo "boundary_test: usage: boundary_test.sh elf LIB EXE | pe OBJDUMP DLL EXE [pe32]" >&2
    exit 2
    ;;
esac
echo "boundary holds: the three SDK functions, and nothing else, cross it"
