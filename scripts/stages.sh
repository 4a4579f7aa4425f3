# Sourced by test.sh: where a run's time goes. `stage NAME` ends the stage
# before (its seconds appended to a file) and begins NAME; at the end of the
# run, or where it fails, `stages_report` prints the table of the stages and
# the total, and writes the same table beside the file. The file and the
# run's start time (TRACKOSC_STAGES_START) outlive an `exec`, so a run that
# starts itself again (in a private network namespace) keeps one table.
#
# Before sourcing, set `stages_file` (e.g. build/test-stages.tsv); the table
# goes to the same folder as test-times.txt.
if [ -z "${TRACKOSC_STAGES_START:-}" ]; then
    TRACKOSC_STAGES_START=$(date +%s)
    export TRACKOSC_STAGES_START
    mkdir -p "$(dirname "$stages_file")"
    : >"$stages_file"
fi
stage_name="" stage_start=0 stage_last=""

stage() {
    local now
    now=$(date +%s)
    if [ -n "$stage_name" ]; then
        printf '%s\t%s\n' "$stage_name" $((now - stage_start)) >>"$stages_file"
        stage_last=$stage_name
    fi
    stage_name=${1:-} stage_start=$now
    [ -z "$stage_name" ] || printf '\n== %s ==\n' "$stage_name" >&2
}

# A stage named twice (begun again after the `exec`) is one row, summed.
stages_report() {
    local rc=$1 open=$stage_name status="" total
    stage ""
    [ -n "$open" ] || open=$stage_last
    [ "$rc" -eq 0 ] || status=" (failed in: $open, exit $rc)"
    total=$(($(date +%s) - TRACKOSC_STAGES_START))
    awk -F'\t' -v total="$total" -v status="$status" '
        function clock(s) { return sprintf("%d:%02d", int(s / 60), s % 60) }
        !($1 in secs) { order[n++] = $1; if (length($1) > w) w = length($1) }
        { secs[$1] += $2 }
        END {
            printf "%-*s %7s\n", w, "stage", "min:s"
            for (i = 0; i < n; i++) printf "%-*s %7s\n", w, order[i], clock(secs[order[i]])
            printf "%-*s %7s%s\n", w, "total", clock(total), status
        }' "$stages_file" | tee "$(dirname "$stages_file")/test-times.txt" >&2
}
