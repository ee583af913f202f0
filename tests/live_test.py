#!/usr/bin/env python3
"""`kaltrane live` end to end on a paced virtual sound card (pulse_rig.py): what the microphone
hears is played into the rig, what the speaker plays is recorded on the same clock, and the two
are compared.

    live_test.py TOOL MODELS_ROOT [REFERENCE_MODELS]

MODELS_ROOT holds the generated test models (const/ turns every neural chunk into samples of
0.5); REFERENCE_MODELS the reference set, which really converts. Skips, saying why, only when
PulseAudio cannot run on this machine.
"""
import json
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import time
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pulse_rig  # noqa: E402
from tool_test import read_wav16, run_suite, write_pcm16  # noqa: E402

TOOL = ""
MODELS = ""
REFERENCE = ""
RATE = pulse_rig.RATE

# Extra ALSA devices: one that is not paced (ALSA's null plugin runs as fast as it is read) and
# one that can only play.
pulse_rig.ASOUNDRC += 'pcm.unpaced { type null }\npcm.playonly { type asym playback.pcm "pulse" }\n'

# Generous bounds: the machine may be loaded, and a sanitizer build is slower.
RUN_TIMEOUT = 90
LATENCY_TOLERANCE_MS = 20
# The tool's latency against the one measured on the rig, stage by stage.
STAGE_LATENCY_TOLERANCE_MS = 5
# The denoiser and the gate are on by default; a test of the bare stream leaves them out.
BARE = ["--no-denoise", "--no-gate"]


def clicks(seconds, seed=3):
    """A click train with irregular gaps (0.15...0.45 s), so that its delay is unambiguous."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(seconds * RATE), np.int16)
    t = 0.2
    while t < seconds - 0.1:
        i = int(t * RATE)
        x[i:i + 16] = 20000
        t += rng.uniform(0.15, 0.45)
    return x


def tone(freq, seconds, amplitude=0.3):
    t = np.arange(int(seconds * RATE)) / RATE
    return np.round(amplitude * 32767 * np.sin(2 * np.pi * freq * t)).astype(np.int16)


def bursts(seconds, seed=4):
    """30 ms bursts of 700 Hz at irregular intervals: an envelope that survives a vocoder."""
    rng = np.random.default_rng(seed)
    x = np.zeros(int(seconds * RATE), np.int16)
    t = 0.2
    burst = tone(700, 0.03, 0.5) * np.hanning(int(0.03 * RATE))
    while t < seconds - 0.1:
        i = int(t * RATE)
        x[i:i + len(burst)] = burst
        t += rng.uniform(0.2, 0.5)
    return x


def lag_ms(a, b, max_ms=1500):
    """Delay of b behind a (ms) at the peak of their cross-correlation, and the peak's height."""
    a = a.astype(np.float64) - np.mean(a)
    b = b.astype(np.float64) - np.mean(b)
    n = len(a) + len(b)
    c = np.fft.irfft(np.fft.rfft(b, n) * np.conj(np.fft.rfft(a, n)), n)[: int(max_ms * RATE / 1000)]
    k = int(np.argmax(np.abs(c)))
    return k * 1000.0 / RATE, float(abs(c[k]) / (np.sqrt(np.sum(a * a) * np.sum(b * b)) + 1e-12))


def envelope(x, ms=10):
    w = int(ms * RATE / 1000)
    return np.convolve(np.abs(x.astype(np.float64)), np.ones(w) / w, mode="same")


def mean_lag_ms(a, b, half_ms=40):
    """Mean delay of b behind a (ms) for clicks that come out spread in time: the centroid of
    the cross-correlation of their fine envelopes within half_ms of its peak (the parts above a
    tenth of it). The pitch shifter's two taps spread a click over their sweep, and the delay it
    adds is the mean one; the peak alone falls where the taps happened to be and misses it by
    several ms."""
    peak = int(lag_ms(envelope(a), envelope(b))[0] * RATE / 1000)
    fa, fb = envelope(a, 2), envelope(b, 2)
    fa, fb = fa - np.mean(fa), fb - np.mean(fb)
    n = len(fa) + len(fb)
    c = np.fft.irfft(np.fft.rfft(fb, n) * np.conj(np.fft.rfft(fa, n)), n)
    lo = max(0, peak - int(half_ms * RATE / 1000))
    w = c[lo: peak + int(half_ms * RATE / 1000)]
    w = np.where(w > 0.1 * np.max(w), w, 0.0)  # the taps' copies of the clicks, not the noise between
    return float(np.sum(np.arange(lo, lo + len(w)) * w) / np.sum(w)) * 1000 / RATE



def library_has(symbol):
    """Whether the library the tool runs with exports symbol (a newer library than this test)."""
    ldd = subprocess.run(["ldd", TOOL], capture_output=True, text=True).stdout
    path = next((line.split("=>")[1].split()[0] for line in ldd.splitlines() if "libkaltrane" in line), None)
    # Its dynamic symbols, not the library loaded here: a sanitizer build cannot be loaded into
    # an interpreter that was not started with the sanitizer's runtime.
    symbols = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True).stdout if path else ""
    return any(line.split()[-1:] == [symbol] for line in symbols.splitlines())


def lag_at_end(mouth, speaker, seconds=1.5, max_ms=1500):
    """Delay of the speaker behind the mouth over the last seconds of what the speaker played,
    and the correlation's peak."""
    loud = np.nonzero(np.abs(speaker) > 5000)[0]
    end = int(loud[-1]) + 1 if len(loud) else len(speaker)
    n, span = int(seconds * RATE), int(max_ms * RATE / 1000)
    a, b = np.zeros(len(mouth), mouth.dtype), np.zeros(len(speaker), speaker.dtype)
    a[max(0, end - n - span): end] = mouth[max(0, end - n - span): end]
    b[max(0, end - n): end] = speaker[max(0, end - n): end]
    return lag_ms(a, b, max_ms)


class Live(unittest.TestCase):
    rig = None

    @classmethod
    def setUpClass(cls):
        try:
            cls.start_rig()
        except pulse_rig.RigUnavailable as e:
            raise unittest.SkipTest(f"no virtual sound card: {e}")

    @classmethod
    def start_rig(cls):
        cls.rig = pulse_rig.PulseRig()
        # For programs that open sound devices. In a sanitizer build, leak checking is off for
        # them: ALSA's plugins (PulseAudio's client among them) keep allocations to the end and
        # are unloaded before the report, which then cannot even name them. Every other
        # sanitizer check stays on, and tool_end_to_end checks the tool's own leaks.
        cls.env = dict(cls.rig.env)
        options = [o for o in cls.env.get("ASAN_OPTIONS", "").split(":") if o and not o.startswith("detect_leaks")]
        cls.env["ASAN_OPTIONS"] = ":".join(options + ["detect_leaks=0"])

    @classmethod
    def tearDownClass(cls):
        if cls.rig:
            cls.rig.close()

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kaltrane-live-")
        self.revive_rig()

    def revive_rig(self):
        """A daemon that ended (on a shared machine something may kill it) is started afresh,
        once per test, so that its loss does not pass for the tool's failure."""
        if self.rig.alive():
            return False
        print("\nthe PulseAudio daemon had ended (%s): starting another" % self.rig.last_words(), file=sys.stderr)
        self.assertFalse(getattr(self, "revived", False), "the PulseAudio daemon ended twice in one test")
        self.revived = True
        self.rig.close()
        type(self).start_rig()
        return True

    def tearDown(self):
        self.rig.stop_clients()
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def command(self, args, models=None):
        return [TOOL, "--models", models or os.path.join(MODELS, "const"), "live"] + list(args)

    def check_stderr(self, err, args):
        for report in ["ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ThreadSanitizer"]:
            self.assertNotIn(report, err, f"{args}")

    def live(self, args, signal_in, models=None, seconds=2):
        """Runs `live --json --seconds S --record` with signal_in at the microphone; returns the
        report, the room's two channels (mouth, speaker) and the recording."""
        run = self.live_once(args, signal_in, models, seconds)
        if self.revive_rig():  # the daemon ended under the tool: once more on a new one
            run = self.live_once(args, signal_in, models, seconds)
            self.assertFalse(self.revive_rig())
        return self.check_live_run(args, *run)

    def live_once(self, args, signal_in, models, seconds):
        room = self.path("room.raw")
        record = self.path("record.wav")
        self.rig.record(room)
        # Silence ahead, so that the room runs before the tool opens it, and enough signal to
        # outlast a slow start.
        lead = np.zeros(int(0.3 * RATE), np.int16)
        self.rig.play(np.concatenate([lead, signal_in]))
        time.sleep(0.2)
        cmd = self.command(["--json", "--seconds", str(seconds), "--record", record] + list(args), models)
        p = subprocess.run(cmd, env=self.env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        time.sleep(0.2)
        self.rig.stop_clients()
        return p, room, record

    def check_live_run(self, args, p, room, record):
        self.check_stderr(p.stderr, args)
        self.assertEqual(p.returncode, 0, f"{args}: {p.stderr}")
        report = json.loads(p.stdout.splitlines()[-1])
        mouth, speaker = self.rig.read_room(room)
        rate, channels, bits, recorded = read_wav16(record)
        self.assertEqual((channels, bits), (1, 16))
        self.assertEqual(rate, report["device_rate"])
        return report, mouth, speaker, recorded

    def on_pace(self, report):
        """Whether the conversion kept pace: chunk times steady to well within the silence held
        in hand (the first chunk sets the schedule; a later one may come late by that much). A
        machine too busy for that (neural chunks on a loaded CI runner) cannot be timed."""
        spread = report["chunk_time_p95_ms"] - report["chunk_time_median_ms"]
        return spread < 0.5 * report["jitter_buffer_ms"] and report["chunk_time_p95_ms"] < report["chunk_ms"]

    def check_clean_run(self, report, seconds=2):
        # With the conversion on pace nothing may go missing: no underrun, no drop anywhere.
        if self.on_pace(report):
            self.assertEqual(report["underruns"], 0, report)
        self.assertEqual((report["input_drops"], report["output_drops"], report["stream"]["dropped_frames"]), (0, 0, 0))
        self.assertGreaterEqual(report["captured_s"], seconds)
        self.assertLess(report["captured_s"], seconds + 0.1)
        # The recording holds what the speaker played from the start: the silence of at least
        # one chunk and the jitter buffer, then one sample per microphone sample (a chunked
        # stream loses its last partial chunk; a flushing one pads it to a whole chunk), and
        # nothing after the last of it beyond what the output device held at the start.
        chunk, jitter = report["chunk_ms"] / 1000, report["jitter_buffer_ms"] / 1000
        lost = chunk if not report["seamless"] else 0.0
        # Less what the jitter buffer dropped on its way to a smaller target (the spread of chunk
        # times measured below the preset's), which the report counts.
        lost += report["overload_dropped_output_ms"] / 1000
        self.assertGreater(report["record_s"], report["captured_s"] + chunk + jitter - lost - 0.01, report)
        self.assertLess(report["record_s"], report["captured_s"] + report["latency_ms"] / 1000 + chunk +
                        report["device_output_latency_ms"] / 1000 + 0.05, report)

    def test_dsp_passes_speech_through_with_the_latency_it_reports(self):
        # "none" has no effect in DSP mode: the speaker must play the microphone's clicks, late by
        # the mouth-to-ear latency that the tool measured from PortAudio's time stamps.
        for device_latency in [[], ["--device-latency", "150"]]:
            with self.subTest(device_latency=device_latency):
                report, mouth, speaker, recorded = self.live(
                    ["--mode", "dsp", "--voice", "none"] + BARE + device_latency, clicks(6.0))
                self.check_clean_run(report)
                measured, peak = lag_ms(mouth, speaker)
                self.assertGreater(peak, 0.3, "the clicks did not reach the speaker")
                self.assertAlmostEqual(report["latency_ms"], measured, delta=LATENCY_TOLERANCE_MS)
                self.assertLess(report["latency_max_ms"] - report["latency_ms"], LATENCY_TOLERANCE_MS)
                # The recording is what the speaker played.
                _, peak = lag_ms(recorded, speaker, max_ms=5000)
                self.assertGreater(peak, 0.95)
                self.assertEqual((report["mode"], report["chunk_ms"], report["sample_format"]), ("dsp", 20, "int16"))

    def test_dsp_robot_modulates_what_the_microphone_hears(self):
        # The robot effect multiplies by 0.6 + 0.4 sin(2 pi 160 t): a 1 kHz tone comes out with
        # sidebands at 840 and 1160 Hz, each a third of the carrier.
        report, _, _, recorded = self.live(["--mode", "dsp", "--voice", "robot"] + BARE, tone(1000, 6.0))
        self.check_clean_run(report)
        # One second well inside the tone as the speaker played it.
        start = int((report["latency_ms"] / 1000 + 0.3) * RATE)
        steady = recorded[start: start + RATE].astype(np.float64)
        spectrum = np.abs(np.fft.rfft(steady * np.hanning(len(steady))))
        at = lambda hz: spectrum[hz]  # 1 Hz bins
        self.assertAlmostEqual(at(840) / at(1000), 1 / 3, delta=0.05)
        self.assertAlmostEqual(at(1160) / at(1000), 1 / 3, delta=0.05)
        self.assertAlmostEqual(np.max(np.abs(steady)) / 32767, 0.3, delta=0.03)

    def test_neural_stream_plays_the_converters_output(self):
        # The const converter turns every chunk into samples of 0.5: once the first chunk is
        # through, the speaker plays 0.5 to the end of the speech, in either kind of stream.
        ref = self.path("ref.wav")
        write_pcm16(ref, tone(300, 0.5), RATE)  # a custom voice to learn
        for extra in [["--voice", "deep"], ["--voice", "deep", "--chunked"], ["--clone", ref]]:
            with self.subTest(extra=extra):
                # The gate would silence the output until the first click.
                report, _, speaker, recorded = self.live(extra + BARE, clicks(6.0))
                self.check_clean_run(report)
                self.assertEqual((report["mode"], report["chunk_ms"], report["seamless"]),
                                 ("neural", 200, "--chunked" not in extra))
                self.assertEqual(report["voice"], "custom" if "--clone" in extra else "deep")
                if "--chunked" in extra and self.on_pace(report):
                    # Plain chunks come back 43 samples short; made up with silence, they keep the
                    # latency where it started instead of running it down by 2.7 ms a chunk
                    # (27 ms over these ten chunks, the maximum then 13 ms above the mean).
                    self.assertLess(report["latency_max_ms"] - report["latency_ms"], 10, report)
                converted = recorded[recorded != 0]
                self.assertGreater(len(converted), 0.8 * 2 * RATE)
                self.assertAlmostEqual(np.median(converted), 0.5 * 32767, delta=2)
                # The silence ahead of it: at least the first chunk and the jitter buffer.
                first = int(np.argmax(recorded != 0)) * 1000 / RATE
                self.assertGreater(first, report["chunk_ms"] + report["jitter_buffer_ms"] - 5)
                self.assertLess(first, report["latency_ms"] + 100)

    def test_chunk_faults_are_counted_in_the_report(self):
        # The empty converter answers every chunk with nothing: the report's statistics count
        # those chunks by cause, and the warning gives the same count with the latest message.
        folder = self.path("empty")
        os.makedirs(folder)
        shutil.copy(os.path.join(MODELS, "converter_empty.onnx"), os.path.join(folder, "openvoice_converter.onnx"))
        shutil.copy(os.path.join(MODELS, "speaker_mean.onnx"), os.path.join(folder, "openvoice_speaker.onnx"))
        args = ["--voice", "deep", "--chunked"] + BARE
        p, room, record = self.live_once(args, clicks(6.0), folder, 2)
        report = self.check_live_run(args, p, room, record)[0]
        stream = report["stream"]
        self.assertGreaterEqual(stream["empty_chunks"], 5, stream)  # 10 chunks of 200 ms in 2 s
        self.assertEqual((stream["passed_through_chunks"], stream["capped_chunks"]), (0, 0), stream)
        self.assertEqual(stream["last_chunk_error"], "Converter returned no audio for a stream chunk")
        self.assertIn(f"passed through unconverted: 0, gave no output: {stream['empty_chunks']}, cut to twice "
                      "their length: 0 (latest: Converter returned no audio for a stream chunk)", p.stderr)

    def test_neural_latency_with_the_reference_models(self):
        if not REFERENCE:
            self.skipTest("no reference models given")
        # The reference converter rebuilds the audio from its spectrogram: clicks smear, but the
        # envelope of tone bursts keeps its timing to a few ms.
        report, mouth, speaker, _ = self.live(["--voice", "deep"], bursts(6.0), models=REFERENCE)
        self.check_clean_run(report)
        if not self.on_pace(report):
            self.skipTest("the machine is too busy to time neural chunks (median %.0f ms, p95 %.0f ms)" %
                          (report["chunk_time_median_ms"], report["chunk_time_p95_ms"]))
        measured, peak = lag_ms(envelope(mouth), envelope(speaker))
        self.assertGreater(peak, 0.2)
        self.assertAlmostEqual(report["latency_ms"], measured, delta=LATENCY_TOLERANCE_MS)

    def test_presets_set_the_chunk_and_the_devices(self):
        # Each preset its chunk and device latency, one flag over a preset; the const converter,
        # so the run is on pace anywhere, and the speaker gets it all.
        runs = {}
        for preset, extra, chunk in [("low", [], 80), ("balanced", [], 200), ("safe", [], 400),
                                     ("low", ["--latency-ms", "120"], 120),
                                     ("safe", ["--device-latency", "30"], 400)]:
            with self.subTest(preset=preset, extra=extra):
                report, _, _, recorded = self.live(["--voice", "deep", "--preset", preset] + extra, clicks(6.0))
                self.check_clean_run(report)
                self.assertEqual((report["preset"], report["chunk_ms"], report["stream"]["chunk_ms"]),
                                 (preset, chunk, chunk))
                converted = recorded[recorded != 0]
                self.assertAlmostEqual(np.median(converted), 0.5 * 32767, delta=2)
                runs[(preset, tuple(extra))] = report
        device = lambda key: runs[key]["device_output_latency_ms"]
        self.assertLess(device(("low", ())), device(("balanced", ())))
        self.assertLess(device(("balanced", ())), device(("safe", ())))
        self.assertEqual(device(("safe", ("--device-latency", "30"))), device(("balanced", ())))
        # The jitter buffer starts from the preset's spread of chunk times, on top of the device.
        starts = [runs[(p, ())]["jitter_buffer_ms"] - runs[(p, ())]["device_output_latency_ms"]
                  for p in ["low", "balanced", "safe"]]
        self.assertEqual(starts, sorted(starts))
        self.assertLess(starts[0], starts[2])

    def test_overload_drops_back_to_the_target_latency(self):
        # The output side stops for 0.7 s after 1.5 s (a test hook, as if the converter had
        # stalled): the speaker runs dry, then the chunks come all at once. Dropping them down
        # to the jitter buffer's target brings the latency back; --keep-latency keeps 0.7 s more
        # to the end. Counts and generous bounds only: the machine may be loaded.
        stall_ms = 700
        env = dict(self.env, KALTRANE_LIVE_TEST_STALL=f"75:{stall_ms}")  # chunk 75 of 20 ms
        kept = {}
        for extra in [[], ["--keep-latency"]]:
            with self.subTest(extra=extra):
                saved, self.env = self.env, env
                try:
                    report, mouth, speaker, _ = self.live(["--mode", "dsp", "--voice", "none"] + extra, clicks(8.0),
                                                          seconds=4)
                finally:
                    self.env = saved
                self.assertGreaterEqual(report["underruns"], 1, report)
                self.assertGreater(report["underrun_ms"], 0.5 * stall_ms, report)
                end, peak = lag_at_end(mouth, speaker)
                self.assertGreater(peak, 0.3, "the clicks did not reach the speaker")
                kept[bool(extra)] = end
                if extra:
                    self.assertEqual((report["overloads"], report["overload_dropped_output_ms"]), (0, 0), report)
                else:
                    self.assertGreaterEqual(report["overloads"], 1, report)
                    self.assertGreater(report["overload_dropped_output_ms"], 0.5 * stall_ms, report)
                    self.assertLess(report["overload_dropped_output_ms"], stall_ms + 100, report)
                    # Back to about what it was before, and the tool's own figure says so.
                    self.assertLess(end, report["expected_latency_ms"] + 100, report)
                    self.assertAlmostEqual(report["latency_ms"], end, delta=0.3 * stall_ms)
                self.assertEqual(report["stream"]["dropped_frames"], 0)
        self.assertGreater(kept[True] - kept[False], 0.5 * stall_ms, kept)

    def test_keys_and_meters_on_a_terminal(self):
        # On a terminal: the keys shown once, the meters on the status line, keys for the voice,
        # the pitch and bypass (applied by a library with kaltrane_rt_set, refused by one
        # without), q ends the run long before --seconds, and the terminal gets its settings back.
        self.rig.play(np.concatenate([np.zeros(int(0.3 * RATE), np.int16), tone(440, 20.0)]))
        master, slave = pty.openpty()
        before = termios.tcgetattr(slave)
        p = subprocess.Popen(self.command(["--mode", "dsp", "--voice", "robot", "--seconds", "30", "--gate-db", "-40"]), env=self.env,
                             stdin=slave, stderr=slave, stdout=subprocess.PIPE, text=True)
        os.close(slave)
        screen = b""

        def read_for(seconds):
            nonlocal screen
            deadline = time.monotonic() + seconds
            while time.monotonic() < deadline:
                if select.select([master], [], [], 0.05)[0]:
                    try:
                        screen += os.read(master, 65536)
                    except OSError:
                        return

        t0 = time.monotonic()
        read_for(3.0)
        # The next voice after robot (the voices' order: female, deep, robot), a semitone up by
        # the arrow key's escape sequence, bypass, the gate (on from the start) off and on again
        # at --gate-db's threshold.
        for key in [b"n", b"\033[A", b"b", b"g", b"g"]:
            os.write(master, key)
            read_for(0.5)
        os.write(master, b"q")
        out, _ = p.communicate(timeout=RUN_TIMEOUT)
        read_for(0.2)
        after = termios.tcgetattr(master)
        os.close(master)
        text = screen.decode(errors="replace")
        self.check_stderr(text, "keys")
        self.assertEqual(p.returncode, 0, text)
        self.assertLess(time.monotonic() - t0, 20, "q did not end the run")
        self.assertEqual(text.count("keys: n/p"), 1, text)
        # Meters: the tone's level as a bar and its peak, about ten times a second.
        statuses = [line for line in text.split("\r") if " in [" in line]
        self.assertGreater(len(statuses), 15, text)
        self.assertRegex(statuses[-1], r" in \[#+ *[|!] *\] +-?\d+\.\d out \[#+ *[|!] *\] +-?\d+\.\d clip \d+ ")
        applied = library_has("kaltrane_rt_set")
        for shown in ["voice female", "pitch +1", "bypass on", "gate off", "gate on at -40.0 dBFS"]:
            self.assertIn(shown + ("" if applied else ": not in this library"), text)
        self.assertIn("ended with q", out)
        self.assertRegex(out, r"keys +%d changes applied, %d refused" % ((5, 0) if applied else (0, 5)))
        self.assertEqual(after[3] & (termios.ECHO | termios.ICANON), before[3] & (termios.ECHO | termios.ICANON))

    def test_gains_and_the_clip_counter(self):
        if not library_has("kaltrane_rt_set"):
            self.skipTest("the library has no gains in its stream options (no kaltrane_rt_set)")
        # "none" in DSP mode: the tone comes out as loud as the gains make it, and past full
        # scale it is clipped and counted.
        levels = {}
        for gains in [[], ["--output-gain", "6"], ["--input-gain", "-6"], ["--output-gain", "20"]]:
            with self.subTest(gains=gains):
                report, _, _, recorded = self.live(["--mode", "dsp", "--voice", "none"] + BARE + gains, tone(1000, 6.0))
                self.check_clean_run(report)
                levels[tuple(gains)] = report["output_dbfs"]
                if "20" in gains:
                    self.assertGreater(report["clipped_samples"], RATE // 10)
                    self.assertGreaterEqual(np.max(np.abs(recorded)), 32766)
                else:
                    self.assertEqual(report["clipped_samples"], 0)
        self.assertAlmostEqual(levels[("--output-gain", "6")] - levels[()], 6, delta=0.5)
        self.assertAlmostEqual(levels[("--input-gain", "-6")] - levels[()], -6, delta=0.5)

    def test_stages_by_default_and_by_flag(self):
        # The denoiser and the gate run unless left out; the report says which stages ran, with
        # their delays (the gate looks at nothing ahead), and its latency includes every one.
        default_gate = -50
        for flags, denoise, gate_db, gains, bypass in [
            ([], True, default_gate, (0, 0), False),
            (["--no-denoise"], False, default_gate, (0, 0), False),
            (["--gate-db", "-35.5"], True, -35.5, (0, 0), False),
            (["--no-gate"], True, False, (0, 0), False),
            (BARE, False, False, (0, 0), False),
            (["--input-gain", "3", "--output-gain", "-2"], True, default_gate, (3, -2), False),
            (["--bypass"], True, default_gate, (0, 0), True),
        ]:
            with self.subTest(flags=flags):
                report, _, _, _ = self.live(["--mode", "dsp", "--voice", "robot"] + flags, tone(1000, 3.0), seconds=1)
                self.assertEqual(report["stages"], {"denoise": denoise, "gate_db": gate_db, "input_gain_db": gains[0],
                                                    "output_gain_db": gains[1], "bypass": bypass})
                self.assertEqual((report["input_gain_db"], report["output_gain_db"]), gains)
                lat = report["latency"]
                self.assertEqual(lat["gate_ms"], 0)
                self.assertEqual(lat["denoiser_ms"] > 0, denoise, lat)
                stages_ms = lat["denoiser_ms"] + lat["pitch_shifter_ms"]
                self.assertAlmostEqual(report["stage_delay_ms"], stages_ms, places=2)
                # The stream's delay in the latency: the stages and the converter's own.
                self.assertAlmostEqual(report["stream_delay_ms"],
                                       stages_ms + lat["resampler_ms"] + lat["overlap_ms"], places=2)
                self.assertEqual(report["chunk_ms"], lat["chunk_ms"])
        # The readable report: the stages and the delays, summed.
        p = subprocess.run(self.command(["--mode", "dsp", "--seconds", "1", "--gate-db", "-42"]), env=self.env,
                           capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.check_stderr(p.stderr, "text")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r"stages +noise suppression, gate at -42\.0 dBFS")
        self.assertRegex(p.stdout, r"delays +chunk 20\.0 ms \+ denoiser \d+\.\d ms \+ gate 0\.0 ms.* = \d+\.\d ms")
        # Each figure once: the clipped samples in the gains row only.
        self.assertEqual(p.stdout.count("output samples clipped"), 1, p.stdout)
        # --gate-db sets the gate that --no-gate leaves out: not both.
        p = subprocess.run(self.command(["--mode", "dsp", "--seconds", "1", "--no-gate", "--gate-db", "-40"]),
                           env=self.env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn("excludes", p.stderr)

    def test_each_stage_delay_is_in_the_measured_latency(self):
        # Clicks from mouth to ear through DSP voices with and without the pitch shifter and the
        # denoiser: the latency the tool reports (which counts every stage's delay) is the one
        # the rig measures, each row within a few ms. The gate stays on: the clicks open it. Five
        # seconds: about twenty clicks, whose mean delay settles where the taps caught each one.
        rows = {}
        # robot: no pitch shifter; deep and female shift by their ratio, female here 5 semitones more.
        for voice in [["--voice", "robot"], ["--voice", "deep"], ["--voice", "female", "--pitch", "5"]]:
            for denoise in [[], ["--no-denoise"]]:
                args = ["--mode", "dsp"] + voice + denoise
                with self.subTest(args=args):
                    # A loaded machine can move one run's taps by a few ms; a stage left out of
                    # the report is off in every run, so a row gets a second run before it fails.
                    for attempt in range(2):
                        report, mouth, speaker, _ = self.live(args, clicks(8.0), seconds=5)
                        self.check_clean_run(report, seconds=5)
                        _, peak = lag_ms(envelope(mouth), envelope(speaker))
                        self.assertGreater(peak, 0.3, "the clicks did not reach the speaker")
                        measured = mean_lag_ms(mouth, speaker)
                        if abs(report["latency_ms"] - measured) <= STAGE_LATENCY_TOLERANCE_MS:
                            break
                    self.assertAlmostEqual(report["latency_ms"], measured, delta=STAGE_LATENCY_TOLERANCE_MS,
                                           msg=f"{args}: {report['latency']}")
                    rows[tuple(args)] = report
        # The pitch shifter and the denoiser delay by what they say.
        for (args, report) in rows.items():
            self.assertEqual(report["latency"]["pitch_shifter_ms"] > 0, "robot" not in args, args)
            self.assertEqual(report["latency"]["denoiser_ms"] > 0, "--no-denoise" not in args, args)

    def test_interrupt_stops_cleanly(self):
        record = self.path("record.wav")
        room = self.path("room.raw")
        self.rig.record(room)
        self.rig.play(np.concatenate([np.zeros(int(0.3 * RATE), np.int16), tone(440, 20.0)]))
        p = subprocess.Popen(self.command(["--json", "--mode", "dsp", "--record", record] + BARE), env=self.env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # Ctrl-C once the tone has been on the speaker for a while.
        deadline = time.monotonic() + RUN_TIMEOUT
        while time.monotonic() < deadline and p.poll() is None:
            time.sleep(0.1)
            _, speaker = self.rig.read_room(room)
            if np.count_nonzero(np.abs(speaker) > 0.2 * 32767) > 0.5 * RATE:
                break
        p.send_signal(signal.SIGINT)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        self.check_stderr(err, "SIGINT")
        self.assertEqual(p.returncode, 0, err)
        report = json.loads(out.splitlines()[-1])
        self.assertGreater(report["captured_s"], 0.5)
        self.assertEqual(report["underruns"], 0)
        self.assertIn("total_in_frames", report["stream"])  # the library's statistics: it was stopped
        recorded = read_wav16(record)[3]
        self.assertAlmostEqual(len(recorded) / RATE, report["record_s"], delta=0.01)
        self.assertGreater(np.max(np.abs(recorded)), 0.2 * 32767)

    def test_refusals(self):
        dsp = ["--mode", "dsp"]
        for args, message in [
            (dsp + ["--input", "nosuch"], 'input device "nosuch": Invalid device'),
            (dsp + ["--output", "99"], 'output device "99": Invalid device'),
            (dsp + ["--input", "playonly"], 'input device "playonly": Invalid number of channels'),
            (dsp + ["--input", "unpaced", "--output", "unpaced"], '"unpaced" delivers audio faster than real time'),
            # Two of the sound server's sinks have it in their description.
            (dsp + ["--output", "remapped"], 'output device "remapped" is ambiguous: "mouth" "speaker"'),
            (dsp + ["--virtual-mic", "bad/name"], '--virtual-mic "bad/name": a name of 1 to 48 letters'),
            (dsp + ["--virtual-mic", "--output", "speaker"], "--virtual-mic plays into its own sink: leave out --output"),
            # The networks would quietly take their first voice, and a new process has no custom one.
            (["--voice", "nobody"], 'no voice named "nobody" (voices: female, deep, robot;'),
            # DSP mode would pass a typo through unchanged: only "none" asks for that.
            (dsp + ["--voice", "femal"], 'no voice named "femal" (voices: female, deep, robot;'),
            (["--voice", "custom"], "add --clone REF.wav"),
        ]:
            with self.subTest(args=args):
                t0 = time.monotonic()
                p = subprocess.run(self.command(["--seconds", "5"] + args), env=self.env,
                                   capture_output=True, text=True, timeout=RUN_TIMEOUT)
                self.check_stderr(p.stderr, args)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertTrue(p.stderr.startswith("kaltrane: "), p.stderr)
                self.assertIn(message, p.stderr)
                self.assertEqual(p.stdout, "")
                self.assertLess(time.monotonic() - t0, 5, "an unpaced device must be caught at once")

    def test_example_program(self):
        example = os.environ.get("KT_LIVE_EXAMPLE")
        if not example:
            self.skipTest("KT_LIVE_EXAMPLE does not name examples/live_portaudio")
        # The host example in DSP mode with "none": the tone at the microphone reaches the speaker.
        room = self.path("room.raw")
        self.rig.record(room)
        self.rig.play(np.concatenate([np.zeros(int(0.3 * RATE), np.int16), tone(440, 6.0)]))
        p = subprocess.run([example, os.path.join(MODELS, "const"), "none", "2", '{"mode":"dsp"}'], env=self.env,
                           capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.check_stderr(p.stderr, "example")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertRegex(p.stdout, r'stream: \{"processed_ms":')
        self.rig.stop_clients()
        _, speaker = self.rig.read_room(room)
        self.assertGreater(np.count_nonzero(np.abs(speaker) > 0.25 * 32767), 0.5 * RATE)

    def test_list_devices(self):
        p = subprocess.run([TOOL, "--json", "live", "--list-devices"], env=self.env, capture_output=True, text=True,
                           timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")  # nothing of the probing of other sound systems
        listing = json.loads(p.stdout)
        devices = {d["name"]: d for d in listing["devices"]}
        self.assertTrue(devices["default"]["default_input"] and devices["default"]["default_output"])
        self.assertEqual(devices["playonly"]["input_channels"], 0)
        self.assertGreater(devices["playonly"]["output_channels"], 0)
        # The sound server's own devices, by name, with their descriptions.
        server = listing["sound_server"]
        self.assertTrue(server["running"])
        sources = {d["name"]: d for d in server["sources"]}
        sinks = {d["name"]: d for d in server["sinks"]}
        self.assertEqual((sources["mic"]["default"], sources["mic"]["monitor"], sources["mic"]["channels"]),
                         (True, False, 1))
        self.assertTrue(sources["room.monitor"]["monitor"])
        self.assertEqual((sinks["speaker"]["default"], sinks["room"]["channels"]), (True, 2))
        self.assertEqual(sinks["room"]["description"], "Null Output")
        out = subprocess.run([TOOL, "live", "--list-devices"], env=self.env, capture_output=True, text=True,
                             timeout=RUN_TIMEOUT).stdout
        self.assertRegex(out, r"\n +\d+  default +ALSA +\d+ +\d+ +\d+  \(default input and output\)")
        self.assertRegex(out, r"\n    mic +Remapped Monitor of Null Output +1 ch +16000 Hz  \(default\)\n")
        self.assertRegex(out, r"\n    room +Null Output +2 ch +16000 Hz\n")

        # No sound server: the list says so, and the ALSA devices are still there.
        gone = dict(self.env, PULSE_SERVER="unix:" + self.path("no-server"))
        for args in [["live", "--list-devices"], ["--json", "live", "--list-devices"]]:
            p = subprocess.run([TOOL] + args, env=gone, capture_output=True, text=True, timeout=RUN_TIMEOUT)
            self.assertEqual(p.returncode, 0, p.stderr)
            if "--json" in args:
                listing = json.loads(p.stdout)
                self.assertEqual(listing["sound_server"], {"running": False, "error": "Connection refused"})
                self.assertIn("unpaced", [d["name"] for d in listing["devices"]])
            else:
                self.assertIn("\nno sound server (PulseAudio or PipeWire's PulseAudio server): Connection refused\n",
                              p.stdout)
                self.assertIn(" unpaced ", p.stdout)

    def pactl(self, *args):
        return subprocess.run(["pactl"] + list(args), env=self.env, capture_output=True, text=True,
                              timeout=RUN_TIMEOUT, check=True).stdout

    def test_devices_by_the_sound_servers_names(self):
        # A second sink: the converted clicks must reach it alone when it is named, by its name
        # or a part of its description.
        module = self.pactl("load-module", "module-null-sink", "sink_name=other", f"rate={RATE}", "channels=1",
                            "sink_properties=device.description=Headset_Elsewhere").strip()
        self.addCleanup(self.pactl, "unload-module", module)
        for output in ["other", "headset_else"]:
            with self.subTest(output=output):
                other = self.path("other.raw")
                with open(other, "wb") as f:
                    elsewhere = subprocess.Popen(["parec", "-d", "other.monitor", "--raw", "--format=s16le",
                                                  f"--rate={RATE}", "--channels=1", "--latency-msec=10"],
                                                 env=self.env, stdout=f, stderr=subprocess.DEVNULL)
                self.rig.clients.append(elsewhere)
                report, _, speaker, _ = self.live(
                    ["--mode", "dsp", "--voice", "none", "--input", "mic", "--output", output] + BARE, clicks(6.0))
                self.check_clean_run(report)
                self.rig.stop_clients()
                # Two recordings that started apart: the clicks' count and height, not their time.
                heard = np.fromfile(other, dtype="<i2")
                onsets = lambda x: int(np.count_nonzero(np.diff((np.abs(x) > 10000).astype(np.int8)) == 1))
                # Gaps of at most 0.45 s: at least four clicks in the two seconds captured.
                self.assertGreaterEqual(onsets(heard), 4, "the clicks did not reach the sink " + output)
                self.assertAlmostEqual(np.max(np.abs(heard)), 20000, delta=200)
                self.assertLess(np.max(np.abs(speaker)), 100, "the default speaker played too")

    def virtual_mic_modules(self, name="kaltrane"):
        lines = self.pactl("list", "short", "modules").splitlines()
        return [line for line in lines if f"sink_name={name}-sink " in line or f"source_name={name} " in line]

    def wait_for(self, predicate, what):
        deadline = time.monotonic() + RUN_TIMEOUT
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def start_virtual_mic(self, *args, seconds=None):
        cmd = self.command((["--json", "--seconds", str(seconds)] if seconds else []) +
                           ["--mode", "dsp", "--voice", "robot", "--virtual-mic", *args])
        p = subprocess.Popen(cmd, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        name = args[0] if args else "kaltrane"
        # Running once its sink plays: the stream has started, and Ctrl-C is the tool's to handle.
        playing = lambda: any(line.split("\t")[1:2] == [name + "-sink"] and line.endswith("RUNNING")
                              for line in self.pactl("list", "short", "sinks").splitlines())
        self.wait_for(lambda: playing() or p.poll() is not None, "the virtual microphone did not start")
        self.assertEqual(len(self.virtual_mic_modules(name)), 2)
        return p

    def test_virtual_microphone_carries_the_converted_voice(self):
        # A second program records the virtual source: it must get the robot's 1 kHz tone with
        # its sidebands at 840 and 1160 Hz, each a third of the carrier.
        self.rig.play(np.concatenate([np.zeros(int(0.3 * RATE), np.int16), tone(1000, 8.0)]))
        time.sleep(0.2)
        p = self.start_virtual_mic(seconds=4)
        recording = self.path("virtual.raw")
        with open(recording, "wb") as f:
            other = subprocess.Popen(["parec", "-d", "kaltrane", "--raw", "--format=s16le", f"--rate={RATE}",
                                      "--channels=1", "--latency-msec=10"], env=self.env, stdout=f,
                                     stderr=subprocess.DEVNULL)
        self.rig.clients.append(other)
        out, err = p.communicate(timeout=RUN_TIMEOUT)
        self.check_stderr(err, "--virtual-mic")
        self.assertEqual(p.returncode, 0, err)
        report = json.loads(out.splitlines()[-1])
        self.assertEqual(report["output_device"], "kaltrane-sink")
        # The sink keeps pace from the start instead of taking the voice in two-second blocks.
        self.assertLess(report["latency_ms"], report["expected_latency_ms"] + LATENCY_TOLERANCE_MS, report)
        self.assertEqual(report["underruns"], 0)
        self.rig.stop_clients()
        heard = np.fromfile(recording, dtype="<i2").astype(np.float64)
        loud = np.nonzero(np.abs(heard) > 0.1 * 32767)[0]
        self.assertGreater(len(loud), 0, "nothing reached the virtual microphone")
        steady = heard[loud[0] + RATE // 10: loud[0] + RATE // 10 + RATE]
        self.assertEqual(len(steady), RATE, "under a second of converted voice reached the virtual microphone")
        spectrum = np.abs(np.fft.rfft(steady * np.hanning(len(steady))))
        self.assertAlmostEqual(spectrum[840] / spectrum[1000], 1 / 3, delta=0.05)
        self.assertAlmostEqual(spectrum[1160] / spectrum[1000], 1 / 3, delta=0.05)
        self.assertEqual(self.virtual_mic_modules(), [])

    def test_virtual_microphone_is_removed_however_live_ends(self):
        # Ctrl-C and an error: removed. A killed run leaves its pair; the next run replaces it
        # (one pair while it runs, none after), and a running one is never taken over.
        p = self.start_virtual_mic("call_mic")
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(p.returncode, 0, err)
        self.assertIn('virtual microphone "call_mic": pick it as the microphone', err)
        self.assertEqual(self.virtual_mic_modules("call_mic"), [])

        failing = subprocess.run(self.command(["--voice", "nobody", "--virtual-mic", "call_mic"]), env=self.env,
                                 capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(failing.returncode, 1)
        self.assertIn('no voice named "nobody"', failing.stderr)
        self.assertEqual(self.virtual_mic_modules("call_mic"), [])

        killed = self.start_virtual_mic("call_mic")
        killed.kill()
        killed.wait()
        self.assertEqual(len(self.virtual_mic_modules("call_mic")), 2)
        again = self.start_virtual_mic("call_mic")
        self.assertEqual(len(self.virtual_mic_modules("call_mic")), 2)
        second = subprocess.run(self.command(["--mode", "dsp", "--virtual-mic", "call_mic", "--seconds", "1"]),
                                env=self.env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
        self.assertEqual(second.returncode, 1)
        self.assertIn(f'the virtual microphone "call_mic" is in use by kaltrane process {again.pid}', second.stderr)
        self.assertEqual(len(self.virtual_mic_modules("call_mic")), 2)
        again.send_signal(signal.SIGINT)
        again.communicate(timeout=RUN_TIMEOUT)
        self.assertEqual(again.returncode, 0)
        self.assertEqual(self.virtual_mic_modules("call_mic"), [])


if __name__ == "__main__":
    run_suite(sys.modules[__name__])
