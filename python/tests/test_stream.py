"""kaltrane.Stream: options, the sample types going in and out, the statistics, and the stream's
life next to init, cleanup and other Stream objects.

In DSP mode a voice name without an effect passes the samples through unchanged, and N input
samples give N output samples: that makes what reached the library visible in what comes back.
"""
import array
import os
import time
import unittest

import support
from support import TempDirCase, models, tone

import kaltrane

try:
    import numpy
except ImportError:
    numpy = None

PLAIN = "none"  # the DSP pass-through: output equals the input
# The stages in front of the converter, which Stream turns on by default, off: with them the
# pass-through gives back exactly what went in.
RAW = {"denoise": False, "gate_db": None}


def read_exactly(stream, count, timeout_s=20.0):
    """Reads until count samples came back (or the deadline passed)."""
    got = array.array("h")
    deadline = time.monotonic() + timeout_s
    while len(got) < count and time.monotonic() < deadline:
        got.extend(stream.read(count - len(got)))
    return got


def read_for(stream, seconds):
    """Everything that comes back within the given time."""
    got = array.array("h")
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        got.extend(stream.read(4096))
    return got


class StreamCase(TempDirCase):
    def setUp(self):
        super().setUp()
        kaltrane.init(models())
        self.addCleanup(kaltrane.cleanup)

    def assertRaisesBoth(self, exception, call, *args, **kwargs):
        """call raises Python's own exception, as a kaltrane.Error."""
        with self.assertRaises(exception) as caught:
            call(*args, **kwargs)
        self.assertIsInstance(caught.exception, kaltrane.Error)


class SamplesTest(StreamCase):
    def inputs(self):
        samples = tone(640)
        kinds = {
            "bytes": samples.tobytes(),
            "bytearray": bytearray(samples.tobytes()),
            "memoryview of bytes": memoryview(samples.tobytes()),
            "array('h')": array.array("h", samples),
            "list": list(samples),
            "tuple": tuple(samples),
            "generator": (s for s in samples),
            "range": range(-320, 320),
        }
        if numpy is not None:
            a = numpy.array(samples, dtype=numpy.int16)
            frozen = a.copy()
            frozen.flags.writeable = False
            kinds["numpy"] = a
            kinds["numpy read-only"] = frozen
            kinds["numpy strided"] = numpy.repeat(a, 2)[::2]
            kinds["numpy column of a stereo pair"] = numpy.stack([a, -a], axis=1)[:, 0]
        return kinds

    def test_every_input_kind_comes_back_unchanged(self):
        for name, given in self.inputs().items():
            with self.subTest(name):
                expected = array.array("h", range(-320, 320)) if name == "range" else tone(640)
                with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
                    self.assertEqual(stream.write(given), 640)
                    self.assertEqual(read_exactly(stream, 640), expected)
                self.assertEqual(stream.statistics["total_in_frames"], 640)

    def test_read_into_fills_the_callers_buffer(self):
        buffers = {"array('h')": array.array("h", [0] * 640), "bytearray": bytearray(1280)}
        if numpy is not None:
            buffers["numpy"] = numpy.zeros(640, dtype=numpy.int16)
        for name, buffer in buffers.items():
            with self.subTest(name):
                with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
                    stream.write(tone(640))
                    got, deadline = 0, time.monotonic() + 20
                    while got < 640 and time.monotonic() < deadline:
                        got += stream.read_into(memoryview(buffer).cast("B")[2 * got:])
                self.assertEqual(got, 640)
                self.assertEqual(bytes(buffer), tone(640).tobytes())

    def test_samples_that_are_not_int16_mono_are_refused(self):
        cases = {
            "floats": ([0.5, 1.5], TypeError),
            "out of range": ([0, 40000], OverflowError),
            "array('i')": (array.array("i", [1, 2]), TypeError),
            "odd byte count": (b"\x01\x02\x03", ValueError),
            "text": ("abc", TypeError),
            "None": (None, TypeError),
            "an int": (5, TypeError),
        }
        if numpy is not None:
            cases.update({
                "numpy complex": (numpy.zeros(4, numpy.complex64), TypeError),
                "numpy bool": (numpy.zeros(4, bool), TypeError),
                "numpy 3-D": (numpy.zeros((4, 2, 2), numpy.float32), ValueError),
            })
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
            for name, (given, exception) in cases.items():
                with self.subTest(name):
                    self.assertRaisesBoth(exception, stream.write, given)
            # The refusal of a list of floats says how to hand floats in.
            with self.assertRaises(TypeError) as caught:
                stream.write([0.5, 0.25])
            self.assertIn("array('f', samples)", str(caught.exception))
            self.assertEqual(stream.write(b""), 0)
            self.assertEqual(stream.write([]), 0)
        self.assertEqual(stream.statistics["total_in_frames"], 0)

    def test_float_samples_in_and_out(self):
        ints = tone(3200)
        floats = numpy.asarray(ints, numpy.float64) / 32768 if numpy is not None else None
        inputs = {"array('f')": array.array("f", (v / 32768 for v in ints)),
                  "array('d')": array.array("d", (v / 32768 for v in ints))}
        if numpy is not None:
            inputs.update({"numpy float32": floats.astype(numpy.float32), "numpy float64": floats,
                           "numpy (frames, 2) float32": numpy.stack([floats, floats], 1).astype(numpy.float32),
                           "numpy int32": numpy.asarray(ints, numpy.int32) << 16})
        for name, samples in inputs.items():
            with self.subTest(name):
                with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW, seamless=False) as stream:
                    self.assertEqual(stream.write(samples), 3200)
                    got = read_exactly(stream, 3200)
                self.assertEqual(list(got), list(ints))
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW, seamless=False) as stream:
            stream.write(ints)
            got = array.array("f")
            deadline = time.monotonic() + 20
            while len(got) < 3200 and time.monotonic() < deadline:
                got.extend(stream.read(3200 - len(got), as_float=True))
        self.assertEqual(got.typecode, "f")
        self.assertEqual([round(v * 32768) for v in got], list(ints))

    @unittest.skipIf(numpy is None, "needs numpy")
    def test_any_rate_in_and_out(self):
        # Through the pass-through, a tone at the caller's rate comes back at that rate, the
        # same tone, as many samples as went in: the resampling adds no delay.
        for rate in [8000, 22050, 44100, 48000]:
            with self.subTest(rate=rate):
                x = 0.5 * numpy.sin(2 * numpy.pi * 440 * numpy.arange(rate) / rate)
                got = array.array("f")
                with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW, rate=numpy.int64(rate)) as stream:
                    for k in range(0, rate, 997):  # pieces of odd sizes
                        self.assertEqual(stream.write(x[k:k + 997].astype(numpy.float32)), len(x[k:k + 997]))
                        got.extend(stream.read(4096, as_float=True))
                deadline = time.monotonic() + 20
                while len(got) < rate and time.monotonic() < deadline:
                    got.extend(stream.read(rate - len(got), as_float=True))
                got = numpy.asarray(got, numpy.float64)
                self.assertEqual(len(got), rate)
                # The seamless stream's own start-up delay (whole 16 kHz samples), then the tone.
                n = numpy.arange(len(got))

                def error(delay):
                    want = 0.5 * numpy.sin(2 * numpy.pi * 440 * (n / rate - delay / 16000))
                    return numpy.abs(got - want)[n >= delay * rate / 16000 + 200][:-200].max()

                delay = min(range(2000), key=error)
                self.assertLess(error(delay), 0.01, (rate, delay))
        with self.assertRaises(kaltrane.ArgumentError):
            kaltrane.Stream(rate=999)
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW, rate=48000) as stream:
            with self.assertRaises(kaltrane.ArgumentError):
                stream.read_into(array.array("h", bytes(64)))

    def test_unscaled_floats_warn_and_clip(self):
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW, seamless=False) as stream:
            with self.assertWarns(kaltrane.ClippingWarning) as caught:
                stream.write(array.array("f", [30.0] * 300 + [0.5] * 20))
            got = read_exactly(stream, 320)
        self.assertEqual(caught.warning.clipped, 300)
        self.assertEqual(list(got)[:300], [32767] * 300)

    def test_typos_are_refused_before_the_stream_starts(self):
        for voice, mode in [("nope", None), ("femal", "dsp"), ("none", None)]:
            with self.subTest(voice=voice, mode=mode):
                with self.assertRaises(kaltrane.UnknownVoiceError) as caught:
                    kaltrane.Stream(voice=voice, mode=mode).start()
                self.assertIn("voices: female, deep, robot", str(caught.exception))
        kaltrane.Stream(voice="DEEP", mode="dsp", latency_ms=numpy.int64(40) if numpy is not None else 40,
                        pitch_semitones=numpy.float32(2) if numpy is not None else 2.0).start().stop()

    def test_read_arguments(self):
        cases = [(lambda s: s.read(0), ValueError), (lambda s: s.read(-5), ValueError),
                 (lambda s: s.read(2.5), TypeError), (lambda s: s.read_into(b"\0\0"), TypeError),
                 (lambda s: s.read_into(bytearray(3)), ValueError),
                 (lambda s: s.read_into(array.array("h")), ValueError),
                 (lambda s: s.read_into(array.array("f", [0.0])), TypeError)]
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
            for k, (call, exception) in enumerate(cases):
                with self.subTest(case=k):
                    self.assertRaisesBoth(exception, call, stream)
            # A float buffer is pointed to the float read.
            with self.assertRaises(TypeError) as caught:
                stream.read_into(array.array("f", [0.0]))
            self.assertIn("as_float=True", str(caught.exception))


    def test_huge_read_allocates_only_the_ring(self):
        # The request once became a buffer of its own size: 2 GB for read(10**9).
        import tracemalloc
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
            stream.write(tone(640))
            tracemalloc.start()
            try:
                got = read_exactly(stream, 640)
                got.extend(stream.read(10**9))
                _, peak = tracemalloc.get_traced_memory()
            finally:
                tracemalloc.stop()
        self.assertEqual(got, tone(640))
        self.assertLess(peak, 8 * kaltrane.RING_CAPACITY)  # bytes: the ring twice over, at most


class OptionsTest(StreamCase):
    def test_options_set_mode_and_chunk(self):
        # (voice, options, chunk in samples). A neural chunk of 40 ms is too short for the
        # networks and passes through unchanged, which tells neural from DSP mode.
        cases = [(PLAIN, {"mode": "dsp"}, 320),
                 (PLAIN, {"mode": "DSP", "latency_ms": 100}, 1600),
                 (PLAIN, {"mode": "dsp", "latency_ms": 20}, 320),
                 ("female", {"mode": "neural", "latency_ms": 40}, 640)]
        for voice, options, chunk in cases:
            with self.subTest(voice=voice, **options):
                samples = tone(3 * chunk // 2)
                with kaltrane.Stream(voice=voice, seamless=False, **options, **RAW) as stream:
                    # The library's own word on the chunk, not a figure worked out here.
                    self.assertEqual(stream.chunk_samples, chunk)
                    self.assertEqual(stream.delay_samples, 0)
                    self.assertEqual(stream.facts["ignored_keys"] + stream.facts["unknown_keys"], [])
                    stream.write(samples)
                    self.assertEqual(read_exactly(stream, chunk), samples[:chunk])
                    self.assertEqual(len(read_for(stream, 0.3)), 0, "half a chunk came back")
                self.assertEqual(stream.statistics["total_out_frames"], chunk)

    def test_seamless_by_default_hands_back_every_sample(self):
        # The half chunk that a chunked stream leaves behind comes out at the stop, and a neural
        # stream gives back exactly as many samples as went in, whatever the converter renders.
        samples = tone(480)
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
            stream.write(samples)
        self.assertEqual(read_exactly(stream, 480), samples)
        with kaltrane.Stream(voice="female") as stream:
            stream.write(tone(5000))
        self.assertEqual(len(read_exactly(stream, 5000)), 5000)
        self.assertEqual(stream.statistics["total_out_frames"], 5000)

    def test_the_library_reports_the_seamless_delay_and_the_chunk_faults(self):
        with kaltrane.Stream(voice="female") as stream:
            self.assertTrue(stream.facts["seamless"])
            self.assertGreater(stream.delay_samples, 0)
            stream.write(tone(5000))
        self.assertEqual(stream.statistics["delay_frames"], stream.delay_samples)
        for key in ("passed_through_chunks", "empty_chunks", "capped_chunks"):
            self.assertEqual(stream.statistics[key], 0)
        with kaltrane.Stream(voice="female", latency_ms=40, seamless=False) as stream:
            stream.write(tone(640))
            read_exactly(stream, 640)
        self.assertEqual(stream.statistics["passed_through_chunks"], 1)
        self.assertEqual(stream.statistics["last_chunk_error"], "Invalid inference parameters")

    def test_a_read_wait_of_zero_never_waits(self):
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW, read_wait_ms=0) as stream:
            self.assertEqual(stream.facts["options"]["read_wait_ms"], 0)
            started = time.monotonic()
            for _ in range(20):
                self.assertEqual(len(stream.read(64)), 0)
            # 20 waiting reads take 400 ms at least: a DSP stream given nothing never signals.
            self.assertLess(time.monotonic() - started, 0.2)

    def test_unusable_options_are_refused_in_python(self):
        cases = [({"mode": 3}, TypeError), ({"mode": "fast"}, ValueError),
                 ({"latency_ms": 19}, ValueError), ({"latency_ms": 1001}, ValueError),
                 ({"latency_ms": 100.0}, TypeError), ({"latency_ms": True}, TypeError),
                 ({"latency_ms": "100"}, TypeError), ({"voice": 5}, TypeError),
                 ({"seamless": 1}, TypeError), ({"pitch_semitones": "3"}, TypeError),
                 ({"pitch_semitones": 12.5}, ValueError),
                 ({"voice": "fe\0male"}, ValueError), ({"read_wait_ms": 21}, ValueError),
                 ({"read_wait_ms": 0.0}, TypeError)]
        for kwargs, exception in cases:
            with self.subTest(**kwargs):
                self.assertRaisesBoth(exception, kaltrane.Stream, **kwargs)


class LifecycleTest(StreamCase):
    def test_statistics_on_exit(self):
        with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
            self.assertTrue(stream.running)
            stream.write(tone(960))
            self.assertEqual(len(read_exactly(stream, 960)), 960)
            self.assertIsNone(stream.statistics)
        stats = stream.statistics
        self.assertFalse(stream.running)
        # The library's default members first; the binding asks for the extended ones after.
        self.assertEqual(list(stats)[:7], ["processed_ms", "total_time_ms", "avg_latency_ms",
                                           "dropped_frames", "total_in_frames", "total_out_frames",
                                           "realtime"])
        self.assertEqual(stats["lost_output_frames"], 0)
        self.assertEqual((stats["total_in_frames"], stats["total_out_frames"],
                          stats["dropped_frames"], stats["realtime"]), (960, 960, 0, True))
        self.assertEqual(stats["processed_ms"], 60)
        self.assertIs(stream.stop(), stats, "a second stop hands back the same statistics")

    def test_explicit_start_stop_and_draining_after_stop(self):
        stream = kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW)
        self.assertIsNone(stream.stop(), "a stream never started has no statistics")
        self.assertIs(stream.start(), stream)
        stream.write(tone(3200))
        before = read_exactly(stream, 320)
        stats = stream.stop()
        after = read_for(stream, 0.1)
        self.assertEqual(len(before) + len(after), stats["total_out_frames"])
        self.assertEqual(before + after, tone(3200)[:stats["total_out_frames"]])

    def test_exception_in_the_block_stops_the_stream_and_propagates(self):
        with self.assertRaises(KeyError):
            with kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW) as stream:
                stream.write(tone(320))
                raise KeyError("boom")
        self.assertFalse(stream.running)
        self.assertEqual(stream.statistics["total_in_frames"], 320)
        kaltrane.Stream(mode="dsp").start().stop()  # the library's stream is free again

    def test_library_refusals_raise_with_its_message(self):
        clip = support.write_wav(self.path("ref.wav"), tone(8000, 22050))
        with kaltrane.Stream(mode="dsp") as running:
            with self.assertRaises(kaltrane.Error) as caught:
                kaltrane.Stream(mode="dsp").start()
            self.assertEqual(str(caught.exception), "Real-time streaming is already running")
            self.assertEqual(caught.exception.function, "kaltrane_rt_start_ex")
            self.assertTrue(running.running)
            running.write(tone(320))
        with self.assertRaises(kaltrane.Error) as caught:
            kaltrane.Stream(voice="CUSTOM", mode="dsp").start()
        self.assertEqual(str(caught.exception),
                         "Custom voice selected but no reference audio loaded (kaltrane_load_voice)")
        kaltrane.load_voice(clip)
        kaltrane.Stream(voice="custom", mode="dsp").start().stop()
        kaltrane.cleanup()
        with self.assertRaises(kaltrane.Error) as caught:
            kaltrane.Stream(mode="dsp").start()
        self.assertEqual(str(caught.exception), "kaltrane is not initialized")

    def test_a_stream_left_running_at_exit_is_stopped_quietly(self):
        # The reference models' graphs make ONNX Runtime complain when the process tears the
        # runtime down under a running stream; the test models' tiny graphs do not.
        reference = os.path.join(os.path.dirname(support.MODELS), "reference-models")
        if not os.path.isdir(reference):
            self.skipTest("no reference models beside the test models")
        code = (f"import kaltrane\nkaltrane.init({reference!r})\n"
                "s = kaltrane.Stream(voice='deep').start()\ns.write(bytes(2 * 16000))\n")
        env = dict(os.environ)
        p = support.python(code, env)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stderr, "")

    def test_writing_to_a_stream_that_does_not_run(self):
        stream = kaltrane.Stream(mode="dsp")
        with self.assertRaises(kaltrane.Error) as caught:
            stream.write(tone(320))
        self.assertEqual(caught.exception.function, "kaltrane_rt_write")
        stream.start().stop()
        self.assertRaises(kaltrane.Error, stream.write, tone(320))

    def test_init_and_cleanup_end_the_stream_and_keep_its_statistics(self):
        for name, end in [("cleanup", kaltrane.cleanup), ("init", lambda: kaltrane.init(models()))]:
            with self.subTest(name):
                kaltrane.init(models())
                old = kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW).start()
                old.write(tone(640))
                self.assertEqual(len(read_exactly(old, 640)), 640)
                end()
                self.assertFalse(old.running)
                self.assertEqual(old.statistics["total_in_frames"], 640)
                self.assertRaises(kaltrane.Error, old.write, tone(320))

                kaltrane.init(models())
                new = kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW).start()
                self.assertEqual(old.stop()["total_in_frames"], 640)
                self.assertTrue(new.running, "stopping the old stream stopped the new one")
                with self.assertRaises(kaltrane.Error):
                    old.read(10)  # would take the new stream's output
                new.write(tone(320))
                self.assertEqual(len(read_exactly(new, 320)), 320)
                self.assertEqual(new.stop()["total_in_frames"], 320)


if __name__ == "__main__":
    unittest.main()


class StagesTest(StreamCase):
    """The stages around the converter: on by default here (noise suppression and the gate),
    and changed while the stream runs with set()."""

    def test_noise_suppression_and_the_gate_are_on_by_default(self):
        kaltrane.cleanup()
        kaltrane.init(models("const"))
        with kaltrane.Stream(voice="female") as stream:
            options = stream.facts["options"]
            self.assertIs(options["denoise"], True)
            self.assertEqual(options["gate_db"], -50.0)
            self.assertEqual(stream.facts["latency"]["denoiser_ms"], 10.0)
            # The constant converter answers silence with -6 dBFS of its own; the gate
            # silences that after it too.
            stream.write(bytes(2 * 16000))
        out = read_exactly(stream, 16000)
        self.assertEqual(len(out), 16000)
        self.assertLess(max(abs(v) for v in out), 33)  # below -60 dBFS
        self.assertGreater(stream.statistics["gated_ms"], 900.0)
        with kaltrane.Stream(voice="female", **RAW) as stream:
            self.assertNotIn("denoise", stream.facts["options"])
            self.assertEqual(stream.facts["latency"]["denoiser_ms"], 0.0)
            stream.write(bytes(2 * 16000))
        self.assertGreater(max(abs(v) for v in read_exactly(stream, 16000)), 1000)
        self.assertEqual(stream.statistics["gated_ms"], 0.0)

    def test_gains_at_start_and_while_running(self):
        samples = tone(3200, level=8000)
        with kaltrane.Stream(voice=PLAIN, mode="dsp", input_gain_db=6.0206, **RAW) as stream:
            stream.write(samples)
            doubled = read_exactly(stream, 3200)
            stream.set(input_gain_db=0, output_gain_db=-6.0206)
            # A change applies at the next chunk: the chunks written after it are halved (after
            # the fade of the first 10 ms).
            stream.write(samples)
            halved = read_exactly(stream, 3200)
        for got, want, factor in ((doubled, samples, 2.0), (halved[160:], samples[160:], 0.5)):
            self.assertTrue(all(abs(g - w * factor) <= 1.0 for g, w in zip(got, want)))
        self.assertEqual(stream.statistics["clipped_samples"], 0)

    def test_set_changes_voice_pitch_bypass_and_the_stages(self):
        samples = tone(16000, level=8000)
        with kaltrane.Stream(voice="female", mode="dsp") as stream:
            changes = [{"voice": "deep"}, {"pitch_semitones": 3}, {"bypass": True}, {"bypass": False},
                       {"denoise": False, "gate_db": None}, {"gate_db": -60}, {"voice": "ROBOT", "output_gain_db": -3}]
            for k, change in enumerate(changes):
                with self.subTest(**change):
                    stream.set(**change)
                    stream.write(samples[k * 2000:(k + 1) * 2000])
            stream.set()  # nothing to change
        self.assertEqual(len(read_exactly(stream, 14000)), 14000)

    def test_set_refusals_change_nothing(self):
        stream = kaltrane.Stream(voice=PLAIN, mode="dsp", **RAW)
        with self.assertRaises(kaltrane.Error):
            stream.set(bypass=True)  # not running
        cases = [({"loudness": 1}, TypeError), ({"bypass": 1}, TypeError), ({"denoise": "yes"}, TypeError),
                 ({"gate_db": 1}, ValueError), ({"gate_db": "-50"}, TypeError), ({"input_gain_db": 41}, ValueError),
                 ({"output_gain_db": float("nan")}, ValueError), ({"pitch_semitones": 13}, ValueError),
                 ({"voice": "nobody"}, ValueError), ({"voice": 3}, TypeError)]
        samples = tone(640)
        with stream:
            for change, exception in cases:
                with self.subTest(**change):
                    self.assertRaisesBoth(exception, stream.set, **change)
            # The library's own refusal: no custom voice was learnt.
            with self.assertRaises(kaltrane.UnknownVoiceError) as caught:
                stream.set(voice="custom", bypass=True)
            self.assertEqual(caught.exception.function, "kaltrane_rt_set")
            stream.write(samples)
            self.assertEqual(read_exactly(stream, 640), samples)
