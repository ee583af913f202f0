#!/usr/bin/env python3
"""Mouth-to-ear latency of `kaltrane live`, measured in the room and not taken from the tool's
report; writes bench/LIVE_RESULTS.md.

    run_live.py BUILD_DIR [--models DIR] [--seconds S] [--out FILE] [--only 'ROW|ROW'] [--note TEXT]
    run_live.py BUILD_DIR --reuse [--note TEXT]     (rewrites the file from the last run's rows)

Each row runs the tool under `taskset -c 0,1` on the paced virtual sound card of the tests
(tests/pulse_rig.py: a private PulseAudio daemon whose null sink "room" carries the mouth on its
left channel and the ear on its right, both on one clock). A train of clicks at irregular gaps is
played into the mouth; each click is found again in what reaches the ear, and its delay is one
sample of the mouth-to-ear latency. The networks rebuild their output from a spectrogram, which
smears a click, so the neural rows use 30 ms tone bursts and compare envelopes; DSP mode gets
true 1 ms clicks.

Models: the reference set (generated with scripts/make_reference_models.py) and the full-size
benchmark network with every convolution bias of its converter set to zero (BUILD_DIR/bench/
network/bare, exported here with its int8 converter if missing, which needs Debian's PyTorch; or
--models DIR). The benchmark network's own random weights give an output that is almost a
constant offset with the input-driven part some 40 dB below it, where too few bursts are found
to pair them; the bias-free copy has the same shapes and cost and an output that follows the
input, though still too smeared to pair its bursts one by one. A row whose bursts cannot be
paired (fewer than half found) says so instead of giving a click figure, and gives the
cross-correlation of the whole run's envelopes instead. int8 rows run where the tool has `--int8` and the models
folder has openvoice_converter.int8.onnx, and `--preset` rows where the tool has presets;
otherwise the table says what is missing. Each row's room recording (stereo int16 at 16 kHz) and
all rows' figures stay in BUILD_DIR/bench/work/live/.
"""
import argparse
import datetime
import json
import os
import re
import signal
import subprocess
import sys
import time

import numpy as np

from run_bench import cpu_model  # beside this script, so on sys.path when it runs

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(REPO, "tests"))
import pulse_rig  # noqa: E402

RATE = pulse_rig.RATE
CORES = "0,1"
# Gaps between clicks: longer than any change of latency between two clicks (so that a click is
# never taken for its neighbour), irregular so that the train does not line up with itself.
GAP_S = (0.25, 0.5)
# Loading the full-size network takes a while: the clicks start once the tool has had this long.
START_S = 2.0
CAP = 2.5  # a row stops after this many times its input's length


def log(msg):
    print(f"bench: {msg}", file=sys.stderr, flush=True)


def click_train(seconds, burst, seed=7):
    """Int16 samples and the onset of each click (samples)."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(seconds * RATE), np.int16)
    if burst:
        n = int(0.03 * RATE)
        t = np.arange(n) / RATE
        shape = np.round(0.5 * 32767 * np.sin(2 * np.pi * 700 * t) * np.hanning(n)).astype(np.int16)
    else:
        shape = np.full(16, 20000, np.int16)
    onsets = []
    t = 0.2
    while t < seconds - 0.6:
        i = int(t * RATE)
        x[i:i + len(shape)] = shape
        onsets.append(i)
        t += rng.uniform(*GAP_S)
    return x, onsets


def envelope(x, ms=5):
    x = x.astype(np.float64)
    # Less its 50 ms moving average: what does not follow the input goes (the benchmark
    # network's constant offset, the step where the first chunk starts).
    x = x - moving_average(x, int(0.05 * RATE))
    return moving_average(np.abs(x), max(1, int(ms * RATE / 1000)))


def moving_average(x, w):
    c = np.concatenate([[0.0], np.cumsum(x)])
    lo = np.clip(np.arange(len(x)) - w // 2, 0, len(x))
    hi = np.clip(np.arange(len(x)) + (w + 1) // 2, 0, len(x))
    return (c[hi] - c[lo]) / np.maximum(hi - lo, 1)


def match(ref, seg):
    """Normalised correlation of ref (zero mean) with every window of seg."""
    n = len(ref)
    num = np.correlate(seg, ref, mode="valid")
    c1 = np.concatenate([[0.0], np.cumsum(seg)])
    c2 = np.concatenate([[0.0], np.cumsum(seg * seg)])
    s1, s2 = c1[n:] - c1[:-n], c2[n:] - c2[:-n]
    var = np.maximum(s2 - s1 * s1 / n, 0.0)
    return num / (np.sqrt(np.sum(ref * ref) * var) + 1e-12)


def find_clicks(mouth, speaker, burst):
    """Delay (ms) of each click from the mouth to the ear, and how many clicks the mouth carried.

    The mouth channel is where the clicks really were (the playback's own start is not exact).
    One click's delay is anchored by the cross-correlation of a few seconds of clicks, which
    their irregular gaps make unambiguous; from there each next click is the first match in the
    ear after the previous one's image (the speaker plays in order, and a machine that falls
    behind only delays what follows; one that drops its backlog plays what follows earlier, by at
    most the gap between two clicks less a margin, where the search starts), each earlier one the
    last match before it."""
    em, es = envelope(mouth), envelope(speaker)
    level = np.max(em)
    if level <= 0:
        return [], 0
    above = em > 0.3 * level
    onsets = np.flatnonzero(above[1:] & ~above[:-1]) + 1
    onsets = [int(o) for i, o in enumerate(onsets) if i == 0 or o - onsets[i - 1] > 0.15 * RATE]
    if len(onsets) < 4:
        return [], len(onsets)
    threshold = 0.6 if burst else 0.5
    before, after = int(0.02 * RATE), int(0.06 * RATE)
    slack = int(0.03 * RATE)
    far = int(4.0 * RATE)
    back = int((GAP_S[0] - 0.06) * RATE)  # a drop back to the target latency: the image comes earlier

    # The anchor: clicks from a second after the tool should be listening, over 4 s, against
    # the ear up to 8 s later.
    first = next((i for i, o in enumerate(onsets) if o > (START_S + 1.0) * RATE), len(onsets) // 4)
    first = min(first, len(onsets) - 3)
    lo = onsets[first] - before
    ref = em[lo: lo + far]
    ref = ref - np.mean(ref)
    seg = es[lo: lo + far + 2 * far]
    if len(seg) <= len(ref):
        return [], len(onsets)
    anchor = int(np.argmax(match(ref, seg)))

    def image(o, start, stop, last):
        """Delay (samples) of the click at o whose image lies in [o+start, o+stop): the first
        (or last) window that matches well enough, at its best within the slack; None if none."""
        ref = em[o - before: o + after]
        ref = ref - np.mean(ref)
        base = max(0, o - before + start)
        seg = es[base: max(base, o - before + stop) + len(ref)]
        if len(seg) <= len(ref):
            return None
        score = match(ref, seg)
        hits = np.flatnonzero(score >= threshold)
        if not len(hits):
            return None
        k = hits[-1] if last else hits[0]
        k0, k1 = (max(0, k - slack), k + 1) if last else (k, k + slack)
        k = k0 + int(np.argmax(score[k0:k1]))
        return base + k - (o - before)

    delays = {}
    d = image(onsets[first], anchor - slack, anchor + slack, False)
    if d is not None:
        delays[first] = d
    prev = delays.get(first, anchor)
    for i in range(first + 1, len(onsets)):
        d = image(onsets[i], prev - back, prev + far, False)
        if d is not None:
            delays[i] = prev = d
    prev = delays.get(first, anchor)
    for i in range(first - 1, -1, -1):
        if onsets[i] < before:
            break
        d = image(onsets[i], max(0, prev - far), prev + slack, True)
        if d is not None:
            delays[i] = prev = d
    return [delays[i] * 1000.0 / RATE for i in sorted(delays)], len(onsets)


def envelope_lag(mouth, speaker, max_s=2.0):
    """The delay of the ear's envelope behind the mouth's over the whole run, at the peak of their
    cross-correlation, and that peak: a coarser figure for an output whose bursts cannot be told
    apart one by one (the benchmark network smears each over some 150 ms), biased late by the
    smearing's own delay."""
    a, b = envelope(mouth), envelope(speaker)
    a, b = a - np.mean(a), b - np.mean(b)
    n = len(a) + len(b)
    c = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)[: int(max_s * RATE)]
    k = int(np.argmax(c))
    return k * 1000.0 / RATE, float(c[k] / (np.sqrt(np.sum(a * a) * np.sum(b * b)) + 1e-12))


def core_times():
    """(busy, total) jiffies of each core the tool runs on, from /proc/stat."""
    wanted = {f"cpu{c}" for c in CORES.split(",")}
    busy = total = 0
    with open("/proc/stat") as f:
        for line in f:
            parts = line.split()
            if parts[0] in wanted:
                v = [int(x) for x in parts[1:]]
                idle = v[3] + v[4]  # idle, iowait
                busy += sum(v[:8]) - idle
                total += sum(v[:8])
    return busy, total


def uptime():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def run_row(rig, tool, models, args, seconds, burst, room):
    signal_in, _ = click_train(seconds + START_S + 1.0, burst)
    rig.record(room)
    time.sleep(0.3)
    cmd = ["taskset", "-c", CORES, tool, "--models", models, "live", "--json", "--seconds", str(seconds)] + args
    log(" ".join(cmd))
    load_before = uptime()
    t0 = time.monotonic()
    before = os.times()
    cores_before = core_times()
    p = subprocess.Popen(cmd, env=rig.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    time.sleep(START_S)
    rig.play(signal_in)
    # A machine that cannot keep up takes several times the input's length: such a row is
    # stopped with Ctrl-C (the tool then reports what it did), to keep the bench's length bounded.
    interrupted = False
    try:
        out, err = p.communicate(timeout=CAP * seconds)
    except subprocess.TimeoutExpired:
        interrupted = True
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=120)
    wall = time.monotonic() - t0
    cores_after = core_times()
    cores_busy = (cores_after[0] - cores_before[0]) / max(1, cores_after[1] - cores_before[1])
    # The tool's CPU time (taskset execs it): what the waited-for children used since `before`.
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system - before.children_system)
    time.sleep(0.3)
    rig.stop_clients()
    if p.returncode != 0:
        return {"error": f"exit status {p.returncode}: {err.strip().splitlines()[-1] if err.strip() else ''}"}
    report = json.loads(out.strip().splitlines()[-1])
    mouth, speaker = rig.read_room(room)
    delays, clicks = find_clicks(mouth, speaker, burst)
    lag, peak = envelope_lag(mouth, speaker)
    return {"report": report, "delays": delays, "clicks": clicks, "envelope_lag_ms": lag, "envelope_peak": peak,
            "wall_s": wall,
            "cpu_s": cpu, "interrupted": interrupted, "cores_busy": cores_busy, "load_before": load_before,
            "load_after": uptime()}


def write_clip(path, seconds=4.0):
    """A voiced clip to learn a custom voice from: a 140 Hz buzz with a slow vibrato and its
    harmonics falling off, in 0.4 s syllables."""
    t = np.arange(int(seconds * RATE)) / RATE
    phase = 2 * np.pi * np.cumsum(140 + 10 * np.sin(2 * np.pi * 3 * t)) / RATE
    x = sum(np.sin(k * phase) / k for k in range(1, 30))
    x *= 0.5 + 0.5 * np.sin(2 * np.pi * 2.5 * t) ** 2
    x = np.round(0.3 * 32767 * x / np.max(np.abs(x))).astype("<i2")
    import wave
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())


def tool_has(tool, flag):
    h = subprocess.run([tool, "live", "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
    return re.search(r"(^|\s)" + re.escape(flag) + r"\b", h) is not None


def ensure_reference(build):
    models = os.path.join(build, "bench", "work", "live", "reference-models")
    if not os.path.exists(os.path.join(models, "openvoice_converter.onnx")):
        log("generating the reference models")
        subprocess.run([sys.executable, os.path.join(REPO, "scripts", "make_reference_models.py"), models], check=True)
    return models


def ensure_network(models):
    if not os.path.exists(os.path.join(models, "openvoice_converter.onnx")):
        log("exporting the benchmark network")
        subprocess.run([sys.executable, os.path.join(REPO, "bench", "network", "make_bench_network.py"), "export",
                        models], check=True, stderr=subprocess.DEVNULL)
    return models


BARE_EXPORT = """
import sys
sys.path.insert(0, sys.argv[1])
import make_bench_network as m
import int8 as q
model = m.random_network(m.DEFAULT_SEED)
model.provenance = {"checkpoint": None, "seed": m.DEFAULT_SEED}
bare = q.zero_biases(m.ov.fold_weight_norm(model).eval())
bare.provenance = model.provenance
info = m.export(bare, sys.argv[2])
m.write_int8(bare, sys.argv[2], info, q.DEFAULT_THRESHOLD_DB, True)
"""


def ensure_bare_network(models):
    """The full-size network with every convolution bias of the converter set to zero: the same
    shapes and cost, but an output that follows the input (the random weights' own output sits
    on a constant offset with the input-driven part some 40 dB below it). Its bursts are still
    smeared over some 150 ms, too much to pair them one by one: its rows are timed by the
    cross-correlation of the envelopes (envelope_lag)."""
    if not os.path.exists(os.path.join(models, "openvoice_converter.int8.onnx")):
        log("exporting the benchmark network without its convolution biases")
        subprocess.run([sys.executable, "-c", BARE_EXPORT, os.path.join(REPO, "bench", "network"), models],
                       check=True, stderr=subprocess.DEVNULL)
    return models


def pct(values, q):
    return float(np.percentile(values, q)) if values else float("nan")


def f0(v):
    return "–" if v is None or v != v else f"{v:.0f}"


def f1(v):
    return "–" if v is None or v != v else f"{v:.1f}"


def behind(rep, r):
    return (rep.get("stream", {}).get("p50_ms") or 0) > rep["chunk_ms"] or r["interrupted"]


def overload(rep):
    """How often the tool dropped a backlog back to its target latency, and how much."""
    if "overloads" not in rep:
        return "–"
    ms = (rep.get("overload_dropped_output_ms") or 0) + (rep.get("overload_skipped_input_ms") or 0)
    return f"{rep['overloads']} ({ms:.0f} ms)"


def paired(r):
    """The delays found, when they are enough to trust: fewer than half the clicks means their
    images were not found, and what was paired may be wrong."""
    return r["delays"] if len(r["delays"]) >= 0.5 * r["clicks"] else []


def jitter_end(rep):
    """The jitter buffer's target at the end, where it followed the measured spread."""
    end = rep.get("jitter_target_ms")
    return "" if end is None or abs(end - rep["jitter_buffer_ms"]) < 1 else f" → {end:.0f}"


def table(rows):
    lines = [
        "| row | mouth to ear, clicks p50 / p95 (ms) (first and last click) | clicks found | tool's `latency_ms` | tool − clicks p50 | underruns | back to the target: times (ms dropped) | CPU (% of one core) | cores 0,1 busy, all processes |",
        "|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        if "skip" in r or "error" in r:
            lines.append(f"| {r['name']} | not run: {r.get('skip') or r.get('error')} | | | | | | | |")
            continue
        rep, d = r["report"], paired(r)
        p50 = pct(d, 50)
        diff = rep["latency_ms"] - p50 if d else float("nan")
        lib_p50 = rep.get("stream", {}).get("p50_ms") or 0
        if behind(rep, r):
            # Each click then comes out later than the one before by more than the gap between
            # them, and a click cannot be told from its neighbours in the ear any more.
            lines.append(f"| {r['name']} | fell behind (chunk time {lib_p50:.0f} ms per {rep['chunk_ms']:.0f} ms "
                         f"chunk): the latency grew throughout; {r['wall_s']:.0f} s of run for "
                         f"{rep['captured_s']:.0f} s of input; clicks not paired | – | {f0(rep['latency_ms'])} "
                         f"(max {f0(rep['latency_max_ms'])}) | – | {rep['underruns']} ({f0(rep.get('underrun_ms'))} ms) | "
                         f"{overload(rep)} | {100 * r['cpu_s'] / r['wall_s']:.0f} | {100 * r['cores_busy']:.0f} % |")
            continue
        if not r["delays"]:
            measured = "no click found in the ear"
        elif not d:
            measured = "clicks not paired (too few found to trust)"
            if r.get("envelope_peak", 0) > 0.2:
                measured += (f"; envelopes' cross-correlation {r['envelope_lag_ms']:.0f} ms "
                             f"(peak {r['envelope_peak']:.2f})")
        else:
            measured = f"{f0(p50)} / {f0(pct(d, 95))} (first {f0(d[0])}, last {f0(d[-1])})"
        if r["interrupted"]:
            measured += f" (fell behind: stopped with Ctrl-C after {r['wall_s']:.0f} s)"
        lines.append(f"| {r['name']} | {measured} | {len(r['delays'])} of {r['clicks']} | {f0(rep['latency_ms'])} "
                     f"(max {f0(rep['latency_max_ms'])}) | {'–' if diff != diff else f'{diff:+.0f}'} | "
                     f"{rep['underruns']} ({f0(rep.get('underrun_ms'))} ms) | {overload(rep)} | "
                     f"{100 * r['cpu_s'] / r['wall_s']:.0f} | {100 * r['cores_busy']:.0f} % |")
    lines += ["", "The budget, term by term, from the tool's report (ms; devices are input + output):", "",
              "| row | chunk | stream delay | processing p50 / p95: tool's chunk time; library's | jitter buffer (start → end) | devices | tool's sum (`expected_latency_ms`) | measured, clicks p50 | load before → after |",
              "|---|---|---|---|---|---|---|---|---|"]
    lib = lambda rep, k: rep.get("stream", {}).get(k)
    for r in rows:
        if "report" not in r:
            continue
        rep = r["report"]
        lines.append(f"| {r['name']} | {f0(rep['chunk_ms'])} | {f0(rep['stream_delay_ms'])} | "
                     f"{f1(rep['chunk_time_median_ms'])} / {f1(rep['chunk_time_p95_ms'])}; "
                     f"{f1(lib(rep, 'p50_ms'))} / {f1(lib(rep, 'p95_ms'))} | "
                     f"{f0(rep['jitter_buffer_ms'])}{jitter_end(rep)} | {f0(rep['device_input_latency_ms'])} + "
                     f"{f0(rep['device_output_latency_ms'])} | {f0(rep['expected_latency_ms'])} | "
                     f"{'–' if behind(rep, r) or not paired(r) else f0(pct(paired(r), 50))} | {r['load_before']} → {r['load_after']} |")
    return lines


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--models", help="the full-size network (default: BUILD/bench/network/bare, the benchmark "
                    "network with its convolution biases zeroed, exported if missing)")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--out", default=os.path.join(REPO, "bench", "LIVE_RESULTS.md"))
    ap.add_argument("--note", help="a paragraph on the circumstances of this run, for the results file")
    ap.add_argument("--reuse", action="store_true", help="write the results file from the last run's rows")
    ap.add_argument("--only", help="run only the rows whose name contains one of these (separated by |)")
    a = ap.parse_args()
    build = os.path.abspath(a.build)
    tool = os.path.join(build, "tools", "kaltrane")
    reference = ensure_reference(build)
    if a.models:
        network = ensure_network(os.path.abspath(a.models))
        network_label = "full-size network"
    else:
        # The same network with its convolution biases zeroed, at the same cost: its output
        # follows the input, so its bursts can be found in the ear.
        network = ensure_bare_network(os.path.join(build, "bench", "network", "bare"))
        network_label = "full-size network, biases zeroed"
    has_int8 = tool_has(tool, "--int8")
    has_preset = tool_has(tool, "--preset")
    work_dir = os.path.join(build, "bench", "work", "live")
    # The benchmark network comes without voice files: it learns one from a clip first.
    clip = os.path.join(work_dir, "voice.wav")
    write_clip(clip)
    voice = {reference: ["--voice", "deep"], network: ["--clone", clip]}
    if not a.models and tool_has(tool, "--output-gain"):
        # The bias-free network answers at about -75 dBFS, a few steps of the int16 output:
        # brought up before the rounding (the gain costs nothing and moves no sample in time).
        voice[network] += ["--output-gain", "40"]

    plan = [("DSP, robot, defaults", reference, ["--mode", "dsp", "--voice", "robot"], False)]
    if has_preset:
        plan.append(("DSP, robot, --preset low", reference, ["--mode", "dsp", "--voice", "robot", "--preset", "low"],
                     False))
    # With presets the defaults are the balanced one: its row stands for them.
    settings = [(f"--preset {p}", ["--preset", p]) for p in ("low", "balanced", "safe")] if has_preset else \
        [("defaults", [])]
    for label, models in [("reference models", reference), (network_label, network)]:
        for precision in ["fp32", "int8"]:
            for setting, setting_args in settings:
                for kind, extra in [("seamless", []), ("chunked", ["--chunked"])]:
                    if kind == "chunked" and setting not in ("defaults", "--preset balanced"):
                        continue  # the presets are for the seamless stream
                    args = voice[models] + setting_args + extra
                    name = f"neural, {label}, {precision}, {kind}, {setting}"
                    if precision == "int8":
                        missing = [why for ok, why in [
                            (has_int8, "the tool has no `--int8`"),
                            (os.path.exists(os.path.join(models, "openvoice_converter.int8.onnx")),
                             "no openvoice_converter.int8.onnx in the models folder")] if not ok]
                        if missing:
                            plan.append((name, None, "; ".join(missing), True))
                            continue
                        args.append("--int8")
                    plan.append((name, models, args, True))
    # Chunks long enough to keep up on a busy machine, where the defaults cannot: a neural row
    # that checks the tool's own latency figure against the clicks while on pace.
    plan.append(("neural, reference models, fp32, seamless, --latency-ms 1000", reference,
                 voice[reference] + ["--latency-ms", "1000"], True))
    if a.only:
        plan = [p for p in plan if any(o in p[0] for o in a.only.split("|"))]

    kept = os.path.join(work_dir, "rows.json")
    if a.reuse:
        with open(kept) as f:
            kept_run = json.load(f)
        write_results(a, kept_run, has_preset)
        return
    load_start = subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.strip()
    started = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    rows = []
    with pulse_rig.PulseRig() as rig:
        for name, models, args, burst in plan:
            if models is None:
                rows.append({"name": name, "skip": args})
                continue
            if not rig.alive():
                rows.append({"name": name, "error": "the PulseAudio daemon had ended: " + rig.last_words()})
                continue
            # Each row's recording stays (left: mouth, right: ear; 16 kHz int16) for a look.
            room = os.path.join(work_dir, re.sub(r"[^a-z0-9]+", "-", name.lower()).strip("-") + ".raw")
            r = run_row(rig, tool, models, args, a.seconds, burst, room)
            r["name"] = name
            rows.append(r)
            if "report" in r:
                log(f"{name}: clicks {f0(pct(r['delays'], 50))} / {f0(pct(r['delays'], 95))} ms "
                    f"({len(r['delays'])} of {r['clicks']}), tool {f0(r['report']['latency_ms'])} ms, "
                    f"underruns {r['report']['underruns']}")
            else:
                log(f"{name}: {r}")
    load_end = subprocess.run(["uptime"], stdout=subprocess.PIPE, text=True).stdout.strip()

    run = {"rows": rows, "started": started, "load_start": load_start, "load_end": load_end,
           "seconds": a.seconds}
    with open(kept, "w") as f:
        json.dump(run, f)
    write_results(a, run, has_preset)


def write_results(a, run, has_preset):
    rows, started, load_start, load_end = run["rows"], run["started"], run["load_start"], run["load_end"]
    md = [
        "# Live latency: mouth to ear, measured with a click train",
        "",
        f"Written by `bench/perf/run_live.py` (`make bench`) on {started}. Machine: {os.cpu_count()} cores "
        f"({cpu_model()}); the tool ran pinned to cores {CORES} (`taskset -c {CORES}`), the PulseAudio "
        f"daemon of the rig and the recording unpinned. Load: `{load_start}` at the start, `{load_end}` "
        "at the end (per row in the second table).",
        "",
        f"Runs of {run['seconds']:.0f} s of input each on the paced PulseAudio rig of the tests (tests/pulse_rig.py), "
        "the tool's defaults otherwise (voice deep in neural mode, robot in DSP mode). \"Mouth to ear\" is the "
        "delay of each click from the rig's mouth channel to its ear channel, both recorded on one clock; "
        "neural rows use 30 ms tone bursts and their envelopes (the networks smear a click), DSP mode 1 ms "
        "clicks. \"tool − clicks p50\" is the tool's own `latency_ms` minus that median (the goal: within 5 ms). "
        "CPU is the tool's user + system time over its wall time, whole run including the models' loading; "
        f"\"cores {CORES} busy\" is how busy those two cores were meanwhile with every process on them "
        "(/proc/stat), the tool's share included. "
        "Underruns are the tool's count (with the silence they played).",
        "",
    ] + table(rows) + [""]
    if not has_preset:
        md += ["The tool has no `--preset` here: only its defaults were run.", ""]
    md += ["Targets: ≤ 250 ms mouth to ear with the full-size int8 network on 2 cores with `--preset low` and no "
           "underrun in 60 s; ≤ 300 ms with fp32. A row whose processing p50 is above its chunk cannot keep up: "
           "its latency grows for as long as it runs, each click later than the one before by more than the gap "
           "between them, so that the clicks cannot be paired with their images any more: such a row gives no "
           "click figure.", ""]
    if a.note:
        md += ["## This run", "", a.note, ""]
    with open(a.out, "w") as f:
        f.write("\n".join(md) + "\n")
    log(f"wrote {a.out}")


if __name__ == "__main__":
    main()
