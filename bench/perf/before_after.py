#!/usr/bin/env python3
"""Two checkouts' benchmarks side by side in one session: each measurement runs in the old tree,
then in the new one, round after round (A B A B), on the same inputs and the same benchmark
network, so that the machine's load falls on both alike. Writes every figure as JSON.

    before_after.py OLD_TREE NEW_TREE OUT.json [--rounds N] [--only NAME,...]
    before_after.py report OUT.json [--title TEXT] [--summary]   (the Markdown table of new / old)

Each tree needs its build-bench (-DCMAKE_BUILD_TYPE=Release -DKALTRANE_BUILD_BENCH=ON) and the
benchmark network exported into OLD_TREE/build-bench/bench/network/models (run_bench.py does it);
both trees convert with that one export. The clone and the coded-input conversion go through the
C ABI with ctypes (a process per measurement, for its peak memory), as the bench programs have no
such measurement.
"""
import argparse
import ctypes
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def log(msg):
    print(f"before_after: {msg}", file=sys.stderr, flush=True)


# ---- probe: one measurement through the C ABI, in this process -------------------------------

def status_kb(field):
    """A memory figure of this process in KB ("VmHWM", "VmRSS"), -1 when the kernel gives none."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def probe(lib_path, models, kind, path, repeat):
    lib = ctypes.CDLL(lib_path)
    lib.kaltrane_last_error.restype = ctypes.c_char_p
    out = ctypes.c_char_p()
    if lib.kaltrane_init(models.encode(), ctypes.byref(out)) != 0:
        sys.exit(lib.kaltrane_last_error().decode())
    rss_init = status_kb("VmRSS")
    times, peaks = [], []
    for r in range(repeat + 1):  # the first run warms the runtime up and is not counted
        reset_peak()
        t0 = time.perf_counter()
        if kind == "clone":
            rc = lib.kaltrane_load_voice(path.encode(), ctypes.byref(out))
        else:
            rc = lib.kaltrane_convert_file_ex(path.encode(), (path + ".out.wav").encode(), b"female",
                                              b'{"wav":"any"}', None, None, ctypes.byref(out))
        ms = (time.perf_counter() - t0) * 1000.0
        if rc != 0:
            sys.exit(lib.kaltrane_last_error().decode())
        if r:
            times.append(ms)
            peaks.append(status_kb("VmHWM"))
    lib.kaltrane_cleanup()
    print(json.dumps({"ms": statistics.median(times), "peak_rss_kb": max(peaks), "rss_after_init_kb": rss_init}))


# ---- the plan ------------------------------------------------------------------------------------

def plan(models, work, only):
    """(name, command builder(tree) -> argv), in the order they run in each round."""
    items = [
        ("convert_file 10 s 22050 Hz WAV",
         lambda t: [bp(t, "perf/kt_perf"), "convert", models, wd(t), "10", "22050", "3"]),
        ("convert_file 10 s 48000 Hz WAV",
         lambda t: [bp(t, "perf/kt_perf"), "convert", models, wd(t), "10", "48000", "3"]),
        ("convert_file 60 s 22050 Hz WAV",
         lambda t: [bp(t, "perf/kt_perf"), "convert", models, wd(t), "60", "22050", "1"]),
        ("convert_file_ex 10 s 44100 Hz FLAC (wav any)",
         lambda t: [sys.executable, __file__, "probe", lib(t), models, "coded", os.path.join(work, "speech_10s.flac"), "3"]),
        ("convert_file_ex 120 s 44100 Hz FLAC (wav any)",
         lambda t: [sys.executable, __file__, "probe", lib(t), models, "coded", os.path.join(work, "speech_120s.flac"), "1"]),
        ("convert_file_ex 120 s 22050 Hz WAV (default init and options)",
         lambda t: [bp(t, "perf/kt_long"), "convert", models, os.path.join(work, "speech_120s.wav"),
                    os.path.join(wd(t), "long_out.wav"), "", "{}", "1"]),
        ("convert_samples 20 s: whole (a) against 8 s segments (b)",
         lambda t: [bp(t, "perf/kt_long"), "samples", models, "20", '{"segment_s":0,"parallel":1}',
                    '{"segment_s":8,"parallel":1}']),
        ("load_voice 10 s 22050 Hz WAV",
         lambda t: [sys.executable, __file__, "probe", lib(t), models, "clone", os.path.join(work, "speech_10s.wav"), "5"]),
        ("neural and DSP stream (kt_perf stream, 30 chunks)",
         lambda t: [bp(t, "perf/kt_perf"), "stream", models, "30"]),
        ("stream round trips (kt_bench_stream, test models)",
         lambda t: [bp(t, "kt_bench_stream"), "--benchmark_format=json"]),
        ("seamless windows and chain (kt_seam nettime, 10 rounds)",
         lambda t: [bp(t, "perf/kt_seam"), "nettime", models, os.path.join(t, "build-bench", "tests", "models", "const"), "10"]),
        ("resamplers, spectrogram, WAV read (kt_perf dsp)",
         lambda t: [bp(t, "perf/kt_perf"), "dsp", wd(t), "3"]),
    ]
    return [(n, f) for n, f in items if not only or any(o in n for o in only)]


def bp(tree, name):
    return os.path.join(tree, "build-bench", "bench", name)


def wd(tree):
    d = os.path.join(tree, "build-bench", "bench", "work")
    os.makedirs(d, exist_ok=True)
    return d


def lib(tree):
    return os.path.join(tree, "build-bench", "libkaltrane.so")


def run_one(argv):
    log(" ".join(a if a else "''" for a in argv))
    t0 = time.perf_counter()
    out = subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout
    wall = time.perf_counter() - t0
    text = out.strip()
    try:
        doc = json.loads(text)
    except json.JSONDecodeError:
        doc = json.loads(text.splitlines()[-1])
    return doc, wall


def prepare_inputs(old, work):
    os.makedirs(work, exist_ok=True)
    kt_long = bp(old, "perf/kt_long")
    for seconds, rate in ((10, 22050), (120, 22050), (10, 44100), (120, 44100)):
        path = os.path.join(work, f"speech_{seconds}s.wav" if rate == 22050 else f"speech_{seconds}s_{rate}.wav")
        if not os.path.exists(path):
            subprocess.run([kt_long, "gen", path, str(seconds), str(rate)], check=True, stdout=subprocess.DEVNULL)
    for seconds in (10, 120):
        flac = os.path.join(work, f"speech_{seconds}s.flac")
        if not os.path.exists(flac):
            subprocess.run(["sox", os.path.join(work, f"speech_{seconds}s_44100.wav"), flac], check=True)


def uptime():
    return subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.strip()


def measure(a):
    models = os.path.join(a.old, "build-bench", "bench", "network", "models")
    work = os.path.join(os.path.dirname(os.path.abspath(a.out)), "before_after_inputs")
    prepare_inputs(a.old, work)
    only = a.only.split(",") if a.only else None
    doc = {"old": a.old, "new": a.new, "old_commit": head(a.old), "new_commit": head(a.new), "uptime_start": uptime(),
           "started": time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime()), "items": {}}
    items = plan(models, work, only)
    for r in range(a.rounds):
        for name, build in items:
            entry = doc["items"].setdefault(name, {"old": [], "new": []})
            for side, tree in (("old", a.old), ("new", a.new)):
                result, wall = run_one(build(tree))
                entry[side].append({"result": result, "wall_s": wall})
            with open(a.out, "w") as f:
                json.dump(doc, f, indent=1)
    if a.denoise:
        doc["denoise_new"] = subprocess.run([bp(a.new, "kt_bench_denoise")], stdout=subprocess.PIPE,
                                            text=True).stdout
    doc["uptime_end"] = uptime()
    doc["ended"] = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())
    with open(a.out, "w") as f:
        json.dump(doc, f, indent=1)


def head(tree):
    return subprocess.run(["git", "-C", tree, "rev-parse", "--short", "HEAD"], stdout=subprocess.PIPE,
                          text=True).stdout.strip()


# ---- report ----------------------------------------------------------------------------------------

# Leaves that describe the input or the machine rather than measure anything.
NOT_FIGURES = {"seconds", "rate", "runs", "cores", "chunks", "repeat", "samples", "chunked_samples", "context_ms",
               "segments", "iterations", "repetitions", "threads", "family_index", "per_family_instance_index",
               "repetition_index", "rss_start_kb", "from", "to", "sample_rate", "frames", "window", "index"}


# Sub-objects that echo the settings a measurement ran with.
SETTINGS = {"options", "init", "a", "b"}
# Counts that say what was converted, not how well; equal on both sides unless something broke
# (run_bench.py and the tests check them).
COUNTS = {"processed_ms", "total_in_frames", "total_out_frames", "dropped_frames"}
# The libraries and plain evaluations compared with: the same code on both sides, so their ratio
# is the machine's own drift between the two runs.
CONTROLS = ("direct", "src_sinc", "soxr", "speex", "fftw", "libsndfile")


# Figures where more is better (throughputs); every other figure is a time or a size.
HIGHER_IS_BETTER = ("resamplers.", "x_realtime", "snr_db")


def flatten(x, prefix=""):
    """Numeric leaves as {path: value}; lists of numbers (per-chunk series) are left to their summaries."""
    out = {}
    if isinstance(x, dict):
        for k, v in x.items():
            if isinstance(v, dict) and k in SETTINGS:
                continue
            if not isinstance(v, (dict, list)) and (k in NOT_FIGURES or k in COUNTS):
                continue
            out.update(flatten(v, f"{prefix}{k}."))
    elif isinstance(x, list):
        if all(isinstance(v, (int, float)) for v in x):
            return out
        for i, v in enumerate(x):
            key = (v.get("name") or v.get("pair") or v.get("label")) if isinstance(v, dict) else None
            if key is None and isinstance(v, dict) and "context_ms" in v:
                key = f"context {v['context_ms']:g} ms"
            if key is None and len(x) == 1:
                key = ""
            out.update(flatten(v, f"{prefix}{key if key is not None else i}." if key != "" else prefix))
    elif isinstance(x, bool):
        pass
    elif isinstance(x, (int, float)):
        out[prefix.rstrip(".")] = float(x)
    return out


def bench_stream_rows(result):
    """kt_bench_stream's JSON: the median aggregate of each benchmark."""
    rows = {}
    for b in result.get("benchmarks", []):
        if b.get("aggregate_name") == "median":
            base = b["run_name"].replace("/repeats:5/real_time", "")
            rows[f"{base}, round trip ({b.get('time_unit', '')})"] = b["real_time"]
            for k in ("effect_us", "avg_latency_ms", "x_realtime"):
                if k in b:
                    rows[f"{base}, {k}"] = b[k]
    return rows


def figures(name, result):
    if "kt_bench_stream" in name:
        return bench_stream_rows(result)
    return flatten(result)


# The figures of the short table: (measurement's name starts with, figure).
SUMMARY = [
    ("convert_file 10 s 22050", "total_ms"), ("convert_file 10 s 22050", "outside_ms"),
    ("convert_file 10 s 22050", "peak_rss_kb"),
    ("convert_file 10 s 48000", "total_ms"), ("convert_file 10 s 48000", "outside_ms"),
    ("convert_file 60 s", "total_ms"), ("convert_file 60 s", "outside_ms"), ("convert_file 60 s", "peak_rss_kb"),
    ("convert_file_ex 10 s 44100 Hz FLAC", "ms"), ("convert_file_ex 10 s 44100 Hz FLAC", "peak_rss_kb"),
    ("convert_file_ex 120 s 44100 Hz FLAC", "ms"), ("convert_file_ex 120 s 44100 Hz FLAC", "peak_rss_kb"),
    ("convert_file_ex 120 s 22050", "runs.ms"), ("convert_file_ex 120 s 22050", "runs.peak_rss_kb"),
    ("convert_samples", "a_ms"), ("convert_samples", "b_ms"),
    ("load_voice", "ms"), ("load_voice", "peak_rss_kb"),
    ("neural and DSP stream", "mean_ms"), ("neural and DSP stream", "p95_ms"),
    ("neural and DSP stream", "other_median_ms"), ("neural and DSP stream", "stream_stats.avg_latency_ms"),
    ("neural and DSP stream", "dsp_write_to_read_ms.median"), ("neural and DSP stream", "dsp_stream_stats.avg_latency_ms"),
    ("stream round trips", "BM_DspChunkRoundTrip/plain, round trip (us)"),
    ("stream round trips", "BM_DspChunkRoundTrip/plain, effect_us"),
    ("stream round trips", "BM_DspChunkRoundTrip/female, effect_us"),
    ("stream round trips", "BM_DspChunkRoundTrip/robot, effect_us"),
    ("stream round trips", "BM_NeuralChunk, round trip (ms)"),
    ("seamless windows", "chunked_ms"), ("seamless windows", "seamless.context 100 ms.ms"),
    ("seamless windows", "chain_const_ms"), ("seamless windows", "networks_const_ms"),
    ("resamplers", "resamplers.16000->22050.kaltrane"), ("resamplers", "resamplers.48000->22050.kaltrane"),
    ("resamplers", "resamplers.48000->22050.soxr_hq"), ("resamplers", "spectrogram_ms_per_s.kaltrane"),
    ("resamplers", "wav_read_ms.kaltrane"), ("resamplers", "wav_read_ms.libsndfile"),
]


def fmt(v):
    return f"{v:.3g}" if abs(v) < 1000 else f"{v:.0f}"


def report(a):
    with open(a.out) as f:
        doc = json.load(f)
    L = []
    add = L.append
    add(f"### {a.title or 'old ' + doc['old_commit'] + ' against new ' + doc['new_commit']}")
    add("")
    add(f"Started {doc['started']}, old {doc['old_commit']}, new {doc['new_commit']}; load at the start: "
        f"`{doc['uptime_start'].split('load average: ')[-1]}`, at the end: "
        f"`{doc.get('uptime_end', '?').split('load average: ')[-1]}` (1, 5, 15 min).")
    add("")
    add("| measurement | figure | old (median) | new (median) | new / old, median of the rounds | rounds' range | "
        "old against old | worse when |")
    add("|---|---|---|---|---|---|---|---|")
    for name, entry in doc["items"].items():
        olds = [figures(name, x["result"]) for x in entry["old"]]
        news = [figures(name, x["result"]) for x in entry["new"]]
        n = min(len(olds), len(news))
        keys = [k for k in olds[0] if all(k in o for o in olds[:n]) and all(k in m for m in news[:n])]
        if a.summary:
            keys = [k for prefix, k in SUMMARY if name.startswith(prefix) and k in keys]
        for k in keys:
            ov = [o[k] for o in olds[:n]]
            nv = [m[k] for m in news[:n]]
            ratios = [y / x for x, y in zip(ov, nv) if x]
            if not ratios:
                continue
            noise = (max(ov) / min(ov)) if min(ov) > 0 and n > 1 else float("nan")
            label = f"{k} (control)" if any(c in k for c in CONTROLS) else k
            add(f"| {name} | {label} | {fmt(statistics.median(ov))} | {fmt(statistics.median(nv))} | "
                f"{statistics.median(ratios):.3f} | {min(ratios):.3f} - {max(ratios):.3f} | "
                f"{'' if noise != noise else f'{noise:.3f}'} | "
                f"{'below 1' if any(h in k for h in HIGHER_IS_BETTER) else 'above 1'} |")
    print("\n".join(L))


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "probe":
        _, _, lib_path, models, kind, path, repeat = sys.argv
        return probe(lib_path, models, kind, path, int(repeat))
    if len(sys.argv) > 1 and sys.argv[1] == "report":
        ap = argparse.ArgumentParser()
        ap.add_argument("cmd")
        ap.add_argument("out")
        ap.add_argument("--title")
        ap.add_argument("--summary", action="store_true")
        return report(ap.parse_args())
    ap = argparse.ArgumentParser()
    ap.add_argument("old")
    ap.add_argument("new")
    ap.add_argument("out")
    ap.add_argument("--rounds", type=int, default=2)
    ap.add_argument("--only")
    ap.add_argument("--denoise", action="store_true")
    a = ap.parse_args()
    a.old, a.new = os.path.abspath(a.old), os.path.abspath(a.new)
    measure(a)


if __name__ == "__main__":
    main()
