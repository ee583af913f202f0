#!/usr/bin/env python3
"""Benchmark networks of OpenVoice v2's size: build, save, export to ONNX, run in eager mode.

    make_bench_network.py export OUT_DIR [--seed N]
        random weights from a fixed seed, exported as OUT_DIR/openvoice_speaker.onnx and
        OUT_DIR/openvoice_converter.onnx
    make_bench_network.py export OUT_DIR --checkpoint checkpoint.pth --config config.json
        the same export from a converter checkpoint (the real one, or one saved below); refuses
        a config with values the library cannot run (naming each), says which weight layout the
        checkpoint has (weight_g/weight_v, or folded into weight)
    Both write models.json beside the ONNX files: exporter, source (checkpoint and config with
    their sha256, or the seed), weight layout, resblock kind, opset and parameter count.
    With --int8 (either form) also OUT_DIR/openvoice_converter.int8.onnx: the decoder's
    residual-block convolutions in static int8 (bench/network/int8.py), calibrated on spoken
    sentences, measured against fp32 on others through the library (--library, else
    $KALTRANE_LIBRARY or the repository's build trees), the SNR recorded in models.json under
    "int8"; refused below --int8-threshold dB (default 25) unless --force.
    make_bench_network.py int8-speed MODELS_DIR [--library PATH]
        one 300 ms window through both networks, fp32 against int8, at 1 and 2 runtime threads
        (run it under taskset -c 0,1 for the two-core figure); prints JSON
    make_bench_network.py save-checkpoint PATH [--seed N]
        the random network's state dict, laid out as the real checkpoint ({"model": ...})
    make_bench_network.py eager IN.wav OUT.wav [--checkpoint ... --config ...] [--threads 4]
        a file conversion in PyTorch eager mode; prints its timings as JSON

The ONNX files honour the library's model contract (T is dynamic):
    speaker encoder  in "spec" float32 [1, 513, T]              out "speaker" float32 [1, 256, 1]
    converter        in "spec" float32 [1, 513, T], "spec_lengths" int64 [1],
                        "g_src" float32 [1, 256, 1], "g_tgt" float32 [1, 256, 1],
                        "noise" float32 [1, 192, T], "tau" float32 scalar
                     out "audio" float32 [1, 1, 256 T]
"""
import argparse
import hashlib
import json
import os
import statistics
import sys
import time
import wave

import numpy as np
import onnx
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import int8 as int8_export  # noqa: E402
import openvoice_v2 as ov  # noqa: E402

DEFAULT_SEED = 20240601
ONNX_OPSET = 14
SPEAKER_FILE = "openvoice_speaker.onnx"
CONVERTER_FILE = "openvoice_converter.onnx"
CONVERTER_INPUTS = ["spec", "spec_lengths", "g_src", "g_tgt", "noise", "tau"]


MODELS_JSON = "models.json"
WEIGHT_NORM, FOLDED = "weight_g/weight_v", "weight"

# What the library fixes about the networks: 22 050 Hz, 1024-point frames every 256 samples
# (513 bins), 192 noise channels, 256-value speaker embeddings, 256 output samples per frame,
# and one converter for any speaker (no speaker table). Any other value gives wrong audio or a
# shape error at run time, so the exporter refuses it.
REQUIRED = [
    ("data", "sampling_rate", 22050),
    ("data", "filter_length", 1024),
    ("data", "hop_length", 256),
    ("data", "win_length", 1024),
    ("model", "inter_channels", 192),
    ("model", "gin_channels", 256),
]
REQUIRED_UPSAMPLING = 256


def config_problems(config):
    """Every value of a checkpoint's config.json that the library or this exporter cannot take,
    as texts naming the key, the value found and the one required."""
    show = json.dumps

    def equal(value, required):
        return not isinstance(value, bool) and isinstance(value, (int, float)) and value == required

    sections = {name: config.get(name) if isinstance(config.get(name), dict) else {} for name in ("data", "model")}
    model = sections["model"]
    problems = []
    for section, key, required in REQUIRED:
        found = sections[section].get(key)
        if key not in sections[section]:
            problems.append(f"{section}.{key} is missing; the library needs {show(required)}")
        elif not equal(found, required):
            problems.append(f"{section}.{key} is {show(found)}; the library needs {show(required)}")
    rates = model.get("upsample_rates", ov.DEFAULT_CONFIG["model"]["upsample_rates"])
    if not (isinstance(rates, list) and rates and all(isinstance(r, int) and not isinstance(r, bool) for r in rates)):
        problems.append(f"model.upsample_rates is {show(rates)}; the library needs whole numbers whose product is "
                        f"{REQUIRED_UPSAMPLING}")
    else:
        product = 1
        for r in rates:
            product *= r
        if product != REQUIRED_UPSAMPLING:
            problems.append(f"model.upsample_rates is {show(rates)}, whose product is {product}; the library needs "
                            f"{REQUIRED_UPSAMPLING} (one hop of samples per frame)")
        kernels = model.get("upsample_kernel_sizes", ov.DEFAULT_CONFIG["model"]["upsample_kernel_sizes"])
        if not isinstance(kernels, list) or len(kernels) != len(rates):
            problems.append(f"model.upsample_kernel_sizes is {show(kernels)}; it needs one size per upsampling rate "
                            f"({len(rates)})")
    for section in ("data", "model"):
        if "n_speakers" in sections[section] and not equal(sections[section]["n_speakers"], 0):
            problems.append(f"{section}.n_speakers is {show(sections[section]['n_speakers'])}; the library needs 0 "
                            f"(the speaker comes from the speaker encoder)")
    resblock = model.get("resblock", ov.DEFAULT_CONFIG["model"]["resblock"])
    if str(resblock) not in ov.RESBLOCKS or isinstance(resblock, bool):
        problems.append(f"model.resblock is {show(resblock)}; the exporter builds {' or '.join(map(show, ov.RESBLOCKS))}")
    kernel_sizes = model.get("resblock_kernel_sizes", ov.DEFAULT_CONFIG["model"]["resblock_kernel_sizes"])
    dilations = model.get("resblock_dilation_sizes", ov.DEFAULT_CONFIG["model"]["resblock_dilation_sizes"])
    if not isinstance(kernel_sizes, list) or not isinstance(dilations, list) or len(kernel_sizes) != len(dilations):
        problems.append(f"model.resblock_dilation_sizes is {show(dilations)}; it needs one list per kernel size of "
                        f"model.resblock_kernel_sizes ({show(kernel_sizes)})")
    return problems


def weight_layout(model, state):
    """How the checkpoint stores the weight-normalised layers: WEIGHT_NORM (weight_g and
    weight_v, as trained) or FOLDED (one plain weight each). A mix is refused."""
    layers = [k[:-len("_g")] for k in model.state_dict() if k.endswith(".weight_g")]
    split = [k for k in layers if k + "_g" in state or k + "_v" in state]
    folded = [k for k in layers if k in state]
    if split and folded:
        raise SystemExit(f"checkpoint mixes weight layouts: {len(split)} layers as weight_g/weight_v (e.g. {split[0]}), "
                         f"{len(folded)} as a folded weight (e.g. {folded[0]})")
    return FOLDED if folded else WEIGHT_NORM


def random_network(seed=DEFAULT_SEED, config=None):
    torch.manual_seed(seed)
    return ov.ToneColorConverter(config).eval()


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def load_checkpoint(checkpoint_path, config_path):
    """The converter of a checkpoint.pth and its config.json. The config must hold the values
    the library fixes; every parameter the modules need must be in the checkpoint, with weight
    normalisation kept (weight_g, weight_v) or folded (weight); keys of other modules (if any)
    are ignored. The model's `provenance` says where it came from, for models.json."""
    with open(config_path) as f:
        config = json.load(f)
    problems = config_problems(config)
    if problems:
        raise SystemExit(f"{config_path}: cannot export this converter:\n  " + "\n  ".join(problems))
    model = ov.ToneColorConverter(config).eval()
    blob = torch.load(checkpoint_path, map_location="cpu")
    state = blob.get("model", blob) if isinstance(blob, dict) else blob
    layout = weight_layout(model, state)
    if layout == FOLDED:
        model = ov.fold_weight_norm(model)
    wanted = model.state_dict()
    missing = [k for k in wanted if k not in state]
    if missing:
        raise SystemExit(f"checkpoint lacks {len(missing)} parameters, e.g. {missing[:5]}")
    bad = [k for k in wanted if tuple(state[k].shape) != tuple(wanted[k].shape)]
    if bad:
        raise SystemExit(f"checkpoint parameters of another shape, e.g. {bad[:5]}")
    model.load_state_dict({k: state[k] for k in wanted}, strict=True)
    model.provenance = {"checkpoint": os.path.abspath(checkpoint_path), "checkpoint_sha256": sha256(checkpoint_path),
                        "config": os.path.abspath(config_path), "config_sha256": sha256(config_path),
                        "weight_layout": layout}
    return model


def save_checkpoint(model, path):
    torch.save({"model": model.state_dict()}, path)
    config_path = os.path.splitext(path)[0] + ".config.json"
    with open(config_path, "w") as f:
        json.dump(model.config, f, indent=2)
    return config_path


def example_inputs(frames, seed=1):
    gen = torch.Generator().manual_seed(seed)
    spec = torch.rand(1, 513, frames, generator=gen) * 4.0 + 1e-3
    return (spec, torch.tensor([frames], dtype=torch.int64), torch.randn(1, 256, 1, generator=gen),
            torch.randn(1, 256, 1, generator=gen), torch.zeros(1, 192, frames), torch.tensor(0.3))


def export(model, out_dir):
    """The two ONNX files of the model contract, and models.json beside them: what exported
    them, from what (the model's `provenance`), with which opset, and the parameter count."""
    os.makedirs(out_dir, exist_ok=True)
    folded = model if ov.is_folded(model) else ov.fold_weight_norm(model).eval()
    inputs = example_inputs(40)
    with torch.no_grad():
        torch.onnx.export(ov.SpeakerEncoder(folded.ref_enc), (inputs[0],), os.path.join(out_dir, SPEAKER_FILE),
                          input_names=["spec"], output_names=["speaker"], dynamic_axes={"spec": {2: "T"}},
                          opset_version=ONNX_OPSET)
        # The tracer leaves the speaker output's dimensions symbolic; they are fixed.
        speaker_path = os.path.join(out_dir, SPEAKER_FILE)
        speaker = onnx.load(speaker_path)
        for dim, size in zip(speaker.graph.output[0].type.tensor_type.shape.dim, (1, 256, 1)):
            dim.Clear()
            dim.dim_value = size
        onnx.save(speaker, speaker_path)
        torch.onnx.export(folded, inputs, os.path.join(out_dir, CONVERTER_FILE),
                          input_names=CONVERTER_INPUTS, output_names=["audio"],
                          dynamic_axes={"spec": {2: "T"}, "noise": {2: "T"}, "audio": {2: "samples"}},
                          opset_version=ONNX_OPSET)
    source = getattr(model, "provenance", {"checkpoint": None})
    info = {"exporter": "bench/network/make_bench_network.py", "torch": torch.__version__, "onnx": onnx.__version__,
            **source, "resblock": str(folded.config["model"]["resblock"]), "opset": ONNX_OPSET,
            "parameters": sum(p.numel() for p in folded.parameters()), "files": [SPEAKER_FILE, CONVERTER_FILE]}
    with open(os.path.join(out_dir, MODELS_JSON), "w") as f:
        json.dump(info, f, indent=2)
        f.write("\n")
    return info


def write_int8(model, out_dir, info, threshold_db, force, library=None, sentences=None):
    """The int8 converter beside the fp32 one, and its entry in models.json."""
    folded = model if ov.is_folded(model) else ov.fold_weight_norm(model).eval()
    random_weights = info.get("checkpoint") is None
    entry = int8_export.export_int8(folded, out_dir, export, spectrogram, random_weights, threshold_db, force,
                                    library, sentences)
    info["int8"] = entry
    info["files"] = info["files"] + [int8_export.INT8_FILE]
    with open(os.path.join(out_dir, MODELS_JSON), "w") as f:
        json.dump(info, f, indent=2)
        f.write("\n")
    print(f"wrote {int8_export.INT8_FILE}: {entry['convolutions']} convolutions in int8, {entry['snr_db']:.1f} dB SNR "
          f"against fp32 on held-out speech ({entry['measured_on']})")
    return entry


# ---- eager-mode file conversion, as a user of the Python tooling would run it ------------------

def read_wav_mono(path):
    with wave.open(path, "rb") as w:
        if w.getsampwidth() != 2:
            raise SystemExit("eager conversion reads 16-bit WAV only")
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32) / 32768.0
        return data.reshape(-1, w.getnchannels()).mean(axis=1), w.getframerate()


def write_wav_mono(path, samples, rate):
    pcm = (np.clip(samples, -1.0, 1.0) * 32767.0).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(pcm.tobytes())


def spectrogram(audio):
    """Magnitude spectrogram [1, 513, T]: reflect-padded by 384, periodic Hann, hop 256."""
    x = torch.nn.functional.pad(audio.view(1, 1, -1), (384, 384), mode="reflect").view(-1)
    spec = torch.stft(x, 1024, hop_length=256, window=torch.hann_window(1024), center=False,
                      return_complex=True)
    return torch.sqrt(spec.real ** 2 + spec.imag ** 2 + 1e-6).unsqueeze(0)


def eager_convert(model, in_path, out_path, target):
    times = {}
    t0 = time.perf_counter()
    audio, rate = read_wav_mono(in_path)
    if rate != 22050:
        raise SystemExit("eager conversion expects 22 050 Hz input")
    x = torch.from_numpy(np.ascontiguousarray(audio))
    t1 = time.perf_counter()
    spec = spectrogram(x)
    frames = spec.shape[2]
    t2 = time.perf_counter()
    g_src = model.ref_enc(spec)
    t3 = time.perf_counter()
    out = model(spec, torch.tensor([frames]), g_src, target, torch.zeros(1, 192, frames), torch.tensor(0.3))
    t4 = time.perf_counter()
    write_wav_mono(out_path, out.view(-1).numpy(), 22050)
    t5 = time.perf_counter()
    times.update(total_ms=(t5 - t0) * 1e3, models_ms=(t4 - t2) * 1e3, speaker_ms=(t3 - t2) * 1e3,
                 converter_ms=(t4 - t3) * 1e3, io_ms=((t1 - t0) + (t5 - t4)) * 1e3, spectrogram_ms=(t2 - t1) * 1e3)
    return times


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="cmd", required=True)
    for name in ("export", "save-checkpoint", "eager"):
        s = sub.add_parser(name)
        s.add_argument("--seed", type=int, default=DEFAULT_SEED)
        s.add_argument("--checkpoint")
        s.add_argument("--config")
        if name == "eager":
            s.add_argument("wav_in")
            s.add_argument("wav_out")
            s.add_argument("--threads", type=int, default=4)
            s.add_argument("--repeat", type=int, default=3)
        else:
            s.add_argument("out")
        if name == "export":
            s.add_argument("--int8", action="store_true", help="also write the int8 converter")
            s.add_argument("--force", action="store_true", help="write the int8 converter even below the threshold")
            s.add_argument("--int8-threshold", type=float, default=int8_export.DEFAULT_THRESHOLD_DB)
            s.add_argument("--library", help="libkaltrane.so to measure the int8 converter with")
    speed = sub.add_parser("int8-speed")
    speed.add_argument("models")
    speed.add_argument("--library")
    a = p.parse_args()
    if a.cmd == "int8-speed":
        lib = int8_export.Library(int8_export.find_library(a.library))
        print(json.dumps({"runs": int8_export.speed(lib, os.path.abspath(a.models))}))
        return
    if bool(a.checkpoint) != bool(a.config):
        p.error("--checkpoint and --config go together")
    if a.checkpoint:
        model = load_checkpoint(a.checkpoint, a.config)
        print(f"checkpoint {a.checkpoint}: weight layout {model.provenance['weight_layout']}")
    else:
        model = random_network(a.seed)
        model.provenance = {"checkpoint": None, "seed": a.seed}
    if a.cmd == "export":
        info = export(model, a.out)
        print(f"wrote {SPEAKER_FILE}, {CONVERTER_FILE} and {MODELS_JSON} into {a.out} "
              f"({info['parameters']} parameters, opset {ONNX_OPSET})")
        if a.int8:
            write_int8(model, a.out, info, a.int8_threshold, a.force, a.library)
    elif a.cmd == "save-checkpoint":
        save_checkpoint(model, a.out)
    else:
        torch.set_num_threads(a.threads)
        folded = ov.fold_weight_norm(model).eval()
        target = torch.randn(1, 256, 1, generator=torch.Generator().manual_seed(7))
        runs = []
        with torch.inference_mode():
            eager_convert(folded, a.wav_in, a.wav_out, target)  # warm-up
            for _ in range(a.repeat):
                runs.append(eager_convert(folded, a.wav_in, a.wav_out, target))
        keys = runs[0].keys()
        print(json.dumps({"threads": a.threads, "torch": torch.__version__, "runs": len(runs),
                          "median": {k: statistics.median(r[k] for r in runs) for k in keys}}))


if __name__ == "__main__":
    main()
