#!/usr/bin/env python3
"""The kaltrane command-line tool, end to end: every subcommand run as a user runs it, on the
generated test models, with its output files and exit status checked.

    tool_test.py TOOL MODELS_ROOT [REFERENCE_MODELS]

MODELS_ROOT is the folder of the generated test models (it holds const/ and observe/):
const/ converts everything into samples of 0.5, observe/ writes the converter's inputs as its
output (so the embeddings that reached it can be read back from the WAV file).
REFERENCE_MODELS is the generated reference model set, which really converts.
"""
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest

import numpy as np

TOOL = ""
MODELS = ""
REFERENCE = ""

MODEL_RATE = 22050
STREAM_RATE = 16000
# The stream as the converter alone makes it: the tool's noise suppression and gate, on by
# default, turned off.
BARE = ["--no-denoise", "--no-gate"]


def write_wav(path, samples, rate, channels=1, fmt="pcm16"):
    """samples: float array in [-1, 1], shape (frames,) or (frames, channels)."""
    x = np.asarray(samples, dtype=np.float64).reshape(-1, channels)
    if fmt == "float32":
        tag, bits, body = 3, 32, x.astype("<f4").tobytes()
    elif fmt == "pcm24":
        v = np.clip(np.round(x * 8388608), -8388608, 8388607).astype("<i4").reshape(-1)
        tag, bits = 1, 24
        body = b"".join(struct.pack("<i", int(s))[:3] for s in v)
    else:  # pcm16, or pcm16 in a WAVE_FORMAT_EXTENSIBLE header
        tag, bits = (0xFFFE if fmt == "pcm16ext" else 1), 16
        body = np.clip(np.round(x * 32768), -32768, 32767).astype("<i2").tobytes()
    block = channels * bits // 8
    fmt_body = struct.pack("<HHIIHH", tag, channels, rate, rate * block, block, bits)
    if tag == 0xFFFE:
        # cbSize, valid bits, channel mask, then the PCM sub-format GUID
        fmt_body += struct.pack("<HHI", 22, bits, 0) + bytes.fromhex("0100000000001000800000aa00389b71")
    # An unknown chunk before "fmt ": readers must skip what they do not know.
    chunks = b"LIST" + struct.pack("<I", 4) + b"INFO"
    chunks += b"fmt " + struct.pack("<I", len(fmt_body)) + fmt_body
    chunks += b"data" + struct.pack("<I", len(body)) + body
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks)


def write_pcm16(path, ints, rate):
    with open(path, "wb") as f:
        body = np.asarray(ints, dtype="<i2").tobytes()
        f.write(b"RIFF" + struct.pack("<I", 36 + len(body)) + b"WAVEfmt " +
                struct.pack("<IHHIIHH", 16, 1, 1, rate, 2 * rate, 2, 16) + b"data" + struct.pack("<I", len(body)) + body)


def read_wav16(path):
    """(rate, channels, bits, int16 samples) of a file the tool wrote: a 44-byte header, then data."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:4] == b"RIFF" and data[8:16] == b"WAVEfmt ", path
    tag, channels, rate, _, _, bits = struct.unpack("<HHIIHH", data[20:36])
    assert tag == 1 and data[36:40] == b"data", path
    (size,) = struct.unpack("<I", data[40:44])
    assert size == len(data) - 44, "data size in the header does not match the file"
    return rate, channels, bits, np.frombuffer(data[44:], dtype="<i2")


def sine(freq, seconds, rate, amplitude=0.5):
    t = np.arange(int(seconds * rate)) / rate
    return amplitude * np.sin(2 * np.pi * freq * t)


def noise_ints(n, peak=8000, seed=1):
    return np.random.default_rng(seed).integers(-peak, peak, n).astype(np.int16)


def padded(ints, chunk):
    n = -(-len(ints) // chunk) * chunk
    return np.concatenate([ints, np.zeros(n - len(ints), dtype=np.int16)])


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kaltrane-tool-")
        self.const = os.path.join(MODELS, "const")
        self.observe = os.path.join(MODELS, "observe")
        self.speech = self.path("speech.wav")  # 1 s of a tone at the models' rate
        write_wav(self.speech, sine(220, 1.0, MODEL_RATE), MODEL_RATE)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def run_tool(self, *args, models=None, env=None, tool=None):
        cmd = [tool or TOOL]
        if models is not False:
            cmd += ["--models", models or self.const]
        run_env = dict(os.environ)
        run_env.pop("KALTRANE_MODELS", None)
        # Saved voices of the user running the tests stay out of them.
        run_env["XDG_DATA_HOME"] = self.path("data")
        run_env.update(env or {})
        p = subprocess.run(cmd + list(args), capture_output=True, text=True, env=run_env, timeout=120)
        # In a sanitizer build a report may come with the very status a failure test expects.
        for report in ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"]:
            self.assertNotIn(report, p.stderr, f"{args}")
        return p.returncode, p.stdout, p.stderr

    def ok(self, *args, **kw):
        rc, out, err = self.run_tool(*args, **kw)
        self.assertEqual(rc, 0, f"{args}: {err}")
        return out, err

    def ok_json(self, *args, **kw):
        out, err = self.ok("--json", *args, **kw)
        return [json.loads(line) for line in out.splitlines()], err

    def fails(self, *args, status=1, **kw):
        rc, out, err = self.run_tool(*args, **kw)
        self.assertEqual(rc, status, f"{args}: {out}{err}")
        return out, err


class Info(ToolCase):
    def test_readable_shows_the_reply_and_json_is_the_reply(self):
        (reply,), _ = self.ok_json("info")
        self.assertEqual(reply["voices"], ["female", "deep", "robot"])
        out, _ = self.ok("info")
        self.assertRegex(out, r"^kaltrane \d+\.\d+\.\d+ \(interface 1\.1\.0\)\n")
        self.assertIn("voices      " + ", ".join(reply["voices"]), out)
        self.assertIn(f"engine      {reply['engine']} {reply['version']}", out)
        self.assertIn("models      " + self.const, out)

    def test_origin_of_exported_models(self):
        # models.json as the exporter writes it, from a checkpoint and from a seed; a folder
        # without one shows no origin, and a broken one says so.
        folder = self.path("exported")
        shutil.copytree(self.const, folder)
        from_checkpoint = {"exporter": "bench/network/make_bench_network.py", "checkpoint": "/ckpt/checkpoint.pth",
                           "checkpoint_sha256": "ab" * 32, "config": "/ckpt/config.json", "config_sha256": "cd" * 32,
                           "weight_layout": "weight", "resblock": "2", "opset": 14, "parameters": 32746274}
        cases = [
            (from_checkpoint, ["exported    by bench/network/make_bench_network.py, ONNX opset 14, 32746274 parameters",
                               "checkpoint  /ckpt/checkpoint.pth (sha256 " + "ab" * 32 + ")",
                               "config      /ckpt/config.json", "weights     weight in the checkpoint, resblock 2"]),
            ({"exporter": "x.py", "checkpoint": None, "seed": 5, "opset": 14, "parameters": 7},
             ["exported    by x.py, ONNX opset 14, 7 parameters", "checkpoint  none: random weights from seed 5"]),
            ("{not json", ["exported    models.json is not a JSON object"]),
        ]
        for content, rows in cases:
            with self.subTest(rows=rows[0]):
                with open(os.path.join(folder, "models.json"), "w") as f:
                    f.write(content if isinstance(content, str) else json.dumps(content))
                out, _ = self.ok("info", models=folder)
                for r in rows:
                    self.assertIn("\n  " + r + "\n", out)
                (reply,), _ = self.ok_json("info", models=folder)
                self.assertNotIn("exporter", reply)
        out, _ = self.ok("info")
        self.assertNotIn("exported", out)

    def test_models_folder_from_environment_then_next_to_the_binary(self):
        out, _ = self.ok("info", models=False, env={"KALTRANE_MODELS": self.observe})
        self.assertIn("models      " + self.observe, out)
        # Without either, the tool looks in demo/models beside its own tools/ folder.
        os.makedirs(self.path("build/tools"))
        tool = self.path("build/tools/kaltrane")
        shutil.copy(TOOL, tool)
        default = os.path.join(self.dir, "build", "demo", "models")
        _, err = self.fails("info", models=False, tool=tool)
        self.assertIn("kaltrane: CreateSession: ", err)
        self.assertIn(default, err)
        shutil.copytree(self.const, default)
        out, _ = self.ok("info", models=False, tool=tool)
        self.assertIn("models      " + default, out)

    def test_help_and_version(self):
        for args, wanted in [
            (["--help"], ["info", "convert", "clone", "stream", "--models", "--json"]),
            (["convert", "--help"], ["IN.wav", "OUT.wav", "--voice", "--clone", "--output-dir", "--force", "--jobs",
                                     "--threads", "--out-rate", "--pitch"]),
            (["clone", "--help"], ["REF.wav"]),
            (["stream", "--help"], ["--voice", "--mode", "--latency-ms", "--realtime", "--chunked", "--pitch",
                                    "--no-denoise", "--gate-db", "--no-gate", "--input-gain", "--output-gain", "--bypass"]),
        ]:
            with self.subTest(args=args):
                out, _ = self.ok(*args, models=False)
                for w in wanted:
                    self.assertIn(w, out)
        out, _ = self.ok("--version", models=False)
        self.assertRegex(out, r"^kaltrane \d+\.\d+\.\d+$")


class Convert(ToolCase):
    def test_voices_summary_and_output_file(self):
        ref = self.path("ref.wav")
        write_wav(ref, sine(660, 0.5, 48000, 0.3), 48000)
        # (options, voice in the report)
        for options, voice in [
            ([], "default"),
            (["--voice", "deep"], "deep"),
            (["--voice", "ROBOT"], "ROBOT"),
            (["--clone", ref], "custom"),
            (["--clone", ref, "--voice", "female"], "female"),
        ]:
            with self.subTest(options=options):
                out_wav = self.path("out.wav")
                replies, _ = self.ok_json("convert", self.speech, out_wav, *options)
                report = replies[-1]
                self.assertEqual(len(replies), 2 if "--clone" in options else 1)
                self.assertEqual((report["status"], report["voice"]), ("ok", voice))
                self.assertEqual((report["in_path"], report["out_path"]), (self.speech, out_wav))
                rate, channels, bits, samples = read_wav16(out_wav)
                self.assertEqual((rate, channels, bits), (MODEL_RATE, 1, 16))
                self.assertAlmostEqual(report["duration_s"], len(samples) / MODEL_RATE, places=6)

                out, _ = self.ok("convert", self.speech, out_wav, *options)
                self.assertIn(f"converted {self.speech} -> {out_wav}", out)
                self.assertIn(f"duration    {len(samples) / MODEL_RATE:.2f} s", out)
                self.assertRegex(out, r"time +\d+\.\d+ m?s")
                self.assertRegex(out, r"real-time +\d+\.\d{3}")
                if "--clone" in options:
                    self.assertIn(f"custom voice learnt from {ref}", out)
                    self.assertIn("file rate   48000 Hz", out)

    def test_clone_reaches_the_converter(self):
        # The observe converter writes [7 values, g_src (256), g_tgt (256)] as its audio. Cloning
        # the input itself must give a target equal to the input's own measured speaker.
        def embeddings(*options):
            out_wav = self.path("observed.wav")
            self.ok("convert", self.speech, out_wav, *options, models=self.observe)
            samples = read_wav16(out_wav)[3]
            self.assertEqual(len(samples), 7 + 2 * 256)
            return samples[7:263], samples[263:]

        other = self.path("other.wav")
        write_wav(other, sine(1500, 0.5, MODEL_RATE, 0.05), MODEL_RATE)
        src, tgt_self = embeddings("--clone", self.speech)
        np.testing.assert_array_equal(tgt_self, src)
        _, tgt_other = embeddings("--clone", other)
        _, tgt_female = embeddings("--voice", "female")
        _, tgt_deep = embeddings("--voice", "deep")
        _, tgt_deep_after_clone = embeddings("--clone", other, "--voice", "deep")
        self.assertFalse(np.array_equal(tgt_other, tgt_self))
        self.assertFalse(np.array_equal(tgt_other, tgt_female))
        np.testing.assert_array_equal(tgt_deep_after_clone, tgt_deep)

    def test_clips_the_library_reads_strictly_clone_alike(self):
        # An extensible header around the same samples must give the same voice as the plain file.
        clip = np.stack([sine(500, 0.5, 48000, 0.3), sine(800, 0.5, 48000, 0.2)], axis=1)
        targets = {}
        for fmt in ["pcm16", "pcm16ext"]:
            ref = self.path(f"ref-{fmt}.wav")
            write_wav(ref, clip, 48000, channels=2, fmt=fmt)
            out_wav = self.path("observed.wav")
            replies, _ = self.ok_json("convert", self.speech, out_wav, "--clone", ref, models=self.observe)
            self.assertEqual((replies[0]["reference_rate"], replies[0]["reference_s"]), (48000, 0.5))
            targets[fmt] = read_wav16(out_wav)[3][263:]
        np.testing.assert_array_equal(targets["pcm16ext"], targets["pcm16"])

    def test_paths_are_printed_as_given(self):
        # The reply escapes quotes and backslashes; the readable summary shows the names again.
        src = self.path('in "quoted" \\ é.wav')
        shutil.copy(self.speech, src)
        dst = self.path("out ü.wav")
        out, _ = self.ok("convert", src, dst, "--voice", "deep")
        self.assertIn(f"converted {src} -> {dst}", out)

    def test_very_long_paths_give_a_readable_report(self):
        # Two paths of 2 030 bytes made the reply too long for its buffer; cut, it did not parse
        # and the tool printed "converted ? -> ?" with a duration of 0.00 s.
        folder = self.dir
        while len(folder) < 1900:
            folder = os.path.join(folder, "d" * 120)
            os.mkdir(folder)
        src = os.path.join(folder, "i" * (2029 - len(folder)))
        dst = os.path.join(folder, "o" * (2029 - len(folder)))
        shutil.copy(self.speech, src)
        out, _ = self.ok("convert", src, dst)
        first = out.splitlines()[0]
        self.assertTrue(first.startswith("converted " + src[:100]), first)
        self.assertIn("...", first)
        self.assertTrue(first.endswith(dst[-100:]), first)
        self.assertIn("duration    1.00 s", out)

    def test_voice_names_the_library_does_not_know(self):
        # Nothing is converted into a voice that was not asked for, however many inputs.
        other = self.path("other.wav")
        shutil.copy(self.speech, other)
        for args in [[self.speech, self.path("o.wav")], [self.speech, other, "-o", self.path("outs"), "--jobs", "2"]]:
            with self.subTest(inputs=len(args) - 1):
                stdout, err = self.fails("convert", *args, "--voice", "nobody")
                self.assertEqual(err.count('no voice named "nobody"'), 1, err)
                self.assertIn("voices: female, deep, robot", err)
                self.assertNotRegex(stdout, r"(?m)^converted ")
        self.assertFalse(os.path.exists(self.path("o.wav")))
        self.assertEqual(os.listdir(self.path("outs")), [])
        # A fresh process has no custom voice, and the library would quietly take its first one.
        _, err = self.fails("convert", self.speech, self.path("o2.wav"), "--voice", "custom")
        self.assertIn("--clone", err)
        self.assertFalse(os.path.exists(self.path("o2.wav")))

    def test_common_wav_variants_are_read(self):
        # Headers the strict reader refuses (extensible, 24-bit) go through the tool.
        for fmt, rate, channels in [("pcm16ext", 48000, 2), ("pcm24", 44100, 1), ("float32", 16000, 2)]:
            with self.subTest(fmt=fmt):
                src = self.path(f"in-{fmt}.wav")
                tone = sine(300, 0.5, rate, 0.4)
                write_wav(src, np.stack([tone] * channels, axis=1) if channels > 1 else tone, rate,
                          channels=channels, fmt=fmt)
                (report,), _ = self.ok_json("convert", src, self.path("o.wav"))
                self.assertEqual(report["status"], "ok")
                self.assertAlmostEqual(report["duration_s"], 0.5, delta=0.02)

    def test_output_rate_threads_and_pitch(self):
        for options, rate in [(["--out-rate", "16000"], 16000), (["--out-rate", "48000", "--threads", "1"], 48000),
                              (["--threads", "2", "--pitch", "-3"], MODEL_RATE)]:
            with self.subTest(options=options):
                out_wav = self.path("o.wav")
                out, _ = self.ok("convert", self.speech, out_wav, *options)
                got_rate, _, _, samples = read_wav16(out_wav)
                self.assertEqual(got_rate, rate)
                self.assertAlmostEqual(len(samples) / rate, 1.0, delta=0.02)
                self.assertIn(f"(mono, {rate} Hz)", out)


class Sampling(ToolCase):
    """--tau and --seed reach the converter: the noise converter writes [tau, T, the noise]."""

    def test_seeded_noise_reaches_the_converter(self):
        folder = self.path("noise")
        os.makedirs(folder)
        shutil.copy(os.path.join(MODELS, "converter_noise.onnx"), os.path.join(folder, "openvoice_converter.onnx"))
        shutil.copy(os.path.join(MODELS, "speaker_mean.onnx"), os.path.join(folder, "openvoice_speaker.onnx"))
        write_wav(self.speech, sine(200, 0.5, MODEL_RATE, 0.3), MODEL_RATE)

        def received(*options):
            out_wav = self.path("out.wav")
            self.ok("convert", self.speech, out_wav, *options, models=folder)
            samples = read_wav16(out_wav)[3].astype(np.float64) / 32767
            return round(samples[0], 3), samples[2:]

        tau, noise = received()
        self.assertEqual(tau, 0.3)
        self.assertFalse(noise.any())
        tau, seven = received("--seed", "7")
        self.assertEqual(tau, 0.3)
        self.assertGreater(np.std(seven), 0.5)
        self.assertTrue((received("--seed", "7")[1] == seven).all())
        self.assertFalse((received("--seed", "8")[1] == seven).all())
        tau, noise = received("--tau", "0.5")
        self.assertEqual(tau, 0.5)
        self.assertGreater(np.std(noise), 0.5)
        _, err = self.fails("convert", self.speech, self.path("o.wav"), "--tau", "2", models=folder, status=2)
        self.assertIn("--tau", err)

        # The stream's chunks get drawn noise too (the wave converter renders it as audio).
        shutil.copy(os.path.join(MODELS, "converter_noise_wave.onnx"), os.path.join(folder, "openvoice_converter.onnx"))

        def streamed(*options):
            out_wav = self.path("streamed.wav")
            self.ok("stream", self.speech, out_wav, *BARE, *options, models=folder)
            return read_wav16(out_wav)[3]

        plain, seven = streamed(), streamed("--seed", "7")
        self.assertEqual(len(plain), len(seven))
        self.assertFalse((plain == seven).all())
        self.assertTrue((streamed("--seed", "7") == seven).all())


class SavedVoices(ToolCase):
    """clone --save keeps the custom voice as a file in the voice folder, which every subcommand
    registers: the saved name then selects the same embedding as the clone did."""

    def setUp(self):
        super().setUp()
        self.ref = self.path("ref.wav")
        write_wav(self.ref, sine(1500, 0.5, MODEL_RATE, 0.05), MODEL_RATE)
        self.voices = self.path("voices")

    def test_saved_name_selects_the_clone_in_convert_and_stream(self):
        # The reference models really convert, so every embedding sounds different, streamed too.
        if not REFERENCE:
            self.skipTest("no reference models given")
        replies, _ = self.ok_json("--voices", self.voices, "clone", self.ref, "--save", "me", models=REFERENCE)
        self.assertEqual(replies[-1], {"status": "ok", "voice": "me", "path": os.path.join(self.voices, "me.bin")})
        self.assertEqual(os.path.getsize(os.path.join(self.voices, "me.bin")), 1024)
        for command in ["convert", "stream"]:
            with self.subTest(command=command):
                def output(*options):
                    out_wav = self.path(command + ".wav")
                    stages = BARE if command == "stream" else []
                    self.ok("--voices", self.voices, command, self.speech, out_wav, *stages, *options, models=REFERENCE)
                    return read_wav16(out_wav)[3]
                saved, cloned, female = output("--voice", "ME"), output("--clone", self.ref), output("--voice", "female")
                np.testing.assert_array_equal(saved, cloned)
                self.assertFalse(np.array_equal(saved, female))

    def test_voices_lists_origins_and_the_default_folder(self):
        folder = self.path("models")
        shutil.copytree(self.observe, folder)
        with open(os.path.join(folder, "deep.bin"), "wb") as f:
            f.write(struct.pack("<256f", *([0.25] * 256)))
        # Without --voices: $XDG_DATA_HOME/kaltrane/voices, else ~/.local/share/kaltrane/voices.
        cases = [({"XDG_DATA_HOME": self.path("xdg")}, self.path("xdg/kaltrane/voices")),
                 ({"XDG_DATA_HOME": "", "HOME": self.path("home")}, self.path("home/.local/share/kaltrane/voices")),
                 ({"XDG_DATA_HOME": "relative", "HOME": self.path("home2")}, self.path("home2/.local/share/kaltrane/voices"))]
        for env, where in cases:
            with self.subTest(env=env):
                self.ok("clone", self.ref, "--save", "zoe", models=folder, env=env)
                self.ok("clone", self.ref, "--save", "al", models=folder, env=env)
                self.assertEqual(sorted(os.listdir(where)), ["al.bin", "zoe.bin"])
                (listing,), _ = self.ok_json("voices", models=folder, env=env)
                self.assertEqual(listing, {"voices": ["deep", "al", "zoe"], "origins": ["models", "user", "user"]})
                out, _ = self.ok("voices", models=folder, env=env)
                self.assertIn("  deep        built-in: voice file in the models folder\n", out)
                self.assertIn("  zoe         saved: " + where + "/zoe.bin\n", out)
                out, _ = self.ok("info", models=folder, env=env)
                self.assertIn("\n  saved       " + where + " (clone --save NAME", out)
        (listing,), _ = self.ok_json("voices")
        self.assertEqual(listing["origins"], ["synthetic"] * 3)

    def test_unsafe_names_are_refused_and_bad_files_warned(self):
        for name, problem in [("../up", "it contains a path separator"), ("..", "it starts with '.'"),
                              ("robot", "it is the name of a voice of the library's own"),
                              ("Custom", "it is the name of a voice of the library's own"),
                              ("x" * 64, "it is longer than 63 bytes")]:
            with self.subTest(name=name):
                _, err = self.fails("--voices", self.voices, "clone", self.ref, "--save", name, models=self.observe)
                self.assertIn(f'kaltrane: Invalid voice name "{name}": {problem}\n', err)
        self.assertEqual(os.listdir(self.voices) if os.path.isdir(self.voices) else [], [])
        with open(os.path.join(self.voices, "broken.bin"), "wb") as f:
            f.write(b"\0" * 1000)
        out, err = self.ok("--voices", self.voices, "convert", self.speech, self.path("o.wav"))
        self.assertIn("kaltrane: warning: saved voice skipped: broken.bin: shorter than 1024 bytes\n", err)


class ConvertMany(ToolCase):
    """Several inputs into a folder, by worker processes. The observe models write the input's
    measured speaker into the output, so every output shows which input it came from."""

    def setUp(self):
        super().setUp()
        self.inputs = []
        for k, (hz, rate) in enumerate([(150, 22050), (300, 16000), (450, 48000), (600, 22050), (900, 44100)]):
            src = self.path(f"in{k}.wav")
            write_wav(src, sine(hz, 0.3 + 0.1 * k, rate, 0.4), rate)
            self.inputs.append(src)
        self.out_dir = self.path("out")

    def outputs(self):
        return [os.path.join(self.out_dir, f"in{k}.wav") for k in range(len(self.inputs))]

    def test_every_input_reaches_its_own_output_whatever_the_jobs(self):
        alone = []
        for k, src in enumerate(self.inputs):
            single = self.path(f"single{k}.wav")
            self.ok("convert", src, single, "--voice", "deep", models=self.observe)
            alone.append(read_wav16(single)[3])
        for jobs in ["1", "3", "8"]:
            with self.subTest(jobs=jobs):
                shutil.rmtree(self.out_dir, ignore_errors=True)
                replies, _ = self.ok_json("convert", *self.inputs, "-o", self.out_dir, "--jobs", jobs,
                                          "--voice", "deep", models=self.observe)
                self.assertEqual(sorted((r["status"], r["in_path"], r["out_path"]) for r in replies),
                                 [("ok", i, o) for i, o in zip(self.inputs, self.outputs())])
                for want, out_wav in zip(alone, self.outputs()):
                    np.testing.assert_array_equal(read_wav16(out_wav)[3], want)

    def test_outputs_that_exist_are_skipped_unless_forced(self):
        os.makedirs(self.out_dir)
        existing = self.outputs()[1]
        with open(existing, "wb") as f:
            f.write(b"keep me")
        replies, _ = self.ok_json("convert", *self.inputs, "-o", self.out_dir, "--jobs", "2")
        status = {r["in_path"]: r["status"] for r in replies}
        self.assertEqual(status, {src: "skipped" if k == 1 else "ok" for k, src in enumerate(self.inputs)})
        with open(existing, "rb") as f:
            self.assertEqual(f.read(), b"keep me")
        out, _ = self.ok("convert", *self.inputs, "-o", self.out_dir)
        self.assertEqual(out.count("skipped "), len(self.inputs))
        self.assertIn(f"0 converted, {len(self.inputs)} skipped, 0 failed", out)
        replies, _ = self.ok_json("convert", *self.inputs, "-o", self.out_dir, "--force")
        self.assertEqual([r["status"] for r in replies], ["ok"] * len(self.inputs))
        self.assertEqual(read_wav16(existing)[0], MODEL_RATE)

    def test_a_failing_input_does_not_stop_the_others(self):
        broken = self.path("broken.wav")
        with open(broken, "w") as f:
            f.write("this is not audio\n")
        missing = self.path("missing.wav")
        inputs = [self.inputs[0], broken, self.inputs[1], missing]
        for jobs in ["1", "2"]:
            with self.subTest(jobs=jobs):
                shutil.rmtree(self.out_dir, ignore_errors=True)
                rc, out, err = self.run_tool("--json", "convert", *inputs, "-o", self.out_dir, "--jobs", jobs)
                self.assertEqual(rc, 1, err)
                replies = {r["in_path"]: r for r in map(json.loads, out.splitlines())}
                self.assertEqual({k: r["status"] for k, r in replies.items()},
                                 {inputs[0]: "ok", broken: "error", inputs[2]: "ok", missing: "error"})
                self.assertTrue(replies[broken]["error"].startswith("WAV read failed: "), replies[broken])
                self.assertIn("sox IN OUT.wav", replies[broken]["error"])
                self.assertIn(f"kaltrane: {broken}: WAV read failed: ", err)
                self.assertEqual(sorted(os.listdir(self.out_dir)), ["in0.wav", "in1.wav"])
        out, _ = self.fails("convert", *inputs, "-o", self.out_dir, "--force")
        self.assertIn("2 converted, 0 skipped, 2 failed", out)

    def test_a_failing_output_is_named_as_the_output(self):
        # A folder where an output goes: its conversion cannot write it. The message names the
        # output and no input is put in front of it, in this process and through a worker's pipe.
        os.makedirs(self.outputs()[1])
        for jobs in ["1", "2"]:
            with self.subTest(jobs=jobs):
                rc, out, err = self.run_tool("--json", "convert", *self.inputs[:3], "-o", self.out_dir, "--force",
                                             "--jobs", jobs)
                self.assertEqual(rc, 1, err)
                replies = {r["in_path"]: r for r in map(json.loads, out.splitlines())}
                self.assertEqual([replies[i]["status"] for i in self.inputs[:3]], ["ok", "error", "ok"])
                failed = replies[self.inputs[1]]["error"]
                self.assertTrue(failed.startswith("WAV write failed: "), failed)
                self.assertIn(self.outputs()[1], failed)
                self.assertIn(f"kaltrane: {failed}\n", err)

    def test_a_killed_worker_leaves_no_temporary_and_its_file_fails(self):
        # Ten minutes each with the const models: the outputs' temporaries live for most of a
        # second, long enough to catch one and kill the worker that writes it.
        inputs = []
        for k in range(2):
            src = self.path(f"long{k}.wav")
            write_wav(src, sine(200 + 100 * k, 600.0, MODEL_RATE, 0.3), MODEL_RATE)
            inputs.append(src)
        os.makedirs(self.out_dir)
        tool = subprocess.Popen([TOOL, "--models", self.const, "--json", "convert", *inputs, "-o", self.out_dir,
                                 "--jobs", "2"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        victim = None
        deadline = time.monotonic() + 60
        while victim is None and time.monotonic() < deadline and tool.poll() is None:
            for name in os.listdir(self.out_dir):
                m = re.fullmatch(r"\.(long\d)\.wav\.(\d+)-\d+\.tmp", name)
                if m:
                    victim = m.group(1)
                    os.kill(int(m.group(2)), signal.SIGKILL)
                    break
            time.sleep(0.002)
        out, err = tool.communicate(timeout=120)
        self.assertIsNotNone(victim, "no temporary file seen")
        self.assertEqual(tool.returncode, 1, err)
        self.assertEqual([n for n in os.listdir(self.out_dir) if n.endswith(".tmp")], [])
        replies = {os.path.basename(r["in_path"]): r for r in map(json.loads, out.splitlines())}
        self.assertEqual(replies[victim + ".wav"]["status"], "error")
        self.assertIn("worker process ended", replies[victim + ".wav"]["error"])
        self.assertIn(f"{self.path(victim + '.wav')}: the worker process ended", err)
        self.assertFalse(os.path.exists(os.path.join(self.out_dir, victim + ".wav")))

    def test_clone_once_per_run_and_readable_lines(self):
        ref = self.path("ref.wav")
        write_wav(ref, sine(700, 0.5, 48000, 0.3), 48000)
        replies, _ = self.ok_json("convert", *self.inputs, "-o", self.out_dir, "--clone", ref, "--jobs", "3")
        self.assertEqual(replies[0]["cloned"], True)
        self.assertEqual([r["voice"] for r in replies[1:]], ["custom"] * len(self.inputs))
        out, _ = self.ok("convert", *self.inputs[:2], "-o", self.out_dir, "--force")
        for src, dst in zip(self.inputs[:2], self.outputs()):
            self.assertRegex(out, re.escape(f"converted {src} -> {dst} (") + r"\d+\.\d\d s in [\d.]+ m?s, real-time")
        self.assertTrue(out.endswith("2 converted, 0 skipped, 0 failed\n"), out)

    def test_usage_errors_come_before_any_conversion(self):
        twin = self.path("sub")
        os.makedirs(twin)
        shutil.copy(self.inputs[0], os.path.join(twin, "in0.wav"))
        for args, message in [
            (self.inputs[:3], "several inputs with -o DIR"),
            ([self.inputs[0], os.path.join(twin, "in0.wav"), "-o", self.out_dir], "would both be written to"),
            ([self.inputs[0], "-o", self.dir, "--force"], "would overwrite its input"),
            ([self.inputs[0], "-o", self.out_dir, "--jobs", "0"], "--jobs"),
            ([self.inputs[0], "-o", self.out_dir, "--threads", "many"], "--threads"),
            ([self.inputs[0], "-o", self.out_dir, "--threads", "65"], "--threads"),
            ([self.inputs[0], "-o", self.out_dir, "--out-rate", "7999"], "--out-rate"),
            ([self.inputs[0], "-o", self.out_dir, "--pitch", "12.5"], "--pitch"),
        ]:
            with self.subTest(message=message):
                stdout, err = self.fails("convert", *args, status=2)
                self.assertIn(message, err)
                self.assertEqual(stdout, "")
        self.assertFalse(os.path.exists(os.path.join(self.out_dir, "in0.wav")))


class Clone(ToolCase):
    def test_report(self):
        ref = self.path("ref48.wav")
        write_wav(ref, np.stack([sine(300, 1.5, 48000), sine(500, 1.5, 48000)], axis=1), 48000, channels=2)
        (report,), _ = self.ok_json("clone", ref)
        self.assertEqual((report["status"], report["voice"], report["cloned"]), ("ok", "custom", True))
        self.assertEqual(report["reference_rate"], 48000)
        self.assertAlmostEqual(report["reference_s"], 1.5, places=3)
        out, _ = self.ok("clone", ref)
        self.assertIn(f"custom voice learnt from {ref}", out)
        self.assertIn("reference   1.50 s used", out)
        self.assertIn("file rate   48000 Hz", out)


class CodedFiles(ToolCase):
    """FLAC, Ogg and MP3 files, as sox and ffmpeg write them, reach every subcommand that reads."""

    def test_convert_clone_and_stream_read_them(self):
        coded = {"flac": ["sox", self.speech, self.path("in.flac")],
                 "ogg": ["sox", self.speech, self.path("in.ogg")],
                 "mp3": ["ffmpeg", "-loglevel", "error", "-i", self.speech, self.path("in.mp3")]}
        for kind, command in coded.items():
            with self.subTest(kind):
                subprocess.run(command, check=True, capture_output=True)
                src = command[-1]
                (report,), _ = self.ok_json("convert", src, self.path(kind + ".wav"))
                self.assertAlmostEqual(report["duration_s"], 1.0, delta=0.06)  # MP3 adds its padding
                (clone,), _ = self.ok_json("clone", src)
                self.assertEqual(clone["reference_rate"], MODEL_RATE)
                out, _ = self.ok("stream", src, self.path(kind + "-stream.wav"), "--mode", "dsp", "--voice", "robot")
                self.assertIn(f"{MODEL_RATE} Hz mono", out)
                self.assertGreater(len(read_wav16(self.path(kind + "-stream.wav"))[3]), 15000)


class Stream(ToolCase):
    def stream(self, src, *options, models=None):
        out_wav = self.path("streamed.wav")
        replies, err = self.ok_json("stream", src, out_wav, *options, models=models)
        self.assertEqual(len(replies), 2 if "--clone" in options else 1)  # the cloning report first
        stats = replies[-1]
        rate, channels, bits, samples = read_wav16(out_wav)
        self.assertEqual((rate, channels, bits), (STREAM_RATE, 1, 16))
        # Everything the stream produced reached the file, and nothing was dropped on the way in.
        self.assertEqual(len(samples), stats["total_out_frames"])
        self.assertEqual(stats["dropped_frames"], 0)
        return samples, stats, err

    def test_dsp_passthrough_is_the_input_padded_to_whole_chunks(self):
        # In DSP mode a name with no effect copies each chunk, so the output must be the input
        # itself: no sample lost, reordered or duplicated, and (chunked) only silence added at
        # the end, or (seamless, the default) nothing at all.
        src = self.path("in16k.wav")
        ints = noise_ints(5000)
        write_pcm16(src, ints, STREAM_RATE)
        for options, chunk in [
            ([], 320),
            (["--latency-ms", "25"], 400),
            (["--realtime"], 320),
            (["--latency-ms", "100", "--realtime"], 1600),
            (["--clone", src], 320),  # "custom" has no effect either
        ]:
            with self.subTest(options=options):
                voice = [] if "--clone" in options else ["--voice", "none"]
                samples, stats, _ = self.stream(src, "--mode", "dsp", "--chunked", *voice, *BARE, *options)
                np.testing.assert_array_equal(samples, padded(ints, chunk))
                self.assertEqual(stats["total_in_frames"], len(padded(ints, chunk)))
                samples, stats, _ = self.stream(src, "--mode", "dsp", *voice, *BARE, *options)
                np.testing.assert_array_equal(samples, ints)
                self.assertEqual(stats["total_in_frames"], len(ints))

    def test_dsp_effect_changes_the_audio_but_not_its_length(self):
        src = self.path("in16k.wav")
        ints = noise_ints(4000)
        write_pcm16(src, ints, STREAM_RATE)
        samples, _, _ = self.stream(src, "--mode", "dsp", "--voice", "deep", "--chunked", *BARE)
        self.assertEqual(len(samples), len(padded(ints, 320)))
        self.assertFalse(np.array_equal(samples[:4000], ints))

    def test_input_formats_and_rates(self):
        # A 440 Hz tone in several encodings; DSP pass-through shows what the tool fed.
        tone16 = sine(440, 0.5, STREAM_RATE, 0.4)
        want16 = np.round(tone16 * 32768)
        for fmt in ["pcm16", "pcm16ext", "pcm24", "float32"]:
            with self.subTest(fmt=fmt):
                src = self.path(f"tone-{fmt}.wav")
                write_wav(src, tone16, STREAM_RATE, fmt=fmt)
                samples, _, _ = self.stream(src, "--mode", "dsp", "--voice", "none", *BARE)
                self.assertLessEqual(np.max(np.abs(samples[: len(want16)] - want16)), 1)
        # Other rates and stereo are brought to 16 kHz mono: the channels' mean, band-limited.
        for rate, channels in [(22050, 2), (48000, 1), (8000, 1)]:
            with self.subTest(rate=rate, channels=channels):
                src = self.path(f"tone-{rate}-{channels}.wav")
                left = sine(440, 1.0, rate, 0.6)
                write_wav(src, np.stack([left, left / 3], axis=1) if channels == 2 else left * 2 / 3, rate,
                          channels=channels)
                samples, stats, _ = self.stream(src, "--mode", "dsp", "--voice", "none", *BARE)
                n = len(left) * STREAM_RATE // rate
                self.assertEqual(stats["total_in_frames"], n)
                # The middle (away from the edges the resampler sees zeros beyond) fitted with a
                # 440 Hz sinusoid: the mean's amplitude, and nothing else (no aliases or images).
                middle = samples[n // 4: 3 * n // 4].astype(np.float64) / 32768
                t = np.arange(len(middle)) / STREAM_RATE
                basis = np.stack([np.sin(2 * np.pi * 440 * t), np.cos(2 * np.pi * 440 * t)], axis=1)
                coef = np.linalg.lstsq(basis, middle, rcond=None)[0]
                self.assertAlmostEqual(np.hypot(*coef), 0.4, delta=0.004)
                residual = middle - basis @ coef
                self.assertLess(np.sqrt(np.mean(residual ** 2)), 0.001)

    def test_neural_chunks(self):
        # The const converter turns every chunk into samples of 0.5 at the models' rate.
        src = self.path("in16k.wav")
        ints = noise_ints(5000)
        write_pcm16(src, ints, STREAM_RATE)
        for options, chunk in [([], 3200), (["--latency-ms", "100"], 1600), (["--realtime"], 3200)]:
            with self.subTest(options=options):
                samples, stats, err = self.stream(src, "--voice", "deep", "--chunked", *BARE, *options)
                self.assertEqual(stats["total_in_frames"], len(padded(ints, chunk)))
                self.assertGreater(len(samples), 0.9 * stats["total_in_frames"])
                self.assertAlmostEqual(np.median(samples), 0.5 * 32767, delta=2)
                self.assertEqual(err, "")
                # Seamless (the default): exactly the input's length, every sample after the
                # resampler's first transient the converter's constant, so no join shows.
                samples, stats, err = self.stream(src, "--voice", "deep", *BARE, *options)
                self.assertEqual((len(samples), stats["total_in_frames"]), (len(ints), len(ints)))
                np.testing.assert_array_equal(samples[640:], np.full(len(ints) - 640, 16383))
                self.assertEqual(err, "")

    def test_neural_chunks_too_short_for_the_networks_pass_through(self):
        src = self.path("in16k.wav")
        ints = noise_ints(3000)
        write_pcm16(src, ints, STREAM_RATE)
        samples, _, err = self.stream(src, "--latency-ms", "30", "--chunked", *BARE)
        np.testing.assert_array_equal(samples, padded(ints, 480))
        self.assertIn("too short for the networks", err)
        self.assertIn("chunks passed through unconverted: 7, gave no output: 0", err)
        self.assertIn("(latest: Invalid inference parameters)", err)
        # The readable report has the counts in a row of their own.
        out, _ = self.ok("stream", src, self.path("o.wav"), "--latency-ms", "30", "--chunked", *BARE)
        self.assertIn("faults      7 passed through, 0 empty, 0 cut to 2 x chunk; 0 output samples lost", out)

    def test_chunks_that_give_no_output_do_not_hold_the_feed_up(self):
        # The empty converter answers every chunk with nothing: the stream counts the chunks and
        # the tool, which learns that every chunk is done from the flushing stop, finishes at
        # once instead of waiting for output per chunk.
        folder = self.path("empty")
        os.makedirs(folder)
        shutil.copy(os.path.join(MODELS, "converter_empty.onnx"), os.path.join(folder, "openvoice_converter.onnx"))
        shutil.copy(os.path.join(MODELS, "speaker_mean.onnx"), os.path.join(folder, "openvoice_speaker.onnx"))
        src = self.path("in16k.wav")
        write_pcm16(src, noise_ints(5 * 3200), STREAM_RATE)
        started = time.monotonic()
        samples, stats, err = self.stream(src, "--chunked", models=folder)
        self.assertLess(time.monotonic() - started, 20.0)  # one 30 s wait per chunk took 150 s
        self.assertEqual(len(samples), 0)
        self.assertEqual((stats["empty_chunks"], stats["total_in_frames"]), (5, 5 * 3200))
        self.assertIn("gave no output: 5", err)
        self.assertIn("Converter returned no audio for a stream chunk", err)

    def test_readable_statistics(self):
        src = self.path("in16k.wav")
        write_pcm16(src, noise_ints(5000), STREAM_RATE)
        out_wav = self.path("o.wav")
        out, _ = self.ok("stream", src, out_wav, "--voice", "robot", "--mode", "dsp", "--chunked")
        self.assertIn(f"streamed {src} -> {out_wav}", out)
        self.assertIn("voice       robot, DSP mode, 20 ms chunks, chunked", out)
        self.assertIn("input       0.31 s (16000 Hz mono, 16-bit)", out)
        self.assertIn("fed         0.32 s", out)
        self.assertIn("output      0.32 s (5120 samples", out)
        self.assertIn("dropped     0 samples", out)
        self.assertRegex(out, r"(?m)latency +\d+\.\d+ ms per chunk on average$")
        self.assertRegex(out, r"chunks +\d+\.\d+ ms median, \d+\.\d+ ms p95, .* per chunk of 20 ms; keeps up: yes")
        out, _ = self.ok("stream", src, out_wav, "--voice", "deep")
        self.assertIn("voice       deep, neural mode, 200 ms chunks, seamless", out)
        self.assertIn("output      0.31 s (5000 samples", out)
        self.assertRegex(out, r"delay +\d+ samples \(\d+\.\d ms\) at the start, then one sample out per sample in")

    def test_int8_converter_for_stream_and_info(self):
        # The int8 test converter renders 0.35 where the fp32 one renders 0.5.
        models = self.path("models")
        os.makedirs(models)
        for name, target in [("openvoice_converter.onnx", "converter_const.onnx"),
                             ("openvoice_speaker.onnx", "speaker_mean.onnx")]:
            os.symlink(os.path.join(MODELS, target), os.path.join(models, name))
        src, out_wav = self.path("in16k.wav"), self.path("o.wav")
        write_pcm16(src, noise_ints(8000), STREAM_RATE)
        _, err = self.fails("stream", "--int8", src, out_wav, models=models)
        self.assertIn('precision "int8": no int8 converter in the models folder', err)
        self.assertFalse(os.path.exists(out_wav))
        os.symlink(os.path.join(MODELS, "converter_int8.onnx"), os.path.join(models, "openvoice_converter.int8.onnx"))
        for flags, level in [([], 0.5), (["--int8"], 0.35)]:
            with self.subTest(flags=flags):
                self.ok("stream", *flags, *BARE, src, out_wav, models=models)
                pcm = read_wav16(out_wav)[3]
                self.assertAlmostEqual(float(np.median(pcm[2000:])) / 32767, level, delta=0.01)
        out, _ = self.ok("info", "--int8", models=models)
        self.assertIn("converter   openvoice_converter.int8.onnx (int8", out)


class ReferenceModels(ToolCase):
    def setUp(self):
        if not REFERENCE:
            self.skipTest("no reference models given")
        super().setUp()

    def run_on_terminal(self, *args, interrupt_when=None):
        """Runs the tool with stderr on a pseudo-terminal; (status, what the terminal showed).
        interrupt_when: a text whose appearance on the terminal makes this send Ctrl-C's
        SIGINT."""
        leader, follower = pty.openpty()
        p = subprocess.Popen([TOOL, "--models", REFERENCE, *args], stdout=subprocess.DEVNULL, stderr=follower)
        os.close(follower)
        shown, sent = b"", False
        while True:
            ready, _, _ = select.select([leader], [], [], 60)
            if not ready:
                p.kill()
                self.fail(f"no output for 60 s: {shown!r}")
            try:
                data = os.read(leader, 4096)
            except OSError:  # the terminal closes with the last writer
                data = b""
            if not data:
                break
            shown += data
            if interrupt_when and not sent and interrupt_when.encode() in shown:
                p.send_signal(signal.SIGINT)
                sent = True
        os.close(leader)
        return p.wait(timeout=60), shown.decode(errors="replace")

    def test_progress_bar_on_a_terminal_and_ctrl_c(self):
        # 20 s on one runtime thread takes well over a second; the bar appears after one.
        long = self.path("long.wav")
        write_wav(long, sine(180, 20.0, MODEL_RATE, 0.3), MODEL_RATE)
        out_wav = self.path("long-out.wav")
        status, shown = self.run_on_terminal("convert", long, out_wav, "--threads", "1", interrupt_when="0:01")
        self.assertRegex(shown, r"\r\[[# ]{30}\] +\d+%  0:01  long\.wav")
        self.assertEqual(status, 1, shown)
        self.assertIn("kaltrane: interrupted", shown)
        self.assertNotIn("Cancelled", shown, "a conversion the user stopped is no failure")
        self.assertFalse(os.path.exists(out_wav), "a cancelled conversion leaves no output")
        # A short conversion shows none; on a machine so loaded that it took over a second,
        # the bar is right to appear and only the status is checked.
        started = time.monotonic()
        status, shown = self.run_on_terminal("convert", self.speech, out_wav)
        self.assertEqual(status, 0, shown)
        if time.monotonic() - started < 0.9:
            self.assertEqual(shown, "")

    def test_ctrl_c_during_several_files_fails_none(self):
        # Stopped conversions count as not converted, whether they ran here or in workers.
        inputs = []
        for k in range(2):
            inputs.append(self.path(f"long{k}.wav"))
            write_wav(inputs[-1], sine(180 + 60 * k, 20.0, MODEL_RATE, 0.3), MODEL_RATE)
        out_dir = self.path("out")
        for jobs in ["1", "2"]:
            with self.subTest(jobs=jobs):
                status, shown = self.run_on_terminal("convert", *inputs, "-o", out_dir, "--threads", "1",
                                                     "--jobs", jobs, interrupt_when="0:01")
                self.assertEqual(status, 1, shown)
                self.assertIn("kaltrane: interrupted", shown)
                self.assertNotIn("Cancelled", shown)
                self.assertEqual(os.listdir(out_dir), [])

    def test_every_voice_and_a_clone_sound_different(self):
        # A voiced sound: 150 Hz with its harmonics up to 5 kHz, falling by 6 dB per octave.
        t = np.arange(MODEL_RATE) / MODEL_RATE
        voiced = sum(np.sin(2 * np.pi * 150 * k * t) / k for k in range(1, 34)) * 0.2
        write_wav(self.speech, voiced, MODEL_RATE)
        ref = self.path("ref.wav")
        write_wav(ref, np.random.default_rng(2).normal(0, 0.05, MODEL_RATE // 2), MODEL_RATE)

        def spectrum(options):
            out_wav = self.path("out.wav")
            self.ok("convert", self.speech, out_wav, *options, models=REFERENCE)
            samples = read_wav16(out_wav)[3].astype(np.float64)
            self.assertGreater(np.sqrt(np.mean(samples ** 2)), 100, f"{options}: silent")
            s = np.abs(np.fft.rfft(samples[:16384]))
            return np.log(np.convolve(s, np.ones(64) / 64, mode="same") + 1e-3)

        spectra = {name: spectrum(opts) for name, opts in [
            ("female", ["--voice", "female"]), ("deep", ["--voice", "deep"]),
            ("robot", ["--voice", "robot"]), ("clone", ["--clone", ref])]}
        names = sorted(spectra)
        for i, a in enumerate(names):
            for b in names[i + 1:]:
                with self.subTest(pair=(a, b)):
                    # Mean difference of the smoothed log spectra, in nepers: clearly apart.
                    self.assertGreater(np.mean(np.abs(spectra[a] - spectra[b])), 0.1)

    def test_neural_stream(self):
        write_wav(self.speech, sine(200, 1.0, MODEL_RATE, 0.3), MODEL_RATE)
        out_wav = self.path("streamed.wav")
        (stats,), _ = self.ok_json("stream", self.speech, out_wav, "--voice", "deep", *BARE, models=REFERENCE)
        samples = read_wav16(out_wav)[3]
        self.assertEqual(len(samples), stats["total_out_frames"])
        self.assertEqual(stats["total_in_frames"], 16000)
        self.assertGreater(np.sqrt(np.mean(samples.astype(np.float64) ** 2)), 100)


class Failures(ToolCase):
    def test_library_failures_give_its_message(self):
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("this is not audio\n")
        tiny = self.path("tiny.wav")
        write_wav(tiny, sine(440, 500 / MODEL_RATE, MODEL_RATE), MODEL_RATE)
        missing = self.path("missing.wav")
        nowhere = self.path("no/such/dir/out.wav")
        out = self.path("out.wav")
        # (arguments, the file the message must name, the library's message)
        for args, named, message in [
            (["convert", missing, out], missing, "WAV read failed: "),
            (["convert", text, out], text, "WAV read failed: "),
            (["convert", self.speech, nowhere], nowhere, "WAV write failed: "),
            (["convert", self.speech, out, "--clone", text], text, "Failed to read reference clip: "),
            (["clone", missing], missing, "Failed to read reference clip: "),
            (["clone", text], text, "Failed to read reference clip: "),
            (["clone", tiny], tiny, "Reference clip too short for embedding (need at least 47 ms)"),
            (["stream", self.speech, out, "--voice", "custom"], None,
             "Custom voice selected but no reference audio loaded (kaltrane_load_voice)"),
            (["stream", self.speech, out, "--clone", tiny], tiny,
             "Reference clip too short for embedding (need at least 47 ms)"),
        ]:
            with self.subTest(args=args[0:1] + [os.path.basename(a) for a in args[1:]]):
                stdout, err = self.fails(*args)
                self.assertTrue(err.startswith("kaltrane: "), err)
                self.assertIn(message, err)
                if named:
                    self.assertIn(named, err)
                # The file put in front of a message is the one it is about.
                for other in {a for a in args[1:] if os.path.isabs(a)} - {named}:
                    self.assertNotIn(other + ": ", err)
                self.assertEqual(stdout, "")
                self.assertFalse(os.path.exists(out), "no output after a failure")

    def test_stream_input_and_output_files(self):
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("this is not audio\n")
        adpcm = self.path("adpcm.wav")
        with open(adpcm, "wb") as f:
            f.write(b"RIFF" + struct.pack("<I", 40) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 2, 1, 8000, 4000, 256, 4) +
                    b"data" + struct.pack("<I", 4) + b"\0\0\0\0")
        out = self.path("out.wav")
        for args, message in [
            (["stream", self.path("missing.wav"), out], "Failed to open input file: " + self.path("missing.wav")),
            (["stream", text, out], "text.wav: Not a valid RIFF/WAVE file"),
            (["stream", adpcm, out], "adpcm.wav: Unsupported WAV audio format: 2 (only PCM, IEEE float, A-law or mu-law supported)"),
            (["stream", self.speech, self.path("no/such/dir/out.wav")], "cannot create "),
        ]:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                _, err = self.fails(*args)
                self.assertTrue(err.startswith("kaltrane: "), err)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(out))

    def test_bad_models_folder(self):
        broken = self.path("broken")
        os.makedirs(broken)
        for name in ["openvoice_converter.onnx", "openvoice_speaker.onnx"]:
            with open(os.path.join(broken, name), "w") as f:
                f.write("not a model")
        for folder in [broken, self.path("nothing-here")]:
            for args in [["info"], ["convert", self.speech, self.path("o.wav")], ["clone", self.speech],
                         ["stream", self.speech, self.path("o.wav")]]:
                with self.subTest(folder=os.path.basename(folder), command=args[0]):
                    stdout, err = self.fails(*args, models=folder)
                    self.assertTrue(err.startswith("kaltrane: CreateSession: "), err)
                    self.assertIn("models folder: " + folder, err)
                    self.assertEqual(stdout, "")

    def test_hostile_inputs_are_refused_at_once(self):
        # A FIFO blocked the open for ever, /dev/zero ended in bad_alloc, and 100 KB at 2 Hz
        # became gigabytes at 16 or 22.05 kHz.
        fifo = self.path("pipe.wav")
        os.mkfifo(fifo)
        zero = self.path("zero.wav")
        os.symlink("/dev/zero", zero)
        slow = self.path("slow.wav")
        write_pcm16(slow, noise_ints(50000), 2)
        out = self.path("out.wav")
        for args, message in [
            (["convert", fifo, out], "WAV read failed: Not a regular file: " + fifo),
            (["clone", zero], "Failed to read reference clip: Not a regular file: " + zero),
            (["stream", fifo, out], "Not a regular file: " + fifo),
            (["stream", zero, out], "Not a regular file: " + zero),
            (["convert", slow, out], slow + ": WAV read failed: Unsupported sample rate: 2 Hz (at least 1000 Hz)"),
            (["clone", slow], slow + ": Failed to read reference clip: Unsupported sample rate: 2 Hz (at least 1000 Hz)"),
            (["stream", slow, out], slow + ": unsupported sample rate: 2 Hz (at least 1000 Hz)"),
        ]:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                _, err = self.fails(*args)
                self.assertEqual(err.strip(), "kaltrane: " + message)
                self.assertFalse(os.path.exists(out))

    def test_failed_stream_output_keeps_the_file_that_was_there(self):
        # Under a file size limit the output cannot be written: the earlier file stays as it was
        # and no partial file is left beside it.
        out = self.path("out.wav")
        with open(out, "wb") as f:
            f.write(b"earlier")
        before = sorted(os.listdir(self.dir))

        def limit():
            import resource
            import signal
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        p = subprocess.run([TOOL, "--models", self.const, "stream", self.speech, out, "--mode", "dsp"],
                           capture_output=True, text=True, timeout=120, preexec_fn=limit)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertEqual(p.stderr.strip(), f"kaltrane: cannot write {out}: File too large")
        with open(out, "rb") as f:
            self.assertEqual(f.read(), b"earlier")
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_usage_errors(self):
        for args in [
            [],
            ["--bogus", "info"],
            ["info", "--bogus"],
            ["nosuch"],
            ["convert", self.speech],
            ["convert", self.speech, "o.wav", "--bogus"],
            ["clone"],
            ["stream", self.speech, "o.wav", "--mode", "fast"],
            ["stream", self.speech, "o.wav", "--latency-ms", "10"],
            ["stream", self.speech, "o.wav", "--latency-ms", "abc"],
        ]:
            with self.subTest(args=args):
                stdout, err = self.fails(*args, status=2)
                self.assertIn("--help", err)
                self.assertEqual(stdout, "")


class Refusals(ToolCase):
    """What a careless user types is refused before anything runs: usage errors, exit status 2."""

    def test_values_no_flag_takes(self):
        out = self.path("o.wav")
        convert, stream = ["convert", self.speech, out], ["stream", self.speech, out]
        # (arguments, what the message must say)
        cases = []
        for command in (convert, stream):
            for flag in ("--pitch", "--tau"):
                for value in ("nan", "inf", "-inf", "NaN"):
                    cases.append((command + [flag, value], "not a finite number"))
            cases += [
                (command + ["--seed", "-1"], "--seed takes a whole number"),
                (command + ["--seed", "18446744073709551616"], "past 18446744073709551615"),
                (command + ["--seed", "1e3"], "--seed takes a whole number"),
            ]
        for flag in ("--gate-db", "--input-gain", "--output-gain"):
            for value in ("nan", "inf", "-inf"):
                cases.append((stream + [flag, value], "not a finite number"))
        cases += [
            (stream + ["--gate-db", "0.5"], "--gate-db: Value 0.5 not in range"),
            (stream + ["--gate-db", "-101"], "--gate-db: Value -101 not in range"),
            (stream + ["--input-gain", "40.5"], "--input-gain: Value 40.5 not in range"),
            (stream + ["--output-gain", "-41"], "--output-gain: Value -41 not in range"),
            (stream + ["--input-gain", "loud"], "--input-gain"),
            (stream + ["--no-gate", "--gate-db", "-40"], "--gate-db excludes --no-gate"),
            (stream + ["--no-denoise=maybe"], "--no-denoise"),
        ]
        for flag in ("--pitch", "--pitch-semitones", "--seconds", "--device-latency", "--jitter-ms"):
            cases.append((["live", flag, "nan"], "not a finite number"))
        cases += [
            (["live", "--seconds", "0"], "must be above 0, not 0"),
            # The bounds as they are written, not "-12.000000 to 12.000000".
            (["convert", self.speech, out, "--pitch", "13"], "--pitch: Value 13 not in range -12 to 12"),
            (["live", "--crossfade-ms", "51"], "--crossfade-ms: Value 51 not in range 0 to 50"),
            (["live", "--record", self.path("x.mp3")], "ending in .wav"),
            (["convert", self.speech, self.speech], "--in-place"),
            (["convert", self.speech, self.dir], "use -o " + self.dir),
            (["convert", self.speech, self.path("o.mp3")], "writes WAV files only"),
            (["stream", self.speech, self.path("o.FLAC")], "writes WAV files only"),
            (["stream", self.speech, self.speech], "--in-place"),
            (["stream", self.speech, self.dir], "is a folder"),
        ]
        for args, message in cases:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                stdout, err = self.fails(*args, status=2)
                self.assertIn(message, err)
                self.assertLess(len(err), 400, err)
                self.assertEqual(stdout, "")
                self.assertFalse(os.path.exists(out))

    def test_edges_that_are_taken(self):
        with open(self.speech, "rb") as f:
            before = f.read()
        for args in [["convert", self.speech, self.path("o.wav"), "--seed", "18446744073709551615"],
                     ["convert", self.speech, self.path("o.wav"), "--pitch-semitones", "-12"],
                     ["stream", self.speech, self.path("o.wav"), "--mode", "dsp", "--seed", "0"]]:
            with self.subTest(args=args[3:]):
                self.ok(*args)
        # --in-place replaces the recording with its conversion, as asked.
        self.ok("convert", self.speech, self.speech, "--in-place")
        with open(self.speech, "rb") as f:
            self.assertNotEqual(f.read(), before)
        self.assertEqual(read_wav16(self.speech)[0], MODEL_RATE)
        self.ok("stream", self.speech, self.speech, "--in-place", "--mode", "dsp")
        self.assertEqual(read_wav16(self.speech)[0], 16000)


class Messages(ToolCase):
    """A failure names the file and says what would help."""

    def test_failures_name_the_file_and_help(self):
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("this is not audio\n")
        short = self.path("short.wav")
        write_wav(short, sine(440, 0.03, MODEL_RATE), MODEL_RATE)
        out = self.path("o.wav")
        # (arguments, texts the message must hold)
        for args, texts in [
            (["convert", text, out], [text + ": WAV read failed", "ffmpeg -i IN OUT.wav"]),
            (["clone", text], [text + ": Failed to read reference clip", "sox IN OUT.wav"]),
            (["convert", short, out], [short + ": Input too short for conversion", "at least 47 ms"]),
            (["stream", self.speech, out, "--voice", "nope"], ['no voice named "nope"', "voices: female, deep, robot"]),
            (["stream", self.speech, out, "--voice", "none"], ['no voice named "none"', "none in DSP mode"]),
            (["stream", text, out], [text + ": ", "ffmpeg -i IN OUT.wav"]),
            (["convert", self.path("missing.wav"), out], [self.path("missing.wav")]),
            (["stream", self.path("missing.wav"), out], [self.path("missing.wav")]),
        ]:
            with self.subTest(args=[os.path.basename(a) for a in args]):
                _, err = self.fails(*args)
                for t in texts:
                    self.assertIn(t, err)
                self.assertFalse(os.path.exists(out))

    def test_single_file_json_failure_is_one_object(self):
        short = self.path("short.wav")
        write_wav(short, sine(440, 0.03, MODEL_RATE), MODEL_RATE)
        out = self.path("o.wav")
        rc, stdout, err = self.run_tool("--json", "convert", short, out)
        self.assertEqual(rc, 1, err)
        (reply,) = [json.loads(line) for line in stdout.splitlines()]
        self.assertEqual((reply["status"], reply["in_path"], reply["out_path"]), ("error", short, out))
        self.assertIn("at least 47 ms", reply["error"])

    def test_json_lines_are_json_whatever_the_file_names(self):
        # File names are any bytes; each line of --json must still be UTF-8 JSON, one per file.
        names = [b'quote " back \\ tab\t.wav', b"latin1 \xe9\xff.wav"]
        folder = os.fsencode(self.dir)
        inputs = [os.path.join(folder, n) for n in names]
        for path in inputs:
            shutil.copy(self.speech, path)
        broken = os.path.join(folder, b"broken \xfe.wav")
        with open(broken, "w") as f:
            f.write("not audio")
        out_dir = os.path.join(folder, b"out")
        for extra in ([], ["--jobs", "2"]):
            with self.subTest(extra=extra):
                shutil.rmtree(out_dir, ignore_errors=True)
                os.makedirs(out_dir)
                shutil.copy(self.speech, os.path.join(out_dir, names[0]))  # skipped
                p = subprocess.run([os.fsencode(TOOL), b"--models", os.fsencode(self.const), b"--json", b"convert",
                                    *inputs, broken, b"-o", out_dir, *map(os.fsencode, extra)],
                                   capture_output=True, timeout=120)
                self.assertEqual(p.returncode, 1, p.stderr)
                replies = [json.loads(line.decode("utf-8")) for line in p.stdout.splitlines()]
                self.assertEqual(sorted(r["status"] for r in replies), ["error", "ok", "skipped"])
                self.assertIn('quote " back \\ tab\t.wav', [os.path.basename(r["in_path"]) for r in replies])
        p = subprocess.run([os.fsencode(TOOL), b"--models", os.fsencode(self.const), b"--json", b"convert", broken,
                            os.path.join(folder, b"o \xff.wav")], capture_output=True, timeout=120)
        (reply,) = [json.loads(line.decode("utf-8")) for line in p.stdout.splitlines()]
        self.assertEqual(reply["status"], "error")

    def test_file_size_limit_is_reported_and_leaves_nothing(self):
        long_input = self.path("long.wav")
        write_wav(long_input, sine(220, 5.0, MODEL_RATE), MODEL_RATE)
        out = self.path("out.wav")
        before = sorted(os.listdir(self.dir))

        def limit():
            import resource
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        # The signal's default action (subprocess restores it) would kill the tool half-way.
        p = subprocess.run([TOOL, "--models", self.const, "convert", long_input, out],
                           capture_output=True, text=True, timeout=120, preexec_fn=limit)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("File too large", p.stderr)
        self.assertEqual(sorted(os.listdir(self.dir)), before)

    def test_info_says_what_streaming_means(self):
        out, _ = self.ok("info")
        self.assertIn("streaming   available", out)
        self.assertIn("keeps up", out)
        self.assertNotIn("real-time", out)


class StreamOptions(ToolCase):
    def test_output_rate(self):
        for rate in [8000, 16000, 48000]:
            with self.subTest(rate=rate):
                out_wav = self.path("o.wav")
                out, _ = self.ok("stream", self.speech, out_wav, "--mode", "dsp", "--out-rate", str(rate))
                got, channels, _, samples = read_wav16(out_wav)
                self.assertEqual((got, channels), (rate, 1))
                self.assertAlmostEqual(len(samples) / rate, 1.0, delta=0.01)
                self.assertIn(f"{rate} Hz mono)", out)



class StreamStages(ToolCase):
    """The stages around the converter in the tool's stream: noise suppression and the gate on by
    default, each flag reaching the stream, what they do to the audio, and the report of what ran.
    The input is 0.5 s of -60 dBFS noise, 0.5 s of a -13 dBFS tone in the same noise, 0.5 s of
    the noise again; DSP mode's "none" passes it through, so the output shows the stages alone."""

    DEFAULTS = {"denoise": True, "gate_db": -50.0, "input_gain_db": 0.0, "output_gain_db": 0.0, "bypass": False}
    NOISE, TONE = slice(1600, 7600), slice(9000, 15000)  # away from the edges of the sections

    def setUp(self):
        super().setUp()
        half = STREAM_RATE // 2
        noise = np.random.default_rng(3).normal(0, 30, 3 * half)
        tone = 0.3 * 32767 * np.sin(2 * np.pi * 300 * np.arange(half) / STREAM_RATE)
        self.ints = np.round(noise + np.concatenate([np.zeros(half), tone, np.zeros(half)])).astype(np.int16)
        self.src = self.path("noisy-tone.wav")
        write_pcm16(self.src, self.ints, STREAM_RATE)

    def stream(self, *flags, models=None):
        out_wav = self.path("staged.wav")
        voice = [] if "--voice" in flags else ["--mode", "dsp", "--voice", "none"]
        (report,), _ = self.ok_json("stream", self.src, out_wav, *voice, *flags, models=models)
        samples = read_wav16(out_wav)[3].astype(np.float64)
        self.assertEqual(len(samples), len(self.ints))
        return report, samples

    @staticmethod
    def level_db(samples):
        return 10 * np.log10(np.mean(np.square(samples / 32768.0)) + 1e-30)

    def test_each_flag_reaches_the_stream(self):
        # (flags, the stages the report must say ran)
        d = self.DEFAULTS
        for flags, stages in [
            ([], d),
            (["--no-denoise"], {**d, "denoise": False}),
            (["--gate-db", "-30"], {**d, "gate_db": -30.0}),
            (["--gate-db", "-100"], {**d, "gate_db": -100.0}),
            (["--gate-db", "0"], {**d, "gate_db": 0.0}),
            (["--no-gate"], {**d, "gate_db": False}),
            (["--input-gain", "6.5"], {**d, "input_gain_db": 6.5}),
            (["--input-gain", "-40"], {**d, "input_gain_db": -40.0}),
            (["--output-gain", "40"], {**d, "output_gain_db": 40.0}),
            (["--bypass"], {**d, "bypass": True}),
            (BARE + ["--bypass"], {**d, "denoise": False, "gate_db": False, "bypass": True}),
        ]:
            with self.subTest(flags=flags):
                report, _ = self.stream(*flags)
                self.assertEqual(report["stages"], stages)
                latency = report["latency"]
                self.assertEqual(latency["denoiser_ms"] > 0, stages["denoise"])
                parts = ["chunk_ms", "denoiser_ms", "gate_ms", "pitch_shifter_ms", "resampler_ms", "overlap_ms"]
                self.assertAlmostEqual(latency["total_ms"], sum(latency[k] for k in parts), places=6)
                self.assertEqual(report["gated_ms"] > 0, stages["gate_db"] is not False)

    def test_what_the_stages_do_to_the_audio(self):
        x = self.ints.astype(np.float64)
        gain6 = 10 ** (6 / 20)
        # (flags, a check of the report and the output)
        cases = [
            # The defaults: the noise alone silenced, the tone kept.
            ([], lambda r, y: (self.assertEqual(np.max(np.abs(y[self.NOISE])), 0),
                               self.assertAlmostEqual(self.level_db(y[self.TONE]), self.level_db(x[self.TONE]), delta=1),
                               self.assertGreater(r["gated_ms"], 400))),
            # Noise suppression alone lowers the noise and keeps the tone.
            (["--no-gate"], lambda r, y: (
                self.assertLess(self.level_db(y[self.NOISE]), self.level_db(x[self.NOISE]) - 6),
                self.assertAlmostEqual(self.level_db(y[self.TONE]), self.level_db(x[self.TONE]), delta=1),
                self.assertEqual(r["gated_ms"], 0))),
            # The gate alone: silence, and the tone's samples untouched while it is open.
            (["--no-denoise"], lambda r, y: (self.assertEqual(np.max(np.abs(y[self.NOISE])), 0),
                                             np.testing.assert_array_equal(y[self.TONE], x[self.TONE]))),
            (BARE + ["--input-gain", "6"], lambda r, y: np.testing.assert_allclose(y, x * gain6, atol=1)),
            (BARE + ["--output-gain", "-6"], lambda r, y: np.testing.assert_allclose(y, x / gain6, atol=1)),
            # Clipped output is counted, sample for sample.
            (BARE + ["--output-gain", "40"], lambda r, y: (
                self.assertGreater(r["clipped_samples"], 1000),
                self.assertEqual(r["clipped_samples"], np.count_nonzero(np.abs(y) >= 32767)))),
            # Bypass leaves the effect out: the input, delayed as the effect's output would be.
            (BARE + ["--voice", "deep", "--mode", "dsp", "--bypass"], lambda r, y: (
                self.assertGreater(r["latency"]["delay_samples"], 0),
                np.testing.assert_array_equal(y[r["latency"]["delay_samples"]:],
                                              x[:len(x) - r["latency"]["delay_samples"]]))),
        ]
        for flags, check in cases:
            with self.subTest(flags=flags):
                report, samples = self.stream(*flags)
                check(report, samples)
                if "--output-gain" not in flags:
                    self.assertEqual(report["clipped_samples"], 0)

    def test_neural_stream_keeps_the_speech_and_silences_the_networks_noise(self):
        # The reference converter answers the noise alone with noise of its own; the gate acts
        # again after it.
        if not REFERENCE:
            self.skipTest("no reference models given")
        staged = {}
        for name, flags in [("default", []), ("bare", BARE)]:
            _, staged[name] = self.stream("--voice", "deep", *flags, models=REFERENCE)
        self.assertGreater(self.level_db(staged["bare"][self.NOISE]), -80)
        self.assertEqual(np.max(np.abs(staged["default"][self.NOISE])), 0)
        self.assertAlmostEqual(self.level_db(staged["default"][self.TONE]), self.level_db(staged["bare"][self.TONE]),
                               delta=1)

    def test_readable_report_says_what_ran(self):
        out_wav = self.path("o.wav")
        # (flags, the rows of the readable report, from its --json report r)
        for flags, rows in [
            (["--voice", "none"], lambda r: [
                f"stages      noise suppression, gate at -50.0 dBFS (silenced {r['gated_ms'] / 1000:.2f} s of the input)",
                "gains       input +0.0 dB, output +0.0 dB; 0 output samples clipped",
                f"delays      chunk 20.0 ms + denoiser {r['latency']['denoiser_ms']:.1f} ms + gate 0.0 ms = "
                f"{r['latency']['total_ms']:.1f} ms"]),
            (BARE + ["--input-gain", "3", "--output-gain", "30", "--voice", "deep"], lambda r: [
                "stages      no noise suppression, no gate",
                f"gains       input +3.0 dB, output +30.0 dB; {r['clipped_samples']} output samples clipped",
                f"delays      chunk 20.0 ms + pitch shifter {r['latency']['pitch_shifter_ms']:.1f} ms = "
                f"{r['latency']['total_ms']:.1f} ms"]),
            (["--no-denoise", "--gate-db", "-20", "--bypass", "--voice", "none"], lambda r: [
                f"stages      no noise suppression, gate at -20.0 dBFS (silenced {r['gated_ms'] / 1000:.2f} s of the "
                "input), bypass (the converter left out of the output)",
                "delays      chunk 20.0 ms + gate 0.0 ms = 20.0 ms"]),
            (BARE + ["--voice", "none"], lambda r: ["stages      no noise suppression, no gate",
                                                     "delays      chunk 20.0 ms"]),
        ]:
            with self.subTest(flags=flags):
                args = ["stream", self.src, out_wav, "--mode", "dsp", *flags]
                (report,), _ = self.ok_json(*args)
                out, _ = self.ok(*args)
                for line in rows(report):
                    self.assertIn("\n  " + line + "\n", out)


def run_suite(module):
    """Runs the tests of module (this script or another one of the tool's) with its TOOL, MODELS
    and REFERENCE taken from the command line."""
    if len(sys.argv) < 3:
        sys.exit(f"usage: {os.path.basename(sys.argv[0])} TOOL MODELS_ROOT [REFERENCE_MODELS]")
    module.TOOL, module.MODELS = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if len(sys.argv) > 3:
        module.REFERENCE = os.path.abspath(sys.argv[3])
    # Quiet while it passes (--output-on-failure shows the whole output of a failing run).
    unittest.main(module=module, argv=sys.argv[:1], verbosity=1)


if __name__ == "__main__":
    run_suite(sys.modules[__name__])
