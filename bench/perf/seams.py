"""The live stream's seams for bench/RESULTS.md: chunked against seamless in both modes, the
networks' time per seamless window, the resamplers' stopband, and bench/seams.png (one join of
each mode, before and after).

    seams.py BUILD_DIR [--quick]     (run_bench.py calls section() itself)
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

SPEECH_TEXT = ("Streaming voice conversion should sound seamless. The quick brown fox jumps over the lazy dog, "
               "while seven wise owls sing softly in the old oak tree. Every join between two chunks must be inaudible.")


def run_json(cmd):
    print("bench: " + " ".join(cmd), file=sys.stderr, flush=True)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def plot(work, path):
    import csv

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(2, 1, figsize=(8, 6), dpi=110, sharex=True)
    for ax, mode, title in zip(axes, ("neural", "dsp"), ("neural, reference models", "DSP")):
        csv_path = os.path.join(work, f"join_{mode}.csv")
        if not os.path.exists(csv_path):
            continue
        with open(csv_path) as f:
            rows = list(csv.DictReader(f))
        t = [float(r["ms"]) for r in rows]
        ax.plot(t, [float(r["reference"]) for r in rows], color="grey", lw=1, label="whole file at once")
        ax.plot(t, [float(r["chunked"]) for r in rows], color="tab:red", lw=1, label="chunked stream")
        ax.plot(t, [float(r["seamless"]) for r in rows], color="tab:blue", lw=1, label="seamless stream")
        ax.axvline(0, color="k", ls=":", lw=0.8)
        ax.set_title(f"\"female\", {title}: 40 ms around a chunk join (at 0)", fontsize=9)
        ax.set_ylabel("sample")
        ax.grid(alpha=0.3)
        ax.legend(loc="lower right", fontsize=7)
    axes[-1].set_xlabel("ms from the join")
    fig.tight_layout()
    fig.savefig(path)


def section(build, work, bench_models, quick):
    """Runs the measures and returns the RESULTS.md lines."""
    kt_seam = os.path.join(build, "bench", "perf", "kt_seam")
    reference = os.path.join(build, "tests", "reference-models")
    const = os.path.join(build, "tests", "models", "const")
    speech = os.path.join(work, "seam_speech.wav")
    subprocess.run(["espeak-ng", "-w", speech, SPEECH_TEXT], check=True)
    seam = run_json([kt_seam, "seam", reference, speech, work])
    net = run_json([kt_seam, "nettime", bench_models, const, "5" if quick else "20"])
    alias = run_json([kt_seam, "alias"])
    plot(work, os.path.join(REPO, "bench", "seams.png"))

    L = []
    add = L.append
    add("## Live stream: chunked against seamless")
    add("")
    add(f"{seam['seconds']:.1f} s of espeak-ng speech through the reference models (neural) and the effects (DSP), "
        "fed whole chunks at a time; the whole-file conversion of the same input (kaltrane_convert_file, or the "
        "pitch shifter over the whole buffer for the effects), brought to 16 kHz, is the reference. Joins and "
        "mid-chunk control points count where the reference is above -40 dBFS RMS. Step: the largest sample step "
        "within 2 ms of a join (seamless neural: of its 20 ms crossfade), median over the joins, over the same at "
        "mid-chunk points. Click: a step over twice the reference's at the same place. Flux: RMS over 257 bins of "
        "the dB change between the 512 samples before and after a join, median excess over the reference's. LSD: "
        "RMS over the bins of the dB difference to the reference, 512-sample frames, each frame floored 60 dB "
        "below the reference frame's peak, median over the frames. The chunked neural stream is compared chunk by "
        "chunk (its output runs short), the seamless DSP stream with its shifter's 20 ms delay taken out.")
    add("")
    add("| voice, mode | stream | out / in | step ratio (target <= 2.0) | clicks / joins | flux excess (target <= 1.5 dB) "
        "| LSD (target <= 7 dB) | zero runs of 16+ |")
    add("|---|---|---|---|---|---|---|---|")
    for key in ("female_neural", "deep_neural", "female_dsp", "deep_dsp"):
        for kind in ("chunked", "seamless"):
            f = seam[key][kind]
            add(f"| {key.replace('_', ', ')} | {kind} | {f['length_ratio']:.4f} | {f['step_ratio']:.2f} | "
                f"{f['clicks']} / {f['joins']} | {f['flux_excess_db']:.2f} dB | {f['lsd_db']:.2f} dB | {f['zero_runs']} |")
    add("")
    add("![a join, chunked and seamless](seams.png)")
    add("")
    add("Networks' time per chunk on the full-size benchmark network (median of "
        f"{'5' if quick else '20'} interleaved rounds, 4 threads; the ratio is the median of each round's): a chunked 200 ms chunk is {net['chunked_samples']} samples at "
        f"22 050 Hz, {net['chunked_ms']:.2f} ms. A seamless window holds the chunk, the crossfade and sola stretch "
        "and the context, cut to whole hops (target: at most 1.6 times the chunked time at the default context):")
    add("")
    add("| context | window | ms | / chunked |")
    add("|---|---|---|---|")
    for w in net["seamless"]:
        add(f"| {w['context_ms']:.0f} ms | {w['samples']} | {w['ms']:.2f} | {w['ratio']:.2f} |")
    add("")
    add(f"Around the networks, the seamless chain (two continuous resamplers, SOLA search, fades, copies) adds "
        f"{net['chain_overhead_ms']:.3f} ms per 200 ms chunk: a seamless chunk on the constant test converter took "
        f"{net['chain_const_ms']:.3f} ms against {net['networks_const_ms']:.3f} ms for that converter's window alone "
        f"(SOLA search and fade of one join alone: {net['sola_fade_ms']:.3f} ms; target: under 0.1 ms).")
    add("")
    add("Stopband and passband: a -6 dBFS tone, 1 s, resampled whole; the strongest component of the output in "
        "its band (alias: the tone lies above the output's Nyquist frequency; image: an upsampled tone's mirror; "
        "passband: the tone itself), dBFS of a sine's amplitude (the tone is at -6.0):")
    add("")
    add("| from -> to | tone | kind | qx_resample | soxr HQ | seamless stream's (target at 8.5 kHz: below -60) |")
    add("|---|---|---|---|---|---|")
    rows = {}
    for r in alias["rows"]:
        rows.setdefault((r["from"], r["to"], r["tone_hz"], r["kind"]), {})[r["resampler"]] = r["level_dbfs"]
    for (a, b, hz, kind), lv in rows.items():
        add(f"| {a} -> {b} Hz | {hz / 1000:.1f} kHz | {kind} | {lv['qx_resample']:.1f} | {lv['soxr_hq']:.1f} | "
            f"{lv['stream']:.1f} |")
    add("")
    add("The seamless stream's resampler is a linear-phase Kaiser-windowed sinc (transition 7.5-8.5 kHz, 76 dB), "
        "so its start-up delay (crossfade + sola + the two filters' half lengths) as the stream reports it in "
        "\"delay_frames\", against the smallest at which no output sample of the chain comes late (16 kHz samples):")
    add("")
    add("| chunk | reported | needed |")
    add("|---|---|---|")
    for d in alias["delay"]:
        add(f"| {d['chunk_ms']} ms | {d['reported']} ({d['reported'] / 16:.1f} ms) | {d['needed']} |")
    add("")
    return L


if __name__ == "__main__":
    build = os.path.abspath(sys.argv[1])
    work = os.path.join(build, "bench", "work")
    os.makedirs(work, exist_ok=True)
    print("\n".join(section(build, work, os.path.join(build, "bench", "network", "models"), "--quick" in sys.argv)))
