#!/usr/bin/env bash
# Installs the Debian packages that only the fuzz targets need, when they are missing:
#   - clang-14, the compiler with libFuzzer's instrumentation (the main build uses g++);
#   - libclang-rt-14-dev, libFuzzer and the sanitizer runtimes for clang;
#   - llvm-14, for llvm-symbolizer, so that a crash report names functions and lines.
# `make fuzz` and `make test-fuzz` run it. Running it again installs nothing once everything is
# there.
set -euo pipefail

. "$(dirname "$0")/apt-missing.sh"
tag=deps-fuzz
apt_install_missing clang-14 libclang-rt-14-dev llvm-14
