#!/usr/bin/env python3
"""Runs the side-by-side benchmarks in one go and writes bench/RESULTS.md and
bench/chunk_times.png.

    run_bench.py BUILD_DIR [--quick]

BUILD_DIR is a build with -DKALTRANE_BUILD_BENCH=ON (kt_perf and the tests built). Needs the
Debian packages of scripts/deps-bench.sh (PyTorch, onnx, matplotlib). --quick shortens every
run (for trying the script, not for figures worth quoting).
"""
import argparse
import datetime
import json
import os
import platform
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
NETWORK = os.path.join(REPO, "bench", "network")
BUDGET_MS = 80.0   # the "realtime" verdict's limit on the mean processing time per chunk
CHUNK_MS = 200.0   # default neural chunk


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def run_json(cmd, **kw):
    log(" ".join(cmd))
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True, **kw).stdout
    return json.loads(out.strip().splitlines()[-1])


def export_models(models, build):
    sources = [os.path.join(NETWORK, f) for f in ("openvoice_v2.py", "make_bench_network.py", "int8.py")]
    files = [os.path.join(models, f) for f in ("openvoice_speaker.onnx", "openvoice_converter.onnx",
                                               "openvoice_converter.int8.onnx")]
    newest = max(os.path.getmtime(s) for s in sources)
    if all(os.path.exists(f) and os.path.getmtime(f) > newest for f in files):
        return
    log("exporting the benchmark network")
    # With the int8 converter, measured through this build's library.
    subprocess.run([sys.executable, os.path.join(NETWORK, "make_bench_network.py"), "export", models, "--int8",
                    "--library", os.path.join(build, "libkaltrane.so")], check=True, stderr=subprocess.DEVNULL)


def versions():
    v = {"python": platform.python_version()}
    try:
        import torch
        v["torch"] = torch.__version__
    except ImportError:
        pass
    for pkg in ("samplerate", "soxr", "speexdsp", "fftw3f", "sndfile"):
        try:
            v[pkg] = subprocess.run(["pkg-config", "--modversion", pkg], check=True, stdout=subprocess.PIPE,
                                    text=True).stdout.strip()
        except (OSError, subprocess.CalledProcessError):
            v[pkg] = "?"
    v["g++"] = subprocess.run(["g++", "-dumpfullversion"], stdout=subprocess.PIPE, text=True).stdout.strip()
    return v


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def plot(stream, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    chunks = list(range(1, len(stream["chunk_ms"]) + 1))
    fig, ax = plt.subplots(figsize=(8, 4.2), dpi=110)
    ax.plot(chunks, stream["chunk_ms"], "o-", ms=3, label="chunk processing time")
    ax.plot(chunks, stream["model_ms"], ".-", ms=3, label="inside the two model runs")
    ax.axhline(BUDGET_MS, color="tab:red", ls="--", label=f"{BUDGET_MS:.0f} ms budget (\"realtime\")")
    ax.axhline(CHUNK_MS, color="grey", ls=":", label=f"chunk length {CHUNK_MS:.0f} ms")
    ax.set_xlabel("chunk (200 ms at 16 kHz, converted back to back)")
    ax.set_ylabel("ms")
    ax.set_ylim(0, max(CHUNK_MS, max(stream["chunk_ms"])) * 1.1)
    ax.set_title("Neural stream, full-size benchmark network: time per chunk")
    ax.legend(loc="lower right", fontsize=8)
    ax.grid(alpha=0.3)
    fig.tight_layout()
    fig.savefig(path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--quick", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    kt_perf = os.path.join(build, "bench", "perf", "kt_perf")
    models = os.path.join(build, "bench", "network", "models")
    work = os.path.join(build, "bench", "work")
    os.makedirs(work, exist_ok=True)
    quick = a.quick

    export_models(models, build)
    log("checkpoint export test")
    subprocess.run([sys.executable, os.path.join(NETWORK, "test_export.py")], check=True,
                   stderr=subprocess.DEVNULL if not quick else None)

    # File conversion: each length and rate in a process of its own, for its peak memory.
    conv = {}
    plan = [(10, 22050, 5), (60, 22050, 3), (10, 48000, 5), (60, 48000, 2)]
    if quick:
        plan = [(10, 22050, 1), (10, 48000, 1)]
    for seconds, rate, repeat in plan:
        conv[(seconds, rate)] = run_json([kt_perf, "convert", models, work, str(seconds), str(rate), str(repeat)])

    # PyTorch eager mode on the same 22 050 Hz files (written by the conversions above).
    eager = {}
    for seconds, repeat in ([(10, 3), (60, 1)] if not quick else [(10, 1)]):
        wav = os.path.join(work, f"speech_{seconds}s_22050.wav")
        eager[seconds] = run_json([sys.executable, os.path.join(NETWORK, "make_bench_network.py"), "eager", wav,
                                   os.path.join(work, "eager_out.wav"), "--threads", "4", "--repeat", str(repeat)],
                                  stderr=subprocess.DEVNULL)

    stream = run_json([kt_perf, "stream", models, "10" if quick else "30"])
    dsp = run_json([kt_perf, "dsp", work, "3" if quick else "7"])

    # The long exactness check of the fast resampler.
    outputs = "3e7" if quick else "3e8"
    log(f"resampler exactness check, {outputs} outputs")
    check = subprocess.run([os.path.join(build, "tests", "test_resample"), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=ResampleLong.*"], env=dict(os.environ, KT_RESAMPLE_CHECK_OUTPUTS=outputs),
                           stdout=subprocess.PIPE, text=True)
    m = re.search(r"resampler check: (\d+) outputs of (\d+) calls compared bit for bit, (\d+) mismatches",
                  check.stdout)
    check_line = (f"{int(m.group(1)):,} outputs of {int(m.group(2)):,} calls, {m.group(3)} mismatches"
                  if m else "did not run")
    if check.returncode != 0:
        check_line += " (FAILED)"

    png = os.path.join(REPO, "bench", "chunk_times.png")
    plot(stream, png)
    sys.path.insert(0, HERE)
    import seams
    seam_lines = seams.section(build, work, models, quick) + int8_section(build, models)
    write_results(os.path.join(REPO, "bench", "RESULTS.md"), conv, eager, stream, dsp, check_line, quick)
    with open(os.path.join(REPO, "bench", "RESULTS.md"), "a") as f:
        f.write("\n\n" + "\n".join(seam_lines))
    log("wrote bench/RESULTS.md, bench/chunk_times.png and bench/seams.png")
    if check.returncode != 0:
        sys.exit("bench: the resampler exactness check failed")


def int8_section(build, models):
    """The int8 converter: its figure from models.json and its speed against fp32 on two cores."""
    with open(os.path.join(models, "models.json")) as f:
        entry = json.load(f)["int8"]
    speed = run_json(["taskset", "-c", "0,1", sys.executable, os.path.join(NETWORK, "make_bench_network.py"),
                      "int8-speed", models, "--library", os.path.join(build, "libkaltrane.so")])
    L = ["## The int8 converter", "",
         f"`make_bench_network.py export --int8`: {entry['convolutions']} convolutions ({entry['quantized']}) in static "
         f"int8, {entry['weights']}, activations {entry['activations']} on {entry['calibration_sentences']} spoken "
         f"sentences. Against fp32 on {entry['held_out_sentences']} other sentences, through the library: "
         f"**{entry['snr_db']:.1f} dB SNR**, measured on {entry['measured_on']} (threshold {entry['threshold_db']:.0f} dB).",
         "", f"One {speed['runs'][0]['window_ms']} ms window through both networks on two cores (`taskset -c 0,1`, "
         "idle runtime threads asleep; median of interleaved rounds):", "",
         "| runtime threads | fp32 | int8 | fp32 / int8 |", "|---|---|---|---|"]
    for r in speed["runs"]:
        L.append(f"| {r['threads']} | {r['fp32_ms']:.1f} ms | {r['int8_ms']:.1f} ms | {r['speedup']:.2f} |")
    L.append("")
    return L


def write_results(path, conv, eager, stream, dsp, check_line, quick):
    v = versions()
    first = next(iter(conv.values()))
    L = []
    add = L.append
    add("# Benchmark results")
    add("")
    add(f"Written by `make bench` on {datetime.date.today().isoformat()}"
        f"{' (quick run: too short to quote)' if quick else ''}. Machine: {cpu_model()}, "
        f"{os.cpu_count()} cores available (`nproc`: {len(os.sched_getaffinity(0))}). Shared and noisy: every "
        "figure is a median, and what is compared ran side by side in the same run.")
    add("")
    add(f"Versions: kaltrane {first['kaltrane_version']}, ONNX Runtime {first['ort_version']} (4 intra-op threads), "
        f"PyTorch {v.get('torch', '?')} (eager, 4 threads), libsamplerate {v['samplerate']}, soxr {v['soxr']}, "
        f"speexdsp {v['speexdsp']}, FFTW {v['fftw3f']}, libsndfile {v['sndfile']}, g++ {v['g++']}.")
    add("")
    add("Network: the full-size benchmark network of `bench/network/` (OpenVoice v2 converter shapes, random "
        "weights from a fixed seed; converter 128 MB, speaker encoder 3 MB as ONNX).")
    add("")
    add("## File conversion (`kaltrane_convert_file`, speech-like input)")
    add("")
    add("| input | wall time | real-time factor | in the two model runs | outside them | share outside | "
        "of which resampling | spectrogram | peak RSS | RSS after init |")
    add("|---|---|---|---|---|---|---|---|---|---|")
    for (seconds, rate), c in conv.items():
        add(f"| {seconds} s at {rate} Hz | {c['total_ms']:.0f} ms | {c['rtf']:.3f} | {c['model_ms']:.0f} ms | "
            f"{c['outside_ms']:.1f} ms | {100 * c['outside_share']:.2f} % | {c['resample_ms']:.1f} ms | "
            f"{c['spectrogram_ms']:.1f} ms | {c['peak_rss_kb'] / 1024:.0f} MB | {c['rss_after_init_kb'] / 1024:.0f} MB |")
    rows = [(s, r, c) for (s, r), c in conv.items() if r == 22050]
    if len(rows) >= 2:
        (s1, _, c1), (s2, _, c2) = rows[0], rows[-1]
        slope = (c2["peak_rss_kb"] - c1["peak_rss_kb"]) / 1024 / (s2 - s1)
        add("")
        add(f"Peak memory grows by about {slope:.1f} MB per second of 22 050 Hz input "
            f"({s1} s -> {s2} s), over {c1['rss_after_init_kb'] / 1024:.0f} MB for the loaded models.")
    add("")
    add("## The same conversion in PyTorch eager mode")
    add("")
    add("| input | PyTorch eager | kaltrane | ratio (eager / kaltrane) | eager, models only |")
    add("|---|---|---|---|---|")
    for seconds, e in eager.items():
        c = conv.get((seconds, 22050))
        if not c:
            continue
        med = e["median"]
        add(f"| {seconds} s at 22050 Hz | {med['total_ms']:.0f} ms (RTF {med['total_ms'] / 1000 / seconds:.3f}) | "
            f"{c['total_ms']:.0f} ms (RTF {c['rtf']:.3f}) | {med['total_ms'] / c['total_ms']:.2f} | "
            f"{med['models_ms']:.0f} ms |")
    add("")
    add("Eager mode: the same modules with weight normalisation folded, `torch.inference_mode()`, "
        "`torch.stft` spectrogram, Python `wave` I/O; median of the runs after one warm-up.")
    add("")
    add("## Streaming")
    add("")
    st = json.loads(json.dumps(stream["stream_stats"]))
    add("| measurement | value |")
    add("|---|---|")
    add(f"| neural chunk (200 ms), back to back, {stream['chunks']} chunks: mean / p95 / max | "
        f"{stream['mean_ms']:.1f} / {stream['p95_ms']:.1f} / {stream['max_ms']:.1f} ms |")
    add(f"| of which the two model runs (median) | {stream['model_median_ms']:.1f} ms |")
    add(f"| the library's own part of a chunk: median / max | {stream['other_median_ms']:.2f} / "
        f"{stream['other_max_ms']:.2f} ms |")
    add(f"| resampling 16 -> 22.05 kHz / spectrogram / 22.05 -> 16 kHz, per chunk | "
        f"{stream['resample_up_ms']:.3f} / {stream['spectrogram_ms']:.3f} / {stream['resample_down_ms']:.3f} ms |")
    add(f"| paced neural stream (`kaltrane_rt_*`): avg_latency_ms | {st.get('avg_latency_ms', 0):.1f} ms |")
    add(f"| \"realtime\" verdict (mean below {BUDGET_MS:.0f} ms) | {str(st.get('realtime')).lower()} |")
    d = stream["dsp_write_to_read_ms"]
    add(f"| DSP stream, 20 ms chunk: write to readable, median / p95 / max | {d['median']:.3f} / {d['p95']:.3f} / "
        f"{d['max']:.3f} ms |")
    eff = stream["dsp_chunk_ms"]
    add(f"| DSP chunk processing (female / deep / robot) | {eff['female']:.4f} / {eff['deep']:.4f} / "
        f"{eff['robot']:.4f} ms |")
    add("")
    add("![per-chunk processing time](chunk_times.png)")
    add("")
    add("## Resampler, one core (output samples per second; 2 s of speech-like input)")
    add("")
    names = [("kaltrane", "kaltrane"), ("direct", "direct evaluation"), ("src_sinc_fastest", "SRC_SINC_FASTEST"),
             ("src_sinc_medium", "SRC_SINC_MEDIUM_QUALITY"), ("soxr_hq", "soxr HQ"), ("speex_q5", "speexdsp q5")]
    add("| pair | " + " | ".join(n for _, n in names) + " | kaltrane / direct |")
    add("|---|" + "---|" * (len(names) + 1))
    for r in dsp["resamplers"]:
        add(f"| {r['pair']} | " + " | ".join(f"{r[k] / 1e6:.2f} M" for k, _ in names) +
            f" | {r['kaltrane'] / r['direct']:.1f}x |")
    add("")
    add(f"All cores of the process: 10 s at 48 kHz -> 22 050 Hz in {dsp['resample_48k_10s_all_cores_ms']:.1f} ms.")
    add("")
    add(f"Exactness: the fast resampler against the plain reference in `tests/reference/resample_reference.h` on random "
        f"rates, lengths and signals: {check_line}.")
    add("")
    add("## Spectrogram and WAV reading")
    add("")
    sp = dsp["spectrogram_ms_per_s"]
    wr = dsp["wav_read_ms"]
    add("| measurement | kaltrane | comparison | ratio |")
    add("|---|---|---|---|")
    add(f"| spectrogram, ms per second of 22 050 Hz audio, one core | {sp['kaltrane']:.3f} | FFTW r2c 1024 + "
        f"magnitudes: {sp['fftw']:.3f} | {sp['kaltrane'] / sp['fftw']:.2f} |")
    add(f"| spectrogram, all cores (10 s input) | {sp['kaltrane_all_cores']:.3f} | | |")
    add(f"| reading a 10-minute 48 kHz stereo 16-bit WAV to mono float | {wr['kaltrane']:.1f} ms | libsndfile "
        f"(+ mono mix): {wr['libsndfile']:.1f} ms | {wr['kaltrane'] / wr['libsndfile']:.2f} |")
    add("")
    with open(path, "w") as f:
        f.write("\n".join(L))


if __name__ == "__main__":
    main()
