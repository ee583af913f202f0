#!/usr/bin/env python3
"""Writes the reference model set into OUTDIR: two ONNX graphs with the interface of the
tone-colour converter, built from standard operators and signal processing instead of trained
weights, and three voice files.

    make_reference_models.py OUTDIR

  openvoice_speaker.onnx    "spec" [1,513,T] -> "speaker" [1,256,1]: the clip's long-term
                            spectral envelope, the log of its mean magnitude on 256 bands of a
                            mel-like scale, minus its mean over the bands (so loudness drops out).
  openvoice_converter.onnx  gives every bin of "spec" the gain exp(g_tgt - g_src), smoothed over
                            frequency and spread from the bands to the 513 bins, then corrected
                            in GAIN_ROUNDS rounds until the gained spectrogram's envelope is the
                            input's moved by g_tgt - g_src; keeps the input's energy; and turns
                            the new magnitudes back into 256*T samples at 22 050 Hz by fast
                            Griffin-Lim (GL_ITERATIONS rounds) on the library's own framing.
                            "noise" and "tau" are read and change nothing.
  female.bin, deep.bin, robot.bin
                            256 little-endian float32 values each: designed envelopes in the
                            speaker encoder's units, so that g_tgt - g_src is a log gain.

Needs only the onnx (1.12 or later) and numpy modules; the graphs use opset 17, IR version 8.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 17
F, I64 = TensorProto.FLOAT, TensorProto.INT64

RATE = 22050
N_FFT = 1024
HOP = 256
N_BINS = N_FFT // 2 + 1
PAD = (N_FFT - HOP) // 2      # the analysis mirrors this many samples at each end
OVERLAP = N_FFT // HOP        # frames covering one hop
N_BANDS = 256

# Knee of the band scale, log(1 + f / BAND_KNEE_HZ): about linear below it, logarithmic above.
# Higher than the mel scale's 700 Hz: fewer bands go to the lowest few hundred Hz, which hold
# only a handful of bins.
BAND_KNEE_HZ = 1000.0
# A band is never narrower than this on either side of its centre: below a few hundred Hz the
# bands then follow the envelope rather than the harmonics of the speaker's pitch.
BAND_MIN_HALF_WIDTH_HZ = 120.0
# The gain follows the envelope, not the harmonics of one speaker's pitch: it is smoothed over
# at least this much (Gaussian sigma, Hz), more where the bands are wider.
GAIN_SMOOTH_HZ = 45.0
# Bounds of the per-bin log gain: at most 20 dB up (boosting an empty region only lifts its
# noise), at most 30 dB down.
LOG_GAIN_MIN = float(np.log(10 ** (-30 / 20)))
LOG_GAIN_MAX = float(np.log(10 ** (20 / 20)))
# A smoothed gain only approximates the step between two envelopes where the spectrum is peaky
# within a band; this many correction rounds re-measure the gained spectrogram with the speaker
# encoder's own maths and add the smoothed remainder.
GAIN_ROUNDS = 8
# Fast Griffin-Lim (Perraudin et al. 2013): momentum on the consistent estimate. 32 rounds reach
# 21-23 dB of spectral convergence on speech-like test signals, 16 rounds about 18 dB.
GL_ITERATIONS = 32
GL_MOMENTUM = 0.99
PEAK_LIMIT = 0.98   # highest sample magnitude of a result
EPS = 1e-6     # the analysis adds it to the power; also keeps logs and quotients finite


# --- the maths, in numpy ---------------------------------------------------------------------

def bin_freqs():
    return np.arange(N_BINS) * (RATE / N_FFT)


def band_centres():
    nyq = RATE / 2
    u = np.arange(N_BANDS) / (N_BANDS - 1)
    return BAND_KNEE_HZ * ((1 + nyq / BAND_KNEE_HZ) ** u - 1)


def band_spacing(f):
    """Distance between neighbouring band centres around frequency f (Hz)."""
    return (f + BAND_KNEE_HZ) * np.log(1 + RATE / 2 / BAND_KNEE_HZ) / (N_BANDS - 1)


def analysis_bands():
    """[256, 513]: each row a triangle from the previous to the next band centre (at least
    BAND_MIN_HALF_WIDTH_HZ on each side), normalised to sum 1, so a band holds a mean magnitude."""
    c = band_centres()
    f = bin_freqs()
    df = BAND_MIN_HALF_WIDTH_HZ
    W = np.zeros((N_BANDS, N_BINS))
    for j in range(N_BANDS):
        lo = max(c[j] - (c[j - 1] if j > 0 else c[j] - df), df)
        hi = max((c[j + 1] if j + 1 < N_BANDS else c[j] + df) - c[j], df)
        w = np.where(f <= c[j], 1 - (c[j] - f) / lo, 1 - (f - c[j]) / hi)
        W[j] = np.maximum(w, 0)
        W[j] /= W[j].sum()
    return W


def synthesis_bands():
    """[513, 256]: a bin's log gain as a Gaussian-weighted mean of the band values around it,
    each band weighted by the stretch of frequency it stands for."""
    c = band_centres()
    f = bin_freqs()
    sigma = np.maximum(GAIN_SMOOTH_HZ, band_spacing(f))
    width = band_spacing(c)
    K = np.exp(-0.5 * ((c[None, :] - f[:, None]) / sigma[:, None]) ** 2) * width[None, :]
    return K / K.sum(axis=1, keepdims=True)


def hann():
    return 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)


def forward_basis():
    """[1024, 1026]: windowed frame -> [real parts | imaginary parts] of the unscaled DFT."""
    i = np.arange(N_FFT)[:, None]
    k = np.arange(N_BINS)[None, :]
    a = 2 * np.pi * i * k / N_FFT
    w = hann()[:, None]
    return np.concatenate([w * np.cos(a), -w * np.sin(a)], axis=1)


def inverse_basis():
    """[1026, 1024]: [real | imaginary] of a one-sided spectrum -> its real inverse DFT, times the
    window (the synthesis half of the least-squares inverse)."""
    k = np.arange(N_BINS)[:, None]
    i = np.arange(N_FFT)[None, :]
    a = 2 * np.pi * k * i / N_FFT
    c = np.full((N_BINS, 1), 2.0)
    c[0] = c[-1] = 1.0
    w = hann()[None, :]
    return np.concatenate([c * np.cos(a) * w, -c * np.sin(a) * w], axis=0) / N_FFT


# --- voices ----------------------------------------------------------------------------------

def _tilt(f, knee, db_per_octave):
    return -db_per_octave * np.log2(1 + f / knee)


def _low_cut(f, corner, db_per_octave):
    return -db_per_octave * np.log2(1 + corner / np.maximum(f, 20.0))


def _bump(f, centre, octaves, db):
    return db * np.exp(-0.5 * (np.log2(np.maximum(f, 20.0) / centre) / octaves) ** 2)


def voice_envelopes():
    """Long-term envelopes in dB at the band centres. Speech falls by about 9 dB an octave above
    500 Hz; each voice departs from that in its own way."""
    f = band_centres()
    # Thinner and brighter: less below 250 Hz, formant regions a fifth higher, more air.
    female = (_tilt(f, 800, 9) + _low_cut(f, 220, 12) + _bump(f, 900, 0.35, 5) + _bump(f, 2200, 0.3, 6)
              + _bump(f, 3300, 0.25, 5) + _bump(f, 6000, 0.5, 4))
    # Darker and fuller: the chest region up, formant regions lower, the top end rolled off early.
    deep = (_tilt(f, 300, 9.5) + _low_cut(f, 60, 12) + _bump(f, 160, 0.5, 7) + _bump(f, 450, 0.4, 4)
            + _bump(f, 1100, 0.3, 3))
    # A comb of strong resonances every 700 Hz over a flatter tilt: a hollow, metallic tone.
    comb = 20 * (0.5 + 0.5 * np.cos(2 * np.pi * f / 700.0)) ** 2 - 8
    robot = _tilt(f, 700, 8) + _low_cut(f, 150, 12) + comb
    return {"female": female, "deep": deep, "robot": robot}


def voice_embedding(db):
    e = np.asarray(db) / 20 * np.log(10)
    return (e - e.mean()).astype("<f4")


# --- graphs ----------------------------------------------------------------------------------

class graph_builder:
    def __init__(self):
        self.nodes = []
        self.inits = []
        self.count = 0

    def name(self, hint):
        self.count += 1
        return f"{hint}_{self.count}"

    def const(self, value, dtype=np.float32, hint="c"):
        n = self.name(hint)
        self.inits.append(numpy_helper.from_array(np.asarray(value, dtype=dtype), n))
        return n

    def op(self, op_type, inputs, hint=None, **attrs):
        out = self.name(hint or op_type.lower())
        self.nodes.append(helper.make_node(op_type, list(inputs), [out], **attrs))
        return out

    def slice(self, x, start, end, axis=0, step=1):
        return self.op("Slice", [x, self.const([start], np.int64), self.const([end], np.int64),
                                 self.const([axis], np.int64), self.const([step], np.int64)])

    def save(self, path, inputs, outputs, graph_name, final_nodes=()):
        graph = helper.make_graph(self.nodes + list(final_nodes), graph_name, inputs, outputs, self.inits)
        model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                                  producer_name="kaltrane-reference-models")
        model.ir_version = 8
        onnx.checker.check_model(model)
        onnx.save(model, path)


def spec_input():
    return helper.make_tensor_value_info("spec", F, [1, N_BINS, "T"])


def envelope(g, spec, bands):
    """[1,513,T] -> [1,256,1]: the speaker encoder's maths."""
    mean = g.op("ReduceMean", [spec], axes=[2], keepdims=1)
    log = g.op("Log", [g.op("Add", [g.op("MatMul", [bands, mean]), g.const(EPS)])])
    return g.op("Sub", [log, g.op("ReduceMean", [log], axes=[1], keepdims=1)])


def speaker_graph(path):
    g = graph_builder()
    final = helper.make_node("Identity", [envelope(g, "spec", g.const(analysis_bands(), hint="bands"))], ["speaker"])
    g.save(path, [spec_input()], [helper.make_tensor_value_info("speaker", F, [1, N_BANDS, 1])],
           "reference_speaker_encoder", [final])


def reflect(g, x):
    """Mirror padding of a signal [N] as the analysis does it: [N + 2*PAD]."""
    left = g.slice(x, PAD, 0, step=-1)                 # x[PAD], ..., x[1]
    right = g.slice(x, -2, -PAD - 2, step=-1)          # x[N-2], ..., x[N-PAD-1]
    return g.op("Concat", [left, x, right], axis=0)


def frames(g, padded):
    """[256*(T+3)] -> [T, 1024]: frame t is hop blocks t..t+3."""
    blocks = g.op("Reshape", [padded, g.const([-1, HOP], np.int64)])
    parts = [g.slice(blocks, q, q - (OVERLAP - 1) if q < OVERLAP - 1 else 2 ** 62) for q in range(OVERLAP)]
    return g.op("Concat", parts, axis=1)


def overlap_add(g, y):
    """[T, 1024] -> [256*(T+3)]: block q of frame t lands on hop block t+q."""
    parts = []
    for q in range(OVERLAP):
        block = g.slice(y, q * HOP, (q + 1) * HOP, axis=1)
        pads = g.const([q, 0, OVERLAP - 1 - q, 0], np.int64)
        parts.append(g.op("Pad", [block, pads]))
    return g.op("Reshape", [g.op("Sum", parts), g.const([-1], np.int64)])


def fold(g, u):
    """Adjoint of reflect: [N + 2*PAD] -> [N]."""
    core = g.slice(u, PAD, -PAD)
    left = g.slice(u, PAD - 1, -(2 ** 62), step=-1)     # u[PAD-1], ..., u[0]
    right = g.slice(u, -1, -PAD - 1, step=-1)           # u[-1], ..., u[-PAD]
    head = g.slice(core, 0, 1)
    a = g.op("Add", [g.slice(core, 1, PAD + 1), left])
    mid = g.slice(core, PAD + 1, -PAD - 1)
    b = g.op("Add", [g.slice(core, -PAD - 1, -1), right])
    tail = g.slice(core, -1, 2 ** 62)
    return g.op("Concat", [head, a, mid, b, tail], axis=0)


def converter_graph(path, iterations=GL_ITERATIONS):
    g = graph_builder()
    fb = g.const(forward_basis(), hint="dft")
    ib = g.const(inverse_basis(), hint="idft")

    # Target magnitudes: the input's (its analysis floor removed) under the band gain, scaled back
    # to the input's energy so that a voice never changes the level.
    bands = g.const(analysis_bands(), hint="bands")
    smooth = g.const(synthesis_bands(), hint="smooth")
    lo, hi = g.const(LOG_GAIN_MIN), g.const(LOG_GAIN_MAX)
    column = g.const([N_BANDS, 1], np.int64)
    step = g.op("Reshape", [g.op("Sub", ["g_tgt", "g_src"]), column])
    goal = g.op("Add", [g.op("Reshape", [envelope(g, "spec", bands), column]), step])
    log_gain = g.op("Clip", [g.op("MatMul", [smooth, step]), lo, hi])            # [513,1]
    power = g.op("Relu", [g.op("Sub", [g.op("Mul", ["spec", "spec"]), g.const(EPS)])])
    for _ in range(GAIN_ROUNDS):
        gained = g.op("Sqrt", [g.op("Add", [g.op("Mul", [power, g.op("Exp", [g.op("Add", [log_gain, log_gain])])]),
                                            g.const(EPS)])])
        got = g.op("Reshape", [envelope(g, gained, bands), column])
        log_gain = g.op("Clip", [g.op("Add", [log_gain, g.op("MatMul", [smooth, g.op("Sub", [goal, got])])]), lo, hi])
    mag = g.op("Mul", [g.op("Sqrt", [power]), g.op("Exp", [log_gain])])         # [1,513,T]
    energy_in = g.op("Add", [g.op("ReduceSum", [power], keepdims=0), g.const(EPS)])
    energy_out = g.op("Add", [g.op("ReduceSum", [g.op("Mul", [mag, mag])], keepdims=0), g.const(EPS)])
    mag = g.op("Mul", [mag, g.op("Sqrt", [g.op("Div", [energy_in, energy_out])])])
    target = g.op("Transpose", [g.op("Squeeze", [mag, g.const([0], np.int64)])], perm=[1, 0])  # [T,513]

    # 1 / (sum of squared windows over each output sample), with the mirrored ends folded in.
    t_shape = g.op("Shape", [target], start=0, end=1)
    windows = g.op("Expand", [g.const(hann()[None, :] ** 2), g.op("Concat", [t_shape, g.const([N_FFT], np.int64)], axis=0)])
    inv_den = g.op("Reciprocal", [g.op("Max", [fold(g, overlap_add(g, windows)), g.const(EPS)])])

    def synthesise(spectrum):
        return g.op("Mul", [fold(g, overlap_add(g, g.op("MatMul", [spectrum, ib]))), inv_den])

    # Start from zero phase centred in each frame (a linear phase of -pi*k): fewer rounds than
    # starting from a phase of zero at the frame's edge.
    sign = g.const(((-1.0) ** np.arange(N_BINS))[None, :])
    first = synthesise(g.op("Concat", [g.op("Mul", [target, sign]), g.op("Mul", [target, g.const(0.0)])], axis=1))
    target3 = g.op("Unsqueeze", [target, g.const([1], np.int64)])               # [T,1,513]
    two = g.const([0, 2, N_BINS], np.int64)
    axis1 = g.const([1], np.int64)
    # The rounds run as a Loop: one body instead of hundreds of unrolled nodes keeps the session
    # quick to create, at no measurable cost per round.
    outer = g.nodes
    g.nodes = []
    spectrum = g.op("Reshape", [g.op("MatMul", [frames(g, reflect(g, "gl_z")), fb]), two])   # [T,2,513]
    modulus = g.op("Sqrt", [g.op("Add", [g.op("ReduceSum", [g.op("Mul", [spectrum, spectrum]), axis1], keepdims=1),
                                         g.const(1e-20)])])
    projected = g.op("Mul", [spectrum, g.op("Div", [target3, modulus])])
    x = synthesise(g.op("Reshape", [projected, g.const([0, 2 * N_BINS], np.int64)]))
    z = g.op("Sub", [g.op("Mul", [x, g.const(1 + GL_MOMENTUM)]), g.op("Mul", ["gl_prev", g.const(GL_MOMENTUM)])])
    body_nodes = g.nodes + [helper.make_node("Identity", ["gl_cond"], ["gl_cond_out"]),
                            helper.make_node("Identity", [z], ["gl_z_out"]),
                            helper.make_node("Identity", [x], ["gl_x_out"])]
    g.nodes = outer
    body = helper.make_graph(
        body_nodes, "griffin_lim_round",
        [helper.make_tensor_value_info("gl_i", I64, []), helper.make_tensor_value_info("gl_cond", TensorProto.BOOL, []),
         helper.make_tensor_value_info("gl_z", F, ["N"]), helper.make_tensor_value_info("gl_prev", F, ["N"])],
        [helper.make_tensor_value_info("gl_cond_out", TensorProto.BOOL, []),
         helper.make_tensor_value_info("gl_z_out", F, ["N"]), helper.make_tensor_value_info("gl_x_out", F, ["N"])])
    rounds = g.const(iterations - 1, np.int64)
    keep_going = g.const(True, np.bool_)
    z_last, x = g.name("gl_z_last"), g.name("gl_x_last")
    g.nodes.append(helper.make_node("Loop", [rounds, keep_going, first, first], [z_last, x], body=body))

    # "noise" and "tau" enter as an exact zero; "spec_lengths" bounds the output to its frames.
    unused = g.op("Mul", [g.op("Mul", [g.op("ReduceSum", ["noise"], keepdims=0), "tau"]), g.const(0.0)])
    # Keeping the energy can push a peakier waveform past full scale: scale such a result down
    # as a whole rather than clip it.
    peak = g.op("ReduceMax", [g.op("Abs", [x])], keepdims=0)
    x = g.op("Mul", [x, g.op("Min", [g.const(1.0), g.op("Div", [g.const(PEAK_LIMIT), g.op("Add", [peak, g.const(EPS)])])])])
    audio = g.op("Add", [g.op("Clip", [x, g.const(-1.0), g.const(1.0)]), unused])
    length = g.op("Mul", ["spec_lengths", g.const([HOP], np.int64)])
    final = helper.make_node("Slice", [audio, g.const([0], np.int64), length], ["audio"])

    inputs = [
        spec_input(),
        helper.make_tensor_value_info("spec_lengths", I64, [1]),
        helper.make_tensor_value_info("g_src", F, [1, N_BANDS, 1]),
        helper.make_tensor_value_info("g_tgt", F, [1, N_BANDS, 1]),
        helper.make_tensor_value_info("noise", F, [1, 192, "T"]),
        helper.make_tensor_value_info("tau", F, []),
    ]
    g.save(path, inputs, [helper.make_tensor_value_info("audio", F, ["N"])], "reference_converter", [final])


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_reference_models.py OUTDIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    speaker_graph(os.path.join(out, "openvoice_speaker.onnx"))
    converter_graph(os.path.join(out, "openvoice_converter.onnx"))
    for name, db in voice_envelopes().items():
        with open(os.path.join(out, name + ".bin"), "wb") as f:
            f.write(voice_embedding(db).tobytes())


if __name__ == "__main__":
    main()
