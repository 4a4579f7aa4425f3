#!/usr/bin/env bash
# The companions read the stream, not the tracker: none of their objects is
# compiled with the tracker SDK's header. The compiler's dependency files
# say what each object included; the bridge's message table, which does
# include it, shows that the check can see the header at all.
# Usage: sdk_free_test.sh BRIDGE_OBJECT... -- COMPANION_OBJECT...
set -euo pipefail
control=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do control+=("$1"); shift; done
shift
depfile() {
    [ -f "$1.d" ] || { echo "sdk_free_test: no dependency file for $1 (compiler without -MD?)" >&2; exit 77; }
    echo "$1.d"
}
seen=0
for object in "${control[@]}"; do grep -q 'sixense\.h' "$(depfile "$object")" && seen=1; done
[ $seen -eq 1 ] || { echo "sdk_free_test: no bridge object includes sixense.h: the check sees nothing" >&2; exit 1; }
bad=0
for object in "$@"; do
    if grep -q 'sixense\.h' "$(depfile "$object")"; then
        echo "sdk_free_test: $(basename "$object") is compiled with the tracker SDK's header" >&2
        bad=1
    fi
done
[ $bad -eq 0 ] && echo "$# companion objects, none with sixense.h"
exit $bad
