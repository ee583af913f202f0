#!/usr/bin/python3
"""Writes the reference model set into OUTDIR: two ONNX graphs with the interface of the
tone-colour converter, built from standard operators and signal processing instead of trained
weights, and three voice files.

    make_reference_models.py OUTDIR

  openvoice_speaker.onnx    "spec" [1,513,T] -> "speaker" [1,256,1]: the clip's long-term
                            spectral envelope, the log of its mean magnitude on 256 bands of a
                            mel-like scale over the frames above the analysis floor, minus its
                            mean over the bands (so loudness drops out).
  openvoice_converter.onnx  gives every bin of "spec" the gain exp(g_tgt - g_src), smoothed over
                            frequency and spread from the bands to the 513 bins, then corrected
                            in GAIN_ROUNDS rounds until the gained spectrogram's envelope is the
                            input's moved by g_tgt - g_src; keeps the input's energy; turns the
                            new magnitudes back into 256*T samples at 22 050 Hz by fast
                            Griffin-Lim (GL_ITERATIONS rounds) on the library's own framing; and
                            limits the peaks without changing the level. "noise" and "tau" are
                            read and change nothing.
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
# The envelope measure counts only the frames within ANALYSIS_RANGE_DB of the input's loudest
# frame, and never one below ABSOLUTE_FLOOR_DBFS (frame RMS re full scale): pauses, room noise
# and the fade of a recording neither add to a voice nor move it, and since the floor follows
# the input, a whispered take is measured over the same frames as a loud one. (Cloning refuses
# a clip with no frame above -60 dBFS before the encoder runs.)
ANALYSIS_RANGE_DB = 50.0
ABSOLUTE_FLOOR_DBFS = -100.0
# The limiter keeps every sample at most this far from zero. Its gain follows the peaks over
# +-LIMITER_HOLD_S and is smoothed over LIMITER_HOLD_S: it never dips by more than the loudest
# sample near it needs, and moves slowly enough not to smear the spectrum.
PEAK_LIMIT = 0.98
LIMITER_HOLD_S = 0.004
EPS = 1e-6     # the analysis adds it to the power; also keeps logs and quotients finite
POWER_EPS = 1e-20  # keeps the quotient of two energies finite when both are zero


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


def frame_weights():
    """[1, 513]: one-sided power spectrum of a frame -> the mean square of the Hann-windowed
    frame (Parseval; the sum of the squared window is 3/8 of N_FFT)."""
    w = np.full((1, N_BINS), 2.0)
    w[0, 0] = w[0, -1] = 1.0
    return w / (N_FFT * N_FFT * 3 / 8)


def true_power(g, spec):
    """The spectrogram's power without the analysis floor EPS: [1,513,T]."""
    return g.op("Relu", [g.op("Sub", [g.op("Mul", [spec, spec]), g.const(EPS)])])


def frame_power(g, power):
    """[1,513,T] -> [1,1,T]: each frame's mean square."""
    return g.op("MatMul", [g.const(frame_weights(), hint="parseval"), power])


def audible(g, power):
    """[1,1,T]: 1 for the frames the envelope measure counts, else 0."""
    level = frame_power(g, power)
    relative = g.op("Mul", [g.op("ReduceMax", [level], keepdims=1), g.const(10 ** (-ANALYSIS_RANGE_DB / 10))])
    floor = g.op("Max", [relative, g.const(10 ** (ABSOLUTE_FLOOR_DBFS / 10))])
    return g.op("Cast", [g.op("GreaterOrEqual", [level, floor])], to=F)


def envelope(g, mag, mask, bands):
    """The speaker encoder's maths: magnitudes [1,513,T] and the mask of the frames that count
    [1,1,T] -> [1,256,1], the log of the mean magnitude on each band, relative to its mean over
    the bands. No frame counting gives all zeros."""
    frames = g.op("Max", [g.op("ReduceSum", [mask, g.const([2], np.int64)], keepdims=1), g.const(1.0)])
    mean = g.op("Div", [g.op("ReduceSum", [g.op("Mul", [mag, mask]), g.const([2], np.int64)], keepdims=1), frames])
    log = g.op("Log", [g.op("Add", [g.op("MatMul", [bands, mean]), g.const(EPS)])])
    return g.op("Sub", [log, g.op("ReduceMean", [log], axes=[1], keepdims=1)])


def speaker_graph(path):
    g = graph_builder()
    power = true_power(g, "spec")
    measure = envelope(g, g.op("Sqrt", [power]), audible(g, power), g.const(analysis_bands(), hint="bands"))
    final = helper.make_node("Identity", [measure], ["speaker"])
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


def energy(g, x):
    return g.op("Add", [g.op("ReduceSum", [g.op("Mul", [x, x])], keepdims=0), g.const(POWER_EPS)])


def limit(g, x):
    """A look-ahead peak limiter on [N] samples. The gain each sample needs, min(1, PEAK_LIMIT /
    |x|), is eroded to its minimum over +-hold samples and then averaged over hold samples:
    every sample then gets at most the gain it needs itself, and the gain moves smoothly."""
    hold = int(LIMITER_HOLD_S * RATE) | 1
    need = g.op("Min", [g.const(1.0), g.op("Div", [g.const(PEAK_LIMIT), g.op("Add", [g.op("Abs", [x]), g.const(EPS)])])])
    row = g.op("Reshape", [need, g.const([1, 1, -1], np.int64)])
    eroded = g.op("Neg", [g.op("MaxPool", [g.op("Neg", [row])], kernel_shape=[2 * hold + 1], pads=[hold, hold])])
    smooth = g.op("AveragePool", [eroded], kernel_shape=[hold], pads=[hold // 2, hold // 2], count_include_pad=0)
    return g.op("Mul", [x, g.op("Reshape", [smooth, g.const([-1], np.int64)])])


def limit_keeping_level(g, x):
    """The limiter, with the energy it took from the peaks given back to the whole before it
    runs again: peaks under PEAK_LIMIT, and the level of x (within a few tenths of a dB)."""
    makeup = g.op("Sqrt", [g.op("Div", [energy(g, x), energy(g, limit(g, x))])])
    return limit(g, g.op("Mul", [x, makeup]))


def converter_graph(path, iterations=GL_ITERATIONS):
    g = graph_builder()
    fb = g.const(forward_basis(), hint="dft")
    ib = g.const(inverse_basis(), hint="idft")

    # Target magnitudes: the input's (its analysis floor removed) under the band gain, scaled back
    # to the input's energy. A voice moves energy between bands, so the level of single frames
    # follows the new tone colour; the level of the whole input (a file, or one stream chunk)
    # stays. Keeping each frame's energy instead would undo much of the change: a brighter
    # voice could not make the fricatives louder against the vowels.
    bands = g.const(analysis_bands(), hint="bands")
    smooth = g.const(synthesis_bands(), hint="smooth")
    lo, hi = g.const(LOG_GAIN_MIN), g.const(LOG_GAIN_MAX)
    column = g.const([N_BANDS, 1], np.int64)
    power = true_power(g, "spec")
    mask = audible(g, power)

    def gained(log_gain):
        return g.op("Mul", [g.op("Sqrt", [power]), g.op("Exp", [log_gain])])

    step = g.op("Reshape", [g.op("Sub", ["g_tgt", "g_src"]), column])
    goal = g.op("Add", [g.op("Reshape", [envelope(g, g.op("Sqrt", [power]), mask, bands), column]), step])
    log_gain = g.op("Clip", [g.op("MatMul", [smooth, step]), lo, hi])            # [513,1]
    for _ in range(GAIN_ROUNDS):
        got = g.op("Reshape", [envelope(g, gained(log_gain), mask, bands), column])
        log_gain = g.op("Clip", [g.op("Add", [log_gain, g.op("MatMul", [smooth, g.op("Sub", [goal, got])])]), lo, hi])
    mag = gained(log_gain)                                                       # [1,513,T]
    mag = g.op("Mul", [mag, g.op("Sqrt", [g.op("Div", [g.op("Add", [g.op("ReduceSum", [power], keepdims=0), g.const(POWER_EPS)]),
                                                      energy(g, mag)])])])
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
    # Keeping the energy can push a peakier waveform past full scale: a limiter takes the peaks
    # down where they are and leaves the level of the rest alone.
    audio = g.op("Add", [g.op("Clip", [limit_keeping_level(g, x), g.const(-1.0), g.const(1.0)]), unused])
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
