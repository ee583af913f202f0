#!/usr/bin/env bash
# Runs every fuzz target of a built fuzz tree for a set time each:
#   fuzz/run.sh BUILD_DIR SECONDS
# Each target starts from its seed corpus (fuzz/corpus/<target>, only read) and keeps what it
# learns in BUILD_DIR/corpus/<target>. A crash, a sanitizer report, an input that runs longer
# than 10 s or a single allocation beyond 2 GiB stops that target, keeps the input in
# BUILD_DIR/artifacts/<target>/ and makes the run fail once every target has had its turn.
# The resident-size limit is looser (4 GiB): AddressSanitizer keeps about half a kilobyte for
# every thread that ever ran, and the stream target starts a worker thread per input, so its
# size grows by some 100 MB every million inputs although the library's own stays flat.
set -uo pipefail
cd "$(dirname "$0")/.."

build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS}
targets=(wav stream_options spectrogram resample)

symbolizer=$(command -v llvm-symbolizer-14 || command -v llvm-symbolizer || true)
[ -n "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH="$symbolizer"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
mkdir -p "$build/logs"
for t in "${targets[@]}"; do
    mkdir -p "$build/corpus/$t" "$build/artifacts/$t"
    log="$build/logs/$t.log"
    if "$build/fuzz_$t" "$build/corpus/$t" "fuzz/corpus/$t" -max_total_time="$seconds" -timeout=10 \
        -rss_limit_mb=4096 -malloc_limit_mb=2048 -artifact_prefix="$build/artifacts/$t/" -print_final_stats=1 >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        printf 'fuzz_%s: %s executions in %s s, no failure\n' "$t" "${runs:-?}" "$seconds"
    else
        failed=1
        printf 'fuzz_%s: FAILED; input kept in %s, log in %s\n' "$t" "$build/artifacts/$t/" "$log"
        grep -E -A 12 'ERROR|runtime error|fuzz_[a-z_]+: ' "$log" | head -n 40 >&2
    fi
done
exit $failed
