// How long the live stream takes, measured through the public calls as a host makes them.
//
//   kt_bench_stream [models_dir] [benchmark flags]
//
// DSP: from writing one 20 ms chunk to having read all of its converted samples back (the
// worker's wake-up, the effect, and the reader's wake-up). Neural: one 200 ms chunk through the
// networks; "avg_latency_ms" is the worker's own mean conversion time per chunk and "x_realtime"
// the chunk's duration over it. Five repetitions each; compare medians, the machines are noisy. With the generated test models the networks are tiny, so the
// neural figures show the library's overhead around them, not a real model's cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "kaltrane.h"
#include "stream.h"

using namespace kt;

namespace {

#ifdef KT_BENCH_MODELS_DIR
std::string g_models = KT_BENCH_MODELS_DIR;
#else
std::string g_models;
#endif

std::vector<int16_t> noise(int n) {
    std::mt19937 rng(1);
    std::uniform_int_distribution<int> dist(-12000, 12000);
    std::vector<int16_t> v(static_cast<size_t>(n));
    for (auto &s : v) s = static_cast<int16_t>(dist(rng));
    return v;
}

double stop_and_get_avg_latency() {
    const char *reply = nullptr;
    kaltrane_rt_stop(&reply);
    yyjson_doc *doc = yyjson_read(reply, strlen(reply), 0);
    const double avg = yyjson_get_real(yyjson_obj_get(yyjson_doc_get_root(doc), "avg_latency_ms"));
    yyjson_doc_free(doc);
    return avg;
}

bool start(benchmark::State &state, const char *voice, const char *options) {
    if (kaltrane_init(g_models.c_str(), nullptr) != 0 || kaltrane_rt_start(voice, options) != 0) {
        state.SkipWithError(kaltrane_last_error());
        return false;
    }
    return true;
}

void BM_DspChunkRoundTrip(benchmark::State &state, const char *voice) {
    if (!start(state, voice, R"({"mode":"dsp"})")) return;
    const std::vector<int16_t> in = noise(320);
    int16_t out[320];
    for (auto _ : state) {
        kaltrane_rt_write(in.data(), 320);
        for (int got = 0; got < 320;) {
            int n = 0;
            kaltrane_rt_read(out + got, 320 - got, &n);
            got += n;
        }
        benchmark::DoNotOptimize(out);
    }
    const double avg = stop_and_get_avg_latency();
    kaltrane_cleanup();
    state.counters["effect_us"] = avg * 1000.0;  // the worker's own time per chunk
}
BENCHMARK_CAPTURE(BM_DspChunkRoundTrip, plain, "plain")
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_DspChunkRoundTrip, female, "female")
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_DspChunkRoundTrip, robot, "robot")
    ->UseRealTime()->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_NeuralChunk(benchmark::State &state) {
    if (!start(state, "female", nullptr)) return;
    const std::vector<int16_t> in = noise(3200);
    std::vector<int16_t> out(8192);
    int done = 0;
    for (auto _ : state) {
        kaltrane_rt_write(in.data(), 3200);
        // Whatever the models make of a chunk, it is done once the worker has counted it.
        ++done;
        while (live_stream().snapshot().chunks_converted < done) std::this_thread::sleep_for(std::chrono::microseconds(50));
        // Take exactly what is there, so the read never waits.
        const int ready = std::min(live_stream().snapshot().out_ring, static_cast<int>(out.size()));
        int n = 0;
        if (ready > 0) kaltrane_rt_read(out.data(), ready, &n);
    }
    const double avg = stop_and_get_avg_latency();
    kaltrane_cleanup();
    state.counters["avg_latency_ms"] = avg;
    state.counters["x_realtime"] = avg > 0.0 ? 200.0 / avg : 0.0;
}
BENCHMARK(BM_NeuralChunk)->UseRealTime()->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1 && strncmp(argv[1], "--", 2) != 0) {
        g_models = argv[1];
        argv[1] = argv[0];
        --argc;
        ++argv;
    }
    if (g_models.empty()) {
        fprintf(stderr, "usage: kt_bench_stream models_dir [benchmark flags]\n");
        return 2;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
