#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks need, when they are missing:
#   - PyTorch and onnx, to build and export the full-size benchmark networks and to run them in
#     eager mode for the comparison (bench/network/);
#   - matplotlib, for the plot of per-chunk processing time;
#   - libsamplerate, soxr, speexdsp, FFTW and libsndfile, the libraries the library's own signal
#     processing is compared with (bench/perf/).
# `make bench` runs it; `make test` never needs any of this. Running it again installs nothing
# once everything is there.
set -euo pipefail

say() { printf 'deps-bench: %s\n' "$*" >&2; }
die() { printf 'deps-bench: error: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"
    elif command -v sudo >/dev/null 2>&1; then sudo "$@"
    else die "need root to run: $*"; fi
}

want=()
for p in python3-torch python3-onnx python3-numpy python3-matplotlib \
         libsamplerate0-dev libsoxr-dev libspeexdsp-dev libfftw3-dev libsndfile1-dev libbenchmark-dev pkg-config; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || want+=("$p")
done
if [ ${#want[@]} -gt 0 ]; then
    say "installing Debian packages: ${want[*]}"
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${want[@]}" >&2 \
        || { as_root apt-get update >&2 && as_root env DEBIAN_FRONTEND=noninteractive \
             apt-get install -y --no-install-recommends "${want[@]}" >&2; } \
        || die "could not install Debian packages: ${want[*]}"
fi
