#!/usr/bin/env bash
# Installs the Debian packages that only the benchmarks need, when they are missing:
#   - PyTorch and onnx, to build and export the full-size benchmark networks and to run them in
#     eager mode for the comparison (bench/network/);
#   - matplotlib, for the plot of per-chunk processing time;
#   - libsamplerate, soxr, speexdsp, FFTW and libsndfile, the libraries the library's own signal
#     processing is compared with (bench/perf/);
#   - WebRTC's audio processing and alsa-utils' spoken sounds, for the noise suppression
#     comparison (bench/bench_denoise.cpp).
# `make bench` runs it; `make test` never needs any of this. Running it again installs nothing
# once everything is there.
set -euo pipefail

. "$(dirname "$0")/apt-missing.sh"
tag=deps-bench
apt_install_missing python3-torch python3-onnx python3-numpy python3-matplotlib \
         libsamplerate0-dev libsoxr-dev libspeexdsp-dev libfftw3-dev libsndfile1-dev libbenchmark-dev pkg-config
# The noise suppression comparison: WebRTC's audio processing module, and spoken words
# (alsa-utils' channel names) to mix with noise.
apt_install_missing libwebrtc-audio-processing-dev alsa-utils
