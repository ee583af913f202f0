# Thin front end over CMake. Every target first runs scripts/deps.sh, which fetches ONNX Runtime
# and yyjson into a cache outside the checkout (KALTRANE_CACHE) once and reuses them afterwards.
SHELL := /bin/bash
KALTRANE_CACHE ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/kaltrane
export KALTRANE_CACHE
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build
CONFIG = set -a && . $(KALTRANE_CACHE)/deps.env && set +a && \
	cmake -S . -G "Unix Makefiles" -DONNXRUNTIME_ROOT="$$ONNXRUNTIME_ROOT" -DYYJSON_ROOT="$$YYJSON_ROOT" -DKT_PYTHON="$$KT_PYTHON"
CTEST = ctest --output-on-failure --no-tests=error -j $(JOBS)

.PHONY: all deps build test test-normal test-asan test-tsan demo bench clean

all: build

deps:
	@scripts/deps.sh >/dev/null

build: deps
	@$(CONFIG) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

# The whole suite in a normal build and under AddressSanitizer + UndefinedBehaviorSanitizer
# (LeakSanitizer on); the streaming tests also under ThreadSanitizer.
test: test-normal test-asan test-tsan

test-normal: build
	cd $(BUILD) && $(CTEST)

test-asan: deps
	@$(CONFIG) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DKALTRANE_SANITIZE=address >/dev/null
	cmake --build build-asan -j $(JOBS)
	cd build-asan && $(CTEST)

test-tsan: deps
	@$(CONFIG) -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALTRANE_SANITIZE=thread >/dev/null
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && $(CTEST) -L stream

demo: build
	$(BUILD)/tools/kaltrane-demo $(BUILD)/tests/models/observe

bench: deps
	@$(CONFIG) -B build-bench -DCMAKE_BUILD_TYPE=Release -DKALTRANE_BUILD_BENCH=ON >/dev/null
	cmake --build build-bench -j $(JOBS)
	@echo "no benchmarks yet"

clean:
	rm -rf build build-asan build-tsan build-bench
