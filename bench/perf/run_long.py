#!/usr/bin/env python3
"""Long recordings and the runtime's settings, measured with the full-size benchmark network;
writes bench/LONG_RESULTS.md.

    run_long.py BUILD_DIR [--models DIR] [--quick] [--reuse]

BUILD_DIR is a build with -DKALTRANE_BUILD_BENCH=ON (kt_long built). The models default to the
benchmark network that run_bench.py exports into BUILD_DIR/bench/network/models. Every
measurement runs in a process of its own (for its peak memory) and is kept as JSON in
BUILD_DIR/bench/work/long/; --reuse takes kept results instead of measuring again (the hour-long
conversions take a while). --quick shortens everything (for trying the script, not for figures).
"""
import argparse
import datetime
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


class runner:
    def __init__(self, build, reuse, quick):
        self.kt_long = os.path.join(build, "bench", "perf", "kt_long")
        self.work = os.path.join(build, "bench", "work", "long-quick" if quick else "long")
        os.makedirs(self.work, exist_ok=True)
        self.reuse = reuse

    def json(self, key, args, prefix=()):
        path = os.path.join(self.work, key + ".json")
        if self.reuse and os.path.exists(path):
            with open(path) as f:
                return json.load(f)
        cmd = list(prefix) + [self.kt_long] + [str(a) for a in args]
        log(" ".join(cmd))
        out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
        result = json.loads(out.strip().splitlines()[-1])
        with open(path, "w") as f:
            json.dump(result, f)
        return result

    def wav(self, seconds):
        path = os.path.join(self.work, f"speech_{seconds}s.wav")
        if not os.path.exists(path):
            self.json(f"gen_{seconds}", ["gen", path, seconds, 22050])
        return path


def mb(kb):
    return kb / 1024.0


def same_file(a, b):
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            x, y = fa.read(1 << 20), fb.read(1 << 20)
            if x != y:
                return False
            if not x:
                return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--models")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--reuse", action="store_true")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    models = a.models or os.path.join(build, "bench", "network", "models")
    reference = os.path.join(build, "tests", "reference-models")
    r = runner(build, a.reuse, a.quick)
    q = a.quick
    lean = '{"memory":"lean"}'
    cores = len(os.sched_getaffinity(0))
    rows = []
    add = rows.append

    # --- receptive fields and the speaker encoder -------------------------------------------
    field = r.json("field_bench", ["field", models, 10])
    field_ref = r.json("field_reference", ["field", reference, 10]) if os.path.isdir(reference) else None
    speaker = [r.json(f"speaker_{s}", ["speaker", models, s]) for s in ((10, 30) if q else (30, 60, 120))]

    # --- segmented against whole: 60 s ------------------------------------------------------
    snr_s, seg_s = (20, 8) if q else (60, 30)
    snr = r.json(f"segments_vs_whole_{snr_s}", ["samples", models, snr_s, '{"segment_s":0,"parallel":1}',
                                                 f'{{"segment_s":{seg_s},"parallel":1}}'])

    # --- repeated conversions in one process ----------------------------------------------
    rep_s = 20 if q else 60
    wav = r.wav(rep_s)
    repeated = {name: r.json(f"repeat_{rep_s}_{name}", ["convert", models, wav, os.path.join(r.work, "rep.wav"), init,
                                                         "{}", 3])
                for name, init in (("default", ""), ("lean", lean))}

    # --- parallel segments -------------------------------------------------------------------
    par_s = 120 if q else 600
    wav = r.wav(par_s)
    parallel = {}
    outs = {}
    for p in (1, max(1, cores // 4)):
        outs[p] = os.path.join(r.work, f"par_{par_s}_{p}.wav")
        parallel[p] = r.json(f"parallel_{par_s}_{p}", ["convert", models, wav, outs[p], lean,
                                                        f'{{"parallel":{p}}}', 1])
    par_equal = all(same_file(outs[1], o) for o in outs.values() if os.path.exists(o)) if all(
        os.path.exists(o) for o in outs.values()) else None

    # --- two cores: threads and spinning -------------------------------------------------------
    two = []
    chunk_s = 10 if q else 30
    for init in ('{"threads":4}', '{"threads":2}', '{"threads":4,"spinning":false}', '{"threads":2,"spinning":false}',
                 '{"threads":"auto"}'):
        key = "two_cores_" + init.strip("{}").replace('"', "").replace(":", "_").replace(",", "_")
        two.append(r.json(key, ["chunks", models, init, chunk_s], prefix=("taskset", "-c", "0,1")))

    # --- peak memory of long conversions, one segment at a time (last: the longest runs) --------
    lengths = (60, 120) if q else (600, 3600)
    memory = {}
    for seconds in lengths:
        wav = r.wav(seconds)
        for name, init in (("default", ""), ("lean", lean)):
            out = os.path.join(r.work, f"out_{seconds}_{name}.wav")
            memory[(seconds, name)] = r.json(f"convert_{seconds}_{name}_p1", ["convert", models, wav, out, init,
                                                                               '{"parallel":1}', 1])

    # --- the report ------------------------------------------------------------------------------
    ok = lambda cond: "yes" if cond else "**no**"
    add("# Long recordings and runtime settings")
    add("")
    add(f"Measured {datetime.date.today().isoformat()} by `bench/perf/run_long.py` (`make bench`) with the full-size "
        f"benchmark network (random weights, real architecture) on a machine with {cores} usable cores, shared with "
        "other work: times are noisy; compare within a table. Input: speech-like audio at 22 050 Hz mono "
        "(bench/perf/speech.h). Peak memory is the process's resident high-water mark for the one conversion "
        "(reset before it), the models and runtime included." + (" **Quick run: not figures to quote.**" if q else ""))
    add("")
    add("## Receptive field of the converter")
    add("")
    add("One spectrogram frame in the middle of a 10 s input is doubled; the output samples that change show how "
        "far a frame reaches (frames of 256 samples, 11.6 ms).")
    add("")
    add("| models | any change reaches | change above 1e-7 of the peak | above 1e-5 of the peak |")
    add("|---|---|---|---|")
    for name, f in (("benchmark network", field), ("reference models", field_ref)):
        if not f:
            continue
        reach = lambda k: f"{max(f[k]['before'], f[k]['after']):.0f} frames"
        add(f"| {name} | {reach('any')} | {reach('above_1e-7')} | {reach('above_1e-5')} |")
    add("")
    add("The library converts with 104 frames (1.21 s) of context on each side of a segment, beyond the benchmark "
        "network's reach. The reference models' converter is not local (its gain and Griffin-Lim phase use the whole "
        "input), so their segmented output differs from the whole-input one; the test suite checks what they are "
        "for there (the envelope reaches the target, the level is kept).")
    add("")
    add("## Speaker encoder memory")
    add("")
    add("| input | time | memory added |")
    add("|---|---|---|")
    for s in speaker:
        add(f"| {s['seconds']:g} s | {s['ms']:.0f} ms | {mb(s['added_kb']):.0f} MB |")
    add("")
    add("The memory grows with the input, so the source speaker is measured on the whole input up to 60 s and on "
        "six excerpts of 10 s spread over longer ones.")
    add("")
    add(f"## Segmented against whole: {snr_s} s")
    add("")
    ratio = snr["b_ms"] / snr["a_ms"]
    add(f"| | whole input | {seg_s} s segments | target |")
    add("|---|---|---|---|")
    add(f"| SNR of segmented against whole | | {snr['snr_db']:.1f} dB{' (equal to the bit)' if snr['bit_equal'] else ''} "
        f"| >= 90 dB: {ok(snr['snr_db'] >= 90)} |")
    add(f"| time (median of 2, interleaved) | {snr['a_ms'] / 1000:.1f} s | {snr['b_ms'] / 1000:.1f} s "
        f"({ratio:.3f} x) | within 5 %: {ok(ratio <= 1.05)} |")
    add("")
    add("## Peak memory, one segment at a time")
    add("")
    add("| input | init | time | peak RSS | RSS after | target |")
    add("|---|---|---|---|---|---|")
    for (seconds, name), m in memory.items():
        run = m["runs"][0]
        limit = 1536 if seconds <= 600 else 2048
        add(f"| {seconds / 60:g} min | {name} | {run['ms'] / 1000:.0f} s | {mb(run['peak_rss_kb']):.0f} MB | "
            f"{mb(run['rss_after_kb']):.0f} MB | <= {limit / 1024:g} GB: {ok(mb(run['peak_rss_kb']) <= limit)} |")
    add("")
    add(f"## Three conversions of {rep_s} s in one process")
    add("")
    add("| init | peak RSS of each | RSS after each | time of each |")
    add("|---|---|---|---|")
    for name, m in repeated.items():
        runs = m["runs"]
        peaks = ", ".join(f"{mb(x['peak_rss_kb']):.0f}" for x in runs)
        after = ", ".join(f"{mb(x['rss_after_kb']):.0f}" for x in runs)
        times = ", ".join(f"{x['ms'] / 1000:.1f}" for x in runs)
        add(f"| {name} | {peaks} MB | {after} MB | {times} s |")
    add("")
    add("## Segments at once")
    add("")
    add(f"{par_s / 60:g} min, memory lean; \"parallel\" 1 against the default on this machine (cores / 4 runtime "
        "threads).")
    add("")
    add("| parallel | time | peak RSS | speed-up |")
    add("|---|---|---|---|")
    base = parallel[1]["runs"][0]["ms"]
    for p, m in parallel.items():
        run = m["runs"][0]
        add(f"| {p} | {run['ms'] / 1000:.0f} s | {mb(run['peak_rss_kb']):.0f} MB | {base / run['ms']:.2f} x |")
    add("")
    add(f"Output files equal to the byte: {par_equal}. Target 2.5 x on 15 cores: "
        f"{ok(len(parallel) > 1 and base / list(parallel.values())[-1]['runs'][0]['ms'] >= 2.5)}.")
    add("")
    add("## Two cores (taskset -c 0,1): threads and spinning")
    add("")
    add(f"A 200 ms neural chunk's two model runs back to back (median), a neural stream written at the pace of a "
        f"microphone for {chunk_s} s, and a 10 s conversion.")
    add("")
    add("| init | chunk's two runs | stream: mean per chunk | stream: dropped samples | 10 s file RTF |")
    add("|---|---|---|---|---|")
    for t in two:
        s = t["stream"]
        add(f"| `{json.dumps(t['init'], separators=(',', ':'))}` | {t['chunk_two_runs_ms']:.0f} ms | "
            f"{s.get('avg_latency_ms', 0):.0f} ms | {s.get('dropped_frames', 0):.0f} | {t['file_10s_rtf']:.2f} |")
    add("")
    path = os.path.join(r.work if q else os.path.join(REPO, "bench"), "LONG_RESULTS.md")
    with open(path, "w") as f:
        f.write("\n".join(rows) + "\n")
    log(f"wrote {os.path.relpath(path, REPO)}")


if __name__ == "__main__":
    main()
