# Thin front end over CMake. Every target first runs scripts/deps.sh, which fetches ONNX Runtime
# and yyjson into a cache outside the checkout (KALTRANE_CACHE) once and reuses them afterwards.
SHELL := /bin/bash
KALTRANE_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kaltrane
export KALTRANE_CACHE
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CONFIG = set -a && . $(KALTRANE_CACHE)/deps.env && set +a && \
	cmake -S . -G "Unix Makefiles" -DONNXRUNTIME_ROOT="$$ONNXRUNTIME_ROOT" -DYYJSON_ROOT="$$YYJSON_ROOT" -DKT_PYTHON="$$KT_PYTHON"
CTEST = set -o pipefail && ctest --output-on-failure --no-tests=error -j $(JOBS)
# Passing tests print nothing (ctest pads every line to its longest test name, hundreds of
# characters), nor disabled ones (the summary lists them): what is left is a failure, with its
# output, and the summary. ctest's own status still decides.
QUIET = | { grep -Ev '^ *([0-9]+/[0-9]+ Test +\#[0-9]+: .*( +Passed|\*\*\*Not Run \(Disabled\)) +[0-9.]+ sec|Start +[0-9]+: .*)$$' || true; }
# Builds print no make directory lines; under the test targets not their progress lines either,
# so that the compiler's messages are what is left of a build. pipefail keeps the build's status.
BUILD_FLAGS = -- --no-print-directory
BUILD_QUIET =
test test-normal test-asan test-tsan test-fuzz: BUILD_QUIET = | { grep -Ev '^\[ *[0-9]+%\] ' || true; }
# The fuzz targets are built with clang (libFuzzer), in a tree of their own.
FUZZ_CONFIG = set -a && . $(KALTRANE_CACHE)/deps.env && set +a && CC=clang-14 CXX=clang++-14 \
	cmake -S fuzz -G "Unix Makefiles" -DONNXRUNTIME_ROOT="$$ONNXRUNTIME_ROOT" -DYYJSON_ROOT="$$YYJSON_ROOT" -DKT_PYTHON="$$KT_PYTHON"
FUZZ_SECONDS ?= 180
SOAK_SECONDS ?= 600

.PHONY: all deps build test test-normal test-asan test-tsan test-fuzz fuzz fuzz-build soak demo bench clean

all: build

deps:
	@scripts/deps.sh >/dev/null

build: deps
	@$(CONFIG) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	set -o pipefail && cmake --build $(BUILD) -j $(JOBS) $(BUILD_FLAGS) $(BUILD_QUIET)

# The whole suite in a normal build and under AddressSanitizer + UndefinedBehaviorSanitizer
# (LeakSanitizer on); the streaming tests also under ThreadSanitizer; every fuzz target for 60 s.
test: test-normal test-asan test-tsan test-fuzz

test-normal: build
	cd $(BUILD) && $(CTEST) $(QUIET)

test-asan: deps
	@$(CONFIG) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKALTRANE_SANITIZE=address >/dev/null
	set -o pipefail && cmake --build build-asan -j $(JOBS) $(BUILD_FLAGS) $(BUILD_QUIET)
	cd build-asan && $(CTEST) $(QUIET)

test-tsan: deps
	@$(CONFIG) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALTRANE_SANITIZE=thread >/dev/null
	set -o pipefail && cmake --build build-tsan -j $(JOBS) $(BUILD_FLAGS) $(BUILD_QUIET)
	cd build-tsan && $(CTEST) -L stream $(QUIET)

# libFuzzer targets under ASan + UBSan, FUZZ_SECONDS each (make fuzz FUZZ_SECONDS=3600). A crash
# fails the run; its input stays in build-fuzz/artifacts/<target>/.
fuzz-build: deps
	@scripts/deps-fuzz.sh
	@$(FUZZ_CONFIG) -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	set -o pipefail && cmake --build build-fuzz -j $(JOBS) $(BUILD_FLAGS) $(BUILD_QUIET)

fuzz: fuzz-build
	fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

test-fuzz: fuzz-build
	fuzz/run.sh build-fuzz 60

# The streaming soak under ThreadSanitizer for SOAK_SECONDS (the suite runs it for 30 s).
soak: deps
	@$(CONFIG) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALTRANE_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS) --target test_stream_soak
	KALTRANE_SOAK_SECONDS=$(SOAK_SECONDS) \
	TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
		build-tsan/tests/test_stream_soak

# Leaves the reference models, spoken samples, their conversions and streams and a summary in
# $(BUILD)/demo. DEMO_MODELS=DIR runs it on another models folder instead.
demo: build
	@set -a && . $(KALTRANE_CACHE)/deps.env && set +a && scripts/demo.sh "$(BUILD)" $(DEMO_MODELS)

# The side-by-side benchmarks need Debian's PyTorch, matplotlib and the compared libraries
# (scripts/deps-bench.sh); they write bench/RESULTS.md and bench/chunk_times.png, and the long
# recordings' memory, segments and the runtime's settings on two cores bench/LONG_RESULTS.md, and
# `kaltrane live`'s mouth-to-ear latency, measured with a click train on the PulseAudio rig of the
# tests, bench/LIVE_RESULTS.md, and where the full-size network's time goes on two cores (the
# library against bare runtime sessions, denormals, thread pools, shared cores)
# bench/NETWORK_SPEED.md.
BENCH_PYTHON ?= /usr/bin/python3
bench: deps
	@scripts/deps-bench.sh
	@$(CONFIG) -B build-bench -DCMAKE_BUILD_TYPE=Release -DKALTRANE_BUILD_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	build-bench/bench/kt_bench_stream
	build-bench/bench/kt_bench_denoise
	$(BENCH_PYTHON) bench/perf/run_bench.py build-bench
	$(BENCH_PYTHON) bench/perf/run_long.py build-bench
	$(BENCH_PYTHON) bench/perf/run_live.py build-bench
	$(BENCH_PYTHON) bench/perf/run_diag.py build-bench

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz
