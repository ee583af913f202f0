#!/usr/bin/env python3
"""Where the full-size network's time goes on two cores, and what slows it: writes
bench/NETWORK_SPEED.md from one run of kt_diag (and the int8 speed of make_bench_network.py).

    run_diag.py BUILD_DIR [--models DIR] [--cores 0,1] [--rounds N] [--out FILE]

BUILD_DIR is a build with -DKALTRANE_BUILD_BENCH=ON (kt_diag built). The models default to the
benchmark network that run_bench.py exports into BUILD_DIR/bench/network/models. Every
measurement runs pinned to the given cores (taskset); the competing load of the contention
rows is a busy loop per named core, started and ended by this script.
"""
import argparse
import datetime
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.strip()


def load_average():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def core_jiffies(cores):
    """(busy, total) jiffies summed over the given cores, from /proc/stat."""
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            name, *values = line.split()
            if name.startswith("cpu") and name[3:].isdigit() and int(name[3:]) in cores:
                v = [int(x) for x in values]
                total += sum(v[:8])
                busy += sum(v[:8]) - v[3] - v[4]
    return busy, total


class Runner:
    def __init__(self, build, models, cores):
        self.diag = os.path.join(build, "bench", "perf", "kt_diag")
        self.models = models
        self.cores = cores
        self.taskset = ["taskset", "-c", ",".join(map(str, cores))]

    def json(self, args, busy_cores=()):
        """kt_diag's JSON for args, with a busy loop on each of busy_cores meanwhile, and how busy
        the pinned cores were (all processes) and the load average around it."""
        loops = [subprocess.Popen(["taskset", "-c", str(c), "sh", "-c", "while :; do :; done"]) for c in busy_cores]
        try:
            before, j0 = load_average(), core_jiffies(self.cores)
            out = subprocess.run(self.taskset + [self.diag] + [str(a) for a in args], stdout=subprocess.PIPE,
                                 text=True, check=True).stdout
            j1 = core_jiffies(self.cores)
        finally:
            for p in loops:
                p.kill()
                p.wait()
        d = json.loads(out)
        d["cores_busy_pct"] = round(100.0 * (j1[0] - j0[0]) / max(1, j1[1] - j0[1]))
        d["load"] = f"{before} → {load_average()}"
        return d


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("build")
    ap.add_argument("--models")
    ap.add_argument("--cores", default="0,1")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "NETWORK_SPEED.md"))
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    models = os.path.abspath(a.models or os.path.join(build, "bench", "network", "models"))
    cores = [int(c) for c in a.cores.split(",")]
    r = Runner(build, models, cores)
    start, started = uptime(), datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC")

    runs = {t: r.json(["runs", models, t, 300, a.rounds]) for t in (1, 2)}
    pools_configs = ['{"threads":4}', '{"threads":4,"thread_pool":"shared"}', '{"threads":"auto"}',
                     '{"threads":"auto","thread_pool":"shared"}', '{"threads":2,"spinning":true}',
                     '{"threads":2,"spinning":true,"thread_pool":"shared"}']
    pools = r.json(["pools", models, max(3, a.rounds // 2)] + pools_configs)
    contention = []
    for busy in ((), cores[1:2], tuple(cores)):
        for t in (1, 2):
            d = r.json(["runs", models, t, 300, max(3, a.rounds // 2)], busy_cores=busy)
            contention.append((busy, t, d))
    # The stream path as the tool runs it (`kaltrane stream`, its defaults: threads "auto", spinning
    # off), the row of bench/LIVE_RESULTS.md that fell behind: seamless and chunked, fp32 and int8,
    # two rounds interleaved.
    tool = os.path.join(build, "tools", "kaltrane")
    speech = os.path.join(build, "diag_speech16.wav")
    subprocess.run([os.path.join(build, "bench", "perf", "kt_long"), "gen", speech, "20", "16000"],
                   stdout=subprocess.DEVNULL, check=True)
    has_int8 = os.path.exists(os.path.join(models, "openvoice_converter.int8.onnx"))
    stream_rows = [(m, p) for p in (["fp32", "int8"] if has_int8 else ["fp32"]) for m in ("seamless", "chunked")]
    streams = {row: [] for row in stream_rows}
    for _ in range(2):
        for mode, precision in stream_rows:
            args = r.taskset + [tool, "--models", models, "--json", "stream"] + (["--chunked"] if mode == "chunked" else []) \
                + (["--int8"] if precision == "int8" else []) + [speech, os.path.join(build, "diag_out.wav")]
            j0 = core_jiffies(cores)
            out = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, check=True).stdout
            j1 = core_jiffies(cores)
            d = json.loads(out.strip().splitlines()[-1])
            d["cores_busy_pct"] = round(100.0 * (j1[0] - j0[0]) / max(1, j1[1] - j0[1]))
            streams[(mode, precision)].append(d)
    int8 = None
    if os.path.exists(os.path.join(models, "openvoice_converter.int8.onnx")):
        lib = os.path.join(build, "libkaltrane.so")
        out = subprocess.run(r.taskset + [sys.executable, os.path.join(REPO, "bench", "network", "make_bench_network.py"),
                                          "int8-speed", models, "--library", lib],
                             stdout=subprocess.PIPE, text=True, check=True).stdout
        int8 = json.loads(out.strip().splitlines()[-1])["runs"]
    end = uptime()

    cpu = runs[1]["cpu"]
    L = []
    add = L.append
    add("# The full-size network's speed on two cores: where the time goes")
    add("")
    add(f"Written by `bench/perf/run_diag.py` on {started}. Machine: {cpu['model']}, "
        f"{os.cpu_count()} cores; CPU flags that decide the runtime's kernels: {', '.join(cpu['flags'])}. "
        f"Every figure pinned to cores {a.cores} (`taskset`), median of interleaved rounds; the machine is shared "
        f"with other work. Load: `{start}` at the start, `{end}` at the end. Network: the full-size benchmark "
        f"network of `bench/network/` in {models}.")
    add("")
    add("## One 300 ms window: the library against bare runtime sessions of the same inputs")
    add("")
    add("The library's run (`kaltrane_init_ex` with the threads and spinning off, then the pipeline's conversion: "
        "spectrogram, speaker encoder, converter) against sessions of the same two model files that this program "
        "creates itself, run on the same tensors: with the runtime's defaults, with the library's settings "
        "(sequential, every graph optimisation, spinning off), and with those and denormals flushed to zero "
        "(`session.set_denormal_as_zero`). Inputs: speech-like audio, the same 80 dB down, and digital silence. "
        "Ratio: the variant's time over the library's in the same round, median over the rounds.")
    add("")
    add("| threads | input | library | in the runtime's Run | outside it | bare, runtime defaults (spinning) | "
        "bare, library settings | bare, + denormals as zero | output equal to the bare run's | flushing changes "
        "the output | subnormal output samples | cores busy | load |")
    add("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    for t, d in runs.items():
        for i in d["inputs"]:
            b = i["bare"]
            add(f"| {t} | {i['input']} | {i['library_ms']:.1f} ms | {i['library_in_run_ms']:.1f} ms | "
                f"{i['library_outside_run_ms']:.2f} ms | {b[0]['ms']:.1f} ms ({b[0]['ratio_to_library']:.2f}) | "
                f"{b[1]['ms']:.1f} ms ({b[1]['ratio_to_library']:.2f}) | {b[2]['ms']:.1f} ms "
                f"({b[2]['ratio_to_library']:.2f}) | {'yes' if i['library_equals_bare_library_settings'] else 'NO'} | "
                f"{'yes' if i['denormals_as_zero_changes_output'] else 'no'} | "
                f"{i['library_subnormal_output_samples']} | {d['cores_busy_pct']} % | {d['load']} |")
    add("")
    add(f"Near silence over speech, the library: {runs[1]['library_quiet_over_speech']:.2f} (1 thread), "
        f"{runs[2]['library_quiet_over_speech']:.2f} (2); digital silence over speech: "
        f"{runs[1]['library_silence_over_speech']:.2f}, {runs[2]['library_silence_over_speech']:.2f}. Runtime threads "
        f"the library started: {runs[1]['threads_started_by_library']} with 1 thread, "
        f"{runs[2]['threads_started_by_library']} with 2 (one pool per model, the caller's thread in each; no "
        f"inter-op pool).")
    add("")
    add("## A 200 ms chunk's two runs by thread settings, per-model pools against one shared pool")
    add("")
    add(f"Each round initialises every configuration afresh; {pools['rounds']} rounds of 10 chunks. \"Same output\": "
        "a 3 s conversion equal to the bit to the first configuration of the same thread count. "
        f"Cores busy {pools['cores_busy_pct']} %, load {pools['load']}.")
    add("")
    add("| init options | runtime threads started | chunk's two runs | against `{\"threads\":4}` (kaltrane_init's "
        "settings) | same output |")
    add("|---|---|---|---|---|")
    for c in pools["configs"]:
        same = c["output_equal_to"] or "–"
        add(f"| `{json.dumps(c['init'], separators=(',', ':'))}` | {c['threads_started']} | {c['chunk_ms']:.1f} ms | "
            f"{c['ratio_to_first']:.2f} | {same} |")
    add("")
    add("## The same window with the two cores shared")
    add("")
    add("A busy loop (`sh -c 'while :; do :; done'`) pinned to each named core while the window runs, as another "
        "program would take it.")
    add("")
    add("| busy loops on | threads | library | against the same threads unshared | cores busy | load |")
    add("|---|---|---|---|---|---|")
    base = {t: d["inputs"][0]["library_ms"] for busy, t, d in contention if not busy}
    for busy, t, d in contention:
        ms = d["inputs"][0]["library_ms"]
        add(f"| {', '.join(f'core {c}' for c in busy) or 'none'} | {t} | {ms:.1f} ms | {ms / base[t]:.2f} | "
            f"{d['cores_busy_pct']} % | {d['load']} |")
    add("")
    add("## The stream as the tool runs it (`kaltrane stream`, 20 s of speech-like input, its defaults)")
    add("")
    add("The library's chunk time per 200 ms chunk, two rounds interleaved (each round's p50 / p95), and what the "
        "chunked and seamless rows of bench/LIVE_RESULTS.md showed for the same network on two cores last session.")
    add("")
    add("| stream | converter | chunk time p50 / p95, round 1 | round 2 | late chunks | cores busy | LIVE_RESULTS.md (2026-12-26 10:15) |")
    add("|---|---|---|---|---|---|---|")
    earlier = {("seamless", "fp32"): "786 ms p50", ("chunked", "fp32"): "508 ms p50"}
    for (mode, precision), ds in streams.items():
        add(f"| {mode} | {precision} | {ds[0]['p50_ms']:.1f} / {ds[0]['p95_ms']:.1f} ms | {ds[1]['p50_ms']:.1f} / "
            f"{ds[1]['p95_ms']:.1f} ms | {ds[0]['late_chunks']}, {ds[1]['late_chunks']} | {ds[0]['cores_busy_pct']} %, "
            f"{ds[1]['cores_busy_pct']} % | {earlier.get((mode, precision), 'not run')} |")
    if int8:
        add("")
        add("## int8 against fp32 (make_bench_network.py int8-speed)")
        add("")
        add("| threads | fp32 | int8 | speed-up |")
        add("|---|---|---|---|")
        for x in int8:
            add(f"| {x['threads']} | {x['fp32_ms']} ms | {x['int8_ms']} ms | {x['speedup']} |")
    with open(a.out, "w") as f:
        f.write("\n".join(L) + "\n")
    print(f"wrote {a.out}")


if __name__ == "__main__":
    main()
