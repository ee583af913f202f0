"""The int8 converter: static QDQ int8 of the decoder's residual-block convolutions only.

Measured on the full-size network (see the README's Performance section): dynamic int8
(ConvInteger) was 3.5 to 7 times slower than fp32; static int8 of the decoder's residual blocks
(QLinearConv after the runtime fuses DequantizeLinear -> Conv -> QuantizeLinear) 2.0 to 2.3 times
faster on one machine and 1.8 to 2.4 on an AVX-512 VNNI EPYC, though only 1.1 on one described as an AVX2 EPYC without VNNI (heavily loaded); quantising the posterior encoder and the flows as well broke random-weight proxies (-3.6
to 16 dB SNR). So only those convolutions are quantised, everything else stays fp32:

  weights      int8, symmetric, one scale per output channel (axis 0)
  activations  uint8, one scale and zero point per tensor, for each convolution's input and
               output, from their ranges over spoken sentences (espeak-ng) run in PyTorch
  biases       int32 at the input scale times the weight scale, as QLinearConv wants them

The int8 model is measured against the fp32 one on other sentences, through the library itself
(kaltrane_convert_samples with "precision": "int8" and without), and the SNR goes into
models.json. The benchmark network's random weights make its output almost a constant offset
(its input-driven part some 40 dB below it), so an SNR on it would read about 40 dB too good:
for random weights the figure is taken on a copy with every convolution bias of the converter
set to zero, whose output follows the input, calibrated and quantised the same way.
"""
import copy
import ctypes
import json
import os
import statistics
import subprocess
import tempfile
import time
import wave

import numpy as np
import onnx
import torch
from onnx import helper, numpy_helper
from torch import nn

INT8_FILE = "openvoice_converter.int8.onnx"
# The SNR the export asks for. Measured on random-weight networks with zeroed biases (whose
# output follows the input): 28 to 35 dB on smaller proxies, 38.5 dB on the full-size network;
# quantising more than these convolutions fell to -3.6 to 16 dB. Below 25 dB the int8 model is
# refused unless --force.
DEFAULT_THRESHOLD_DB = 25.0
CALIBRATION = [
    "The quick brown fox jumps over the lazy dog near the river bank.",
    "She sells sea shells by the sea shore, and the shells are surely sea shells.",
    "How much wood would a woodchuck chuck if a woodchuck could chuck wood?",
    "Please call Stella and ask her to bring these things with her from the store.",
    "A large fawn jumped quickly over white zinc boxes in the morning light.",
    "We were away a year ago, when the rain in Spain fell mainly on the plain.",
]
HELD_OUT = [
    "Thirty six thousand people waited patiently outside the old stadium.",
    "Would you like a cup of tea, or do you prefer coffee with some milk?",
    "The library opens at nine and closes at five on every weekday.",
]
RATE = 22050


def speak(text, voice="en"):
    """One sentence spoken by espeak-ng, as float32 at 22 050 Hz (espeak-ng's own rate)."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "s.wav")
        subprocess.run(["espeak-ng", "-v", voice, "-w", path, text], check=True)
        with wave.open(path, "rb") as w:
            if w.getframerate() != RATE or w.getsampwidth() != 2:
                raise SystemExit(f"espeak-ng wrote {w.getframerate()} Hz, {8 * w.getsampwidth()}-bit; 22050 Hz 16-bit needed")
            return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0


def target_convs(model):
    """The decoder's residual-block convolutions, by their parameter names' prefix."""
    return {f"dec.resblocks.{name}": m for name, m in model.dec.resblocks.named_modules() if isinstance(m, nn.Conv1d)}


def zero_biases(model):
    """A copy with every convolution bias of the converter set to zero (the output then follows
    the input instead of sitting on a constant offset)."""
    copy_ = copy.deepcopy(model)
    for name, m in copy_.named_modules():
        if isinstance(m, (nn.Conv1d, nn.ConvTranspose1d)) and m.bias is not None and not name.startswith("ref_enc"):
            with torch.no_grad():
                m.bias.zero_()
    return copy_


def calibrate(model, clips, spectrogram):
    """Per target convolution: (input min, input max, output min, output max) over the clips."""
    ranges = {}
    hooks = []
    for name, conv in target_convs(model).items():
        def hook(module, args, out, name=name):
            x = args[0]
            lo, hi = float(x.min()), float(x.max())
            olo, ohi = float(out.min()), float(out.max())
            r = ranges.get(name, (lo, hi, olo, ohi))
            ranges[name] = (min(r[0], lo), max(r[1], hi), min(r[2], olo), max(r[3], ohi))
        hooks.append(conv.register_forward_hook(hook))
    target = torch.randn(1, 256, 1, generator=torch.Generator().manual_seed(7))
    with torch.no_grad():
        for audio in clips:
            spec = spectrogram(torch.from_numpy(audio))
            frames = spec.shape[2]
            g_src = model.ref_enc(spec)
            for g_tgt in (target, g_src):
                model(spec, torch.tensor([frames]), g_src, g_tgt, torch.zeros(1, 192, frames), torch.tensor(0.3))
    for h in hooks:
        h.remove()
    return ranges


def uint8_params(lo, hi):
    lo, hi = min(lo, 0.0), max(hi, 0.0)
    scale = max(hi - lo, 1e-8) / 255.0
    zero = int(np.clip(round(-lo / scale), 0, 255))
    return np.float32(scale), np.uint8(zero)


def quantize(fp32_path, int8_path, model, ranges):
    """Writes int8_path: fp32_path with QDQ around the target convolutions. Returns their count."""
    graph_model = onnx.load(fp32_path)
    g = graph_model.graph
    inits = {i.name: i for i in g.initializer}
    weights = {name + ".weight": conv for name, conv in target_convs(model).items()}
    # The exporter names the parameters after the modules; fall back to matching by value.
    by_value = {}
    for name, conv in target_convs(model).items():
        w = conv.weight.detach().numpy()
        if name + ".weight" in inits:
            by_value[name + ".weight"] = name
            continue
        for init_name, init in inits.items():
            if tuple(init.dims) == w.shape and np.array_equal(numpy_helper.to_array(init), w):
                by_value[init_name] = name
                break
    nodes = []
    done = 0
    for node in g.node:
        if node.op_type != "Conv" or len(node.input) < 2 or node.input[1] not in by_value:
            nodes.append(node)
            continue
        name = by_value[node.input[1]]
        conv = weights[name + ".weight"]
        lo, hi, olo, ohi = ranges[name]
        k = f"q{done}"
        a_scale, a_zero = uint8_params(lo, hi)
        o_scale, o_zero = uint8_params(olo, ohi)
        w = conv.weight.detach().numpy().astype(np.float64)
        w_scale = np.maximum(np.abs(w).reshape(w.shape[0], -1).max(axis=1), 1e-12) / 127.0
        w_q = np.clip(np.round(w / w_scale[:, None, None]), -127, 127).astype(np.int8)
        b = conv.bias.detach().numpy().astype(np.float64) if conv.bias is not None else np.zeros(w.shape[0])
        b_scale = (float(a_scale) * w_scale).astype(np.float32)
        b_q = np.round(b / b_scale.astype(np.float64)).astype(np.int32)
        g.initializer.extend([
            numpy_helper.from_array(np.array(a_scale, np.float32), f"{k}_a_scale"),
            numpy_helper.from_array(np.array(a_zero, np.uint8), f"{k}_a_zero"),
            numpy_helper.from_array(np.array(o_scale, np.float32), f"{k}_o_scale"),
            numpy_helper.from_array(np.array(o_zero, np.uint8), f"{k}_o_zero"),
            numpy_helper.from_array(w_q, f"{k}_w_q"),
            numpy_helper.from_array(w_scale.astype(np.float32), f"{k}_w_scale"),
            numpy_helper.from_array(np.zeros(w.shape[0], np.int8), f"{k}_w_zero"),
            numpy_helper.from_array(b_q, f"{k}_b_q"),
            numpy_helper.from_array(b_scale, f"{k}_b_scale"),
            numpy_helper.from_array(np.zeros(w.shape[0], np.int32), f"{k}_b_zero"),
        ])
        x, y = node.input[0], node.output[0]
        nodes += [
            helper.make_node("QuantizeLinear", [x, f"{k}_a_scale", f"{k}_a_zero"], [f"{k}_x_q"]),
            helper.make_node("DequantizeLinear", [f"{k}_x_q", f"{k}_a_scale", f"{k}_a_zero"], [f"{k}_x"]),
            helper.make_node("DequantizeLinear", [f"{k}_w_q", f"{k}_w_scale", f"{k}_w_zero"], [f"{k}_w"], axis=0),
            helper.make_node("DequantizeLinear", [f"{k}_b_q", f"{k}_b_scale", f"{k}_b_zero"], [f"{k}_b"], axis=0),
        ]
        conv_node = helper.make_node("Conv", [f"{k}_x", f"{k}_w", f"{k}_b"], [f"{k}_y"], name=node.name)
        conv_node.attribute.extend(node.attribute)
        nodes += [
            conv_node,
            helper.make_node("QuantizeLinear", [f"{k}_y", f"{k}_o_scale", f"{k}_o_zero"], [f"{k}_y_q"]),
            helper.make_node("DequantizeLinear", [f"{k}_y_q", f"{k}_o_scale", f"{k}_o_zero"], [y]),
        ]
        done += 1
    if done != len(weights):
        raise SystemExit(f"int8: found {done} of the {len(weights)} residual-block convolutions in {fp32_path}")
    del g.node[:]
    g.node.extend(nodes)
    used = {i for n in g.node for i in n.input}
    kept = [i for i in g.initializer if i.name in used]
    del g.initializer[:]
    g.initializer.extend(kept)
    onnx.checker.check_model(graph_model)
    onnx.save(graph_model, int8_path)
    return done


def find_library(given=None):
    """libkaltrane.so: the one given, $KALTRANE_LIBRARY, or the repository's build trees."""
    repo = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    for path in [given, os.environ.get("KALTRANE_LIBRARY"), os.path.join(repo, "build-bench", "libkaltrane.so"),
                 os.path.join(repo, "build", "libkaltrane.so")]:
        if path and os.path.exists(path):
            return os.path.realpath(path)
    raise SystemExit("int8: the library is needed to measure the int8 model (build it, or give --library)")


class Library:
    """The few library calls the measurement needs, over ctypes."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.lib.kaltrane_init_ex.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.POINTER(ctypes.c_char_p)]
        self.lib.kaltrane_last_error.restype = ctypes.c_char_p
        self.lib.kaltrane_convert_samples.argtypes = [
            ctypes.POINTER(ctypes.c_float), ctypes.c_int, ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p,
            ctypes.POINTER(ctypes.POINTER(ctypes.c_float)), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_char_p)]
        self.lib.kaltrane_free.argtypes = [ctypes.c_void_p]

    def init(self, models, options):
        if self.lib.kaltrane_init_ex(models.encode(), json.dumps(options).encode(), None) != 0:
            raise SystemExit(f"int8: kaltrane_init_ex {options}: {self.lib.kaltrane_last_error().decode()}")

    def convert(self, audio):
        x = np.ascontiguousarray(audio, dtype=np.float32)
        out = ctypes.POINTER(ctypes.c_float)()
        n = ctypes.c_int()
        if self.lib.kaltrane_convert_samples(x.ctypes.data_as(ctypes.POINTER(ctypes.c_float)), len(x), RATE,
                                             b"female", b'{"segment_s":0}', ctypes.byref(out), ctypes.byref(n),
                                             None) != 0:
            raise SystemExit(f"int8: kaltrane_convert_samples: {self.lib.kaltrane_last_error().decode()}")
        y = np.ctypeslib.as_array(out, shape=(n.value,)).copy()
        self.lib.kaltrane_free(out)
        return y

    def cleanup(self):
        self.lib.kaltrane_cleanup()


def snr_db(lib, models, clips):
    """SNR of the int8 converter's output against the fp32 one's over the clips, in dB."""
    outputs = {}
    for precision in ("fp32", "int8"):
        lib.init(models, {"threads": 4, "precision": precision})
        outputs[precision] = np.concatenate([lib.convert(c) for c in clips]).astype(np.float64)
        lib.cleanup()
    ref, got = outputs["fp32"], outputs["int8"]
    noise = float(np.sum((ref - got) ** 2))
    return 10.0 * np.log10(float(np.sum(ref ** 2)) / max(noise, 1e-30))


def speed(lib, models, threads_list=(1, 2), window_ms=300, rounds=7):
    """Median ms of one conversion of a window of speech (both networks), fp32 and int8, for
    each thread count; rounds interleave the two so that the machine's load falls on both."""
    clip = speak(CALIBRATION[0])[: RATE * window_ms // 1000]
    result = []
    for threads in threads_list:
        times = {"fp32": [], "int8": []}
        for _ in range(rounds):
            for precision in ("fp32", "int8"):
                lib.init(models, {"threads": threads, "spinning": False, "precision": precision})
                lib.convert(clip)  # warm-up: the first run plans the memory
                t0 = time.perf_counter()
                lib.convert(clip)
                times[precision].append((time.perf_counter() - t0) * 1e3)
                lib.cleanup()
        fp32, int8 = statistics.median(times["fp32"]), statistics.median(times["int8"])
        result.append({"threads": threads, "window_ms": window_ms, "fp32_ms": round(fp32, 1),
                       "int8_ms": round(int8, 1), "speedup": round(fp32 / int8, 2)})
    return result


def export_int8(folded, out_dir, export, spectrogram, random_weights, threshold_db, force, library=None,
                sentences=None):
    """Writes INT8_FILE beside the fp32 converter and returns the models.json entry. export(model,
    dir) writes the two fp32 files of a model. Refuses (SystemExit, naming the figure) below
    threshold_db unless force."""
    calibration, held_out = sentences or (CALIBRATION, HELD_OUT)
    calib = [speak(s) for s in calibration]
    test = [speak(s) for s in held_out]
    fp32_path = os.path.join(out_dir, "openvoice_converter.onnx")
    convs = quantize(fp32_path, os.path.join(out_dir, INT8_FILE), folded, calibrate(folded, calib, spectrogram))
    lib = Library(find_library(library))
    if random_weights:
        # The figure of the input-driven part: the same recipe on the bias-free copy.
        measured_on = "a copy with every convolution bias set to zero (random weights)"
        with tempfile.TemporaryDirectory() as tmp:
            bare = zero_biases(folded).eval()
            export(bare, tmp)
            quantize(os.path.join(tmp, "openvoice_converter.onnx"), os.path.join(tmp, INT8_FILE), bare,
                     calibrate(bare, calib, spectrogram))
            snr = snr_db(lib, tmp, test)
    else:
        measured_on = "the exported model"
        snr = snr_db(lib, out_dir, test)
    entry = {"file": INT8_FILE, "snr_db": round(snr, 2), "measured_on": measured_on, "threshold_db": threshold_db,
             "forced": bool(force and snr < threshold_db), "quantized": "decoder residual-block convolutions",
             "convolutions": convs, "weights": "int8 symmetric per output channel",
             "activations": "uint8 per tensor, calibrated in PyTorch",
             "calibration_sentences": len(calibration), "held_out_sentences": len(held_out)}
    if snr < threshold_db and not force:
        os.remove(os.path.join(out_dir, INT8_FILE))
        raise SystemExit(f"int8: SNR against fp32 is {snr:.1f} dB on held-out speech ({measured_on}), below the "
                         f"threshold of {threshold_db:.1f} dB; {INT8_FILE} not written (--force writes it anyway)")
    return entry
