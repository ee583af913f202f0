"""convert() on samples in memory, convert_file() with progress, cancelling and strict voices,
the exceptions and their standard bases, threads and the package's version.

The observe models write what reached the converter (the spectrogram's size and sum, the
input's measured speaker) as the output, so equal outputs mean equal inputs to the networks.
"""
import array
import os
import signal
import threading
import unittest

import numpy

import support
from support import TempDirCase, models, read_wav, tone, write_wav

import kaltrane


def as_written(samples):
    """float samples as the library's WAV writer stores them: clipped, x 32767, truncated."""
    x = numpy.asarray(samples, dtype=numpy.float32)
    v = numpy.trunc(numpy.clip(numpy.nan_to_num(x, nan=0.0), -1.0, 1.0) * numpy.float32(32767))
    return v.astype(numpy.int16)


class ConvertCase(TempDirCase):
    models = "observe"

    def setUp(self):
        super().setUp()
        kaltrane.init(models(self.models))
        self.addCleanup(kaltrane.cleanup)


class InMemoryTest(ConvertCase):
    def test_same_result_as_the_file_whatever_the_input_type(self):
        ints = tone(20000, 44100, hz=180)
        wav = write_wav(self.path("in.wav"), ints, rate=44100)
        kaltrane.convert_file(wav, self.path("out.wav"), voice="deep")
        rate, _, from_file = read_wav(self.path("out.wav"))
        self.assertEqual(rate, 22050)
        floats = numpy.asarray(ints, dtype=numpy.float32) / 32768
        inputs = {
            "numpy int16": numpy.asarray(ints, dtype=numpy.int16),
            "numpy float32": floats,
            "numpy float64": floats.astype(numpy.float64),
            "numpy float32, every other of twice as many": numpy.repeat(floats, 2)[::2],
            "array('h')": ints,
            "array('f')": array.array("f", floats.tobytes()),
            "array('d')": array.array("d", floats.astype(numpy.float64).tobytes()),
            "list of floats": floats.tolist(),
            "read-only bytes as float32": memoryview(floats.tobytes()).cast("f"),
            # What soundfile and sounddevice hand out: (frames, channels), any dtype.
            "numpy int32": numpy.asarray(ints, dtype=numpy.int32) << 16,
            "numpy (frames, 1) float64": floats.astype(numpy.float64).reshape(-1, 1),
            "numpy (frames, 2) float32": numpy.stack([floats, floats], axis=1),
            "numpy (frames, 2) int16": numpy.stack([ints, ints], axis=1).astype(numpy.int16),
        }
        for name, samples in inputs.items():
            with self.subTest(name):
                out = kaltrane.convert(samples, 44100, voice="deep")
                if isinstance(samples, numpy.ndarray):
                    self.assertIsInstance(out, numpy.ndarray)
                    self.assertEqual(out.dtype, numpy.float32)
                else:
                    self.assertIsInstance(out, array.array)
                    self.assertEqual(out.typecode, "f")
                numpy.testing.assert_array_equal(as_written(out), numpy.asarray(from_file, dtype=numpy.int16))

    def test_numpy_is_not_imported_for_other_input(self):
        code = (f"import array, sys, kaltrane\nkaltrane.init({models('const')!r})\n"
                "out = kaltrane.convert(array.array('h', [1000, -1000] * 4000), 22050)\n"
                "print(type(out).__name__, out.typecode, 'numpy' in sys.modules)\n")
        env = dict(os.environ, PYTHONPATH=support.PACKAGE_ROOT)
        result = support.python(code, env)
        self.assertEqual(result.stdout.split(), ["array", "f", "False"], result.stderr)

    def test_output_rate(self):
        samples = numpy.asarray(tone(22050, 22050), dtype=numpy.int16)
        kaltrane.init(models("const"))
        for out_rate in (16000, 22050, 44100, 48000):
            with self.subTest(out_rate=out_rate):
                out = kaltrane.convert(samples, 22050, out_rate=out_rate)
                self.assertAlmostEqual(len(out) / out_rate, 1.0, delta=0.02)
                report = kaltrane.convert_file(write_wav(self.path("in.wav"), tone(22050, 22050)),
                                               self.path("out.wav"), out_rate=out_rate)
                self.assertEqual(read_wav(self.path("out.wav"))[0], out_rate)
                self.assertAlmostEqual(report["duration_s"], 1.0, delta=0.02)

    def test_arguments_refused_before_the_library(self):
        good = numpy.zeros(4096, numpy.float32)
        value, kind = (kaltrane.ArgumentError, ValueError), (kaltrane.ArgumentTypeError, TypeError)
        cases = [
            ((numpy.zeros((4096, 2, 2), numpy.float32), 22050), {}, value),
            ((numpy.zeros(4096, numpy.complex64), 22050), {}, kind),
            ((numpy.zeros(4096, bool), 22050), {}, kind),
            ((numpy.zeros((4096, 0), numpy.float32), 22050), {}, value),
            ((b"\0\0\0\0", 22050), {}, kind),
            (("text", 22050), {}, kind),
            ((good, 0), {}, value),
            ((good, 22050.0), {}, kind),
            ((good, 22050, "de\0ep"), {}, value),
            ((good, 22050), {"out_rate": 7999}, value),
            ((good, 22050), {"pitch_semitones": 13}, value),
            ((numpy.zeros(0, numpy.float32), 22050), {}, value),
            ((good, 22050), {"out_rate": True}, kind),
            ((good, 22050), {"pitch_semitones": float("nan")}, value),
            ((good, 22050), {"pitch_semitones": "up"}, kind),
            ((good, 22050), {"strict_voice": 1}, kind),
        ]
        before = kaltrane.last_error()
        for args, kwargs, (ours, standard) in cases:
            with self.subTest(args=[type(a).__name__ for a in args], kwargs=kwargs):
                with self.assertRaises(ours) as caught:
                    kaltrane.convert(*args, **kwargs)
                self.assertIsInstance(caught.exception, standard)
        self.assertEqual(kaltrane.last_error(), before)


class NumbersAndScaleTest(ConvertCase):
    models = "const"

    def test_any_real_number_type_where_a_number_is_meant(self):
        from fractions import Fraction
        samples = numpy.zeros(4096, numpy.float32)
        for name, kwargs in [
            ("numpy int64 rate and out_rate", {"rate": numpy.int64(22050), "out_rate": numpy.int64(16000)}),
            ("numpy uint16 out_rate", {"rate": 22050, "out_rate": numpy.uint16(16000)}),
            ("numpy float32 pitch", {"rate": 22050, "pitch_semitones": numpy.float32(-3.5)}),
            ("Fraction pitch", {"rate": 22050, "pitch_semitones": Fraction(7, 2)}),
            ("numpy int32 pitch", {"rate": numpy.int32(22050), "pitch_semitones": numpy.int32(2)}),
        ]:
            with self.subTest(name):
                rate = kwargs.pop("rate")
                out = kaltrane.convert(samples, rate, **kwargs)
                want = int(kwargs.get("out_rate", 22050))
                self.assertAlmostEqual(len(out) / want, 4096 / int(rate), delta=0.01)
        report = kaltrane.convert_file(write_wav(self.path("in.wav"), tone(4096, 22050)), self.path("o.wav"),
                                       out_rate=numpy.int64(8000), pitch_semitones=numpy.float64(1))
        self.assertEqual(report["out_rate"], 8000)
        for value, exception in [(numpy.bool_(True), TypeError), (numpy.float32("nan"), ValueError),
                                 (numpy.complex64(1), TypeError), ("3", TypeError)]:
            with self.subTest(refused=repr(value)):
                with self.assertRaises(exception):
                    kaltrane.convert(samples, 22050, pitch_semitones=value)

    def test_too_short_says_the_minimum(self):
        short = write_wav(self.path("short.wav"), tone(660, 22050))  # 30 ms
        for call in (lambda: kaltrane.convert(numpy.zeros(660, numpy.float32) + 0.1, 22050),
                     lambda: kaltrane.convert_file(short, self.path("o.wav"))):
            with self.assertRaises(kaltrane.ArgumentError) as caught:
                call()
            self.assertIn("at least 47 ms", str(caught.exception))
        self.assertFalse(os.path.exists(self.path("o.wav")))

    def test_the_input_itself_is_replaced_only_in_place(self):
        src = write_wav(self.path("in.wav"), tone(22050, 22050))
        os.link(src, self.path("hard.wav"))
        os.symlink("in.wav", self.path("soft.wav"))
        with open(src, "rb") as f:
            before = f.read()
        for name, out in [("same path", src), ("another spelling", os.path.join(self.tmp, ".", "in.wav")),
                          ("hard link", self.path("hard.wav")), ("symbolic link", self.path("soft.wav"))]:
            with self.subTest(name):
                with self.assertRaises(kaltrane.ArgumentError) as caught:
                    kaltrane.convert_file(src, out)
                self.assertIn("in_place=True", str(caught.exception))
        with open(src, "rb") as f:
            self.assertEqual(f.read(), before)
        with self.assertRaises(kaltrane.ArgumentTypeError):
            kaltrane.convert_file(src, src, in_place="yes")
        kaltrane.convert_file(src, src, in_place=True)
        with open(src, "rb") as f:
            self.assertNotEqual(f.read(), before)

    def test_unscaled_floats_warn_with_the_count(self):
        samples = numpy.full(4096, 0.25, numpy.float32)
        samples[:100] = 30.0
        samples[100:110] = -2.0
        with self.assertWarns(kaltrane.ClippingWarning) as caught:
            kaltrane.convert(samples, 22050)
        self.assertEqual(caught.warning.clipped, 110)
        self.assertIn("110 of 4096 samples", str(caught.warning))
        import warnings
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            kaltrane.convert(numpy.clip(samples, -1, 1), 22050)  # in range: no warning
            kaltrane.convert(numpy.full(4096, 30000, numpy.int16), 22050)

    def test_voices_and_the_public_names(self):
        def names():
            return [v["name"] for v in kaltrane.voices()]
        self.assertEqual(names(), ["female", "deep", "robot"])
        kaltrane.load_voice(write_wav(self.path("ref.wav"), tone(8000, 22050)))
        self.assertEqual(names(), ["female", "deep", "robot", "custom"])
        kaltrane.cleanup()
        with self.assertRaises(kaltrane.Error):
            kaltrane.voices()
        public = {name for name in dir(kaltrane) if not name.startswith("_")}
        self.assertEqual(public - set(kaltrane.__all__), set())
        for name in kaltrane.__all__:
            self.assertTrue(hasattr(kaltrane, name), name)
        for module in ("os", "json", "ctypes", "array", "math", "signal", "threading"):
            self.assertFalse(hasattr(kaltrane, module), module)


class ProgressTest(ConvertCase):
    models = "const"

    def setUp(self):
        super().setUp()
        self.wav = write_wav(self.path("in.wav"), tone(3 * 22050, 22050))
        self.out = self.path("out.wav")

    def test_fractions_rise_to_one(self):
        seen = []
        kaltrane.convert_file(self.wav, self.out, progress=seen.append)
        self.assertGreater(len(seen), 0)
        self.assertEqual(seen, sorted(seen))
        self.assertTrue(all(0.0 <= f <= 1.0 for f in seen), seen)
        self.assertEqual(seen[-1], 1.0)

    def test_what_the_callback_raises_cancels_and_comes_out(self):
        class Stop(Exception):
            pass

        def stop(fraction):
            raise Stop(fraction)

        def interrupt(fraction):
            raise KeyboardInterrupt

        def cancel(fraction):
            raise kaltrane.CancelledError()

        def reenter(fraction):
            kaltrane.convert_file(self.wav, self.path("inner.wav"))

        for callback, kind in [(stop, Stop), (interrupt, KeyboardInterrupt), (cancel, kaltrane.CancelledError),
                               (reenter, kaltrane.Error)]:
            with self.subTest(kind.__name__):
                with self.assertRaises(kind):
                    kaltrane.convert_file(self.wav, self.out, progress=callback)
                self.assertFalse(os.path.exists(self.out), "a cancelled conversion leaves no output")
                self.assertFalse(os.path.exists(self.path("inner.wav")))
        # The library is usable again afterwards.
        kaltrane.convert_file(self.wav, self.out, progress=lambda f: None)
        self.assertTrue(os.path.exists(self.out))

    def test_ctrl_c_cancels(self):
        # SIGINT while the library runs: Python's own handler raises at the entry of the next
        # callback, where ctypes would only print and drop the exception. The signal comes
        # from a thread that the first callback releases as its last step: it needs the
        # interpreter lock, which it gets once the callback has gone back into the library.
        previous = signal.signal(signal.SIGINT, signal.default_int_handler)
        self.addCleanup(signal.signal, signal.SIGINT, previous)
        long = write_wav(self.path("long.wav"), tone(40 * 22050, 22050))
        seen = []
        returned = threading.Event()

        def press_ctrl_c():
            returned.wait()
            os.kill(os.getpid(), signal.SIGINT)

        sender = threading.Thread(target=press_ctrl_c)

        def first_starts_ctrl_c(fraction):
            seen.append(fraction)
            if len(seen) == 1:
                sender.start()
                returned.set()

        with self.assertRaises(KeyboardInterrupt):
            kaltrane.convert_file(long, self.out, progress=first_starts_ctrl_c)
        sender.join()
        self.assertFalse(os.path.exists(self.out), seen)
        self.assertNotIn(1.0, seen)
        self.assertIs(signal.getsignal(signal.SIGINT), signal.default_int_handler)

    def test_progress_must_be_callable(self):
        with self.assertRaises(kaltrane.ArgumentTypeError):
            kaltrane.convert_file(self.wav, self.out, progress=0.5)


class VoicesTest(ConvertCase):
    def test_unknown_voices_raise_unless_lenient(self):
        wav = write_wav(self.path("in.wav"), tone(8192, 22050))
        samples = numpy.asarray(tone(8192, 22050), dtype=numpy.int16)
        calls = {"convert_file": lambda **kw: kaltrane.convert_file(wav, self.path("out.wav"), **kw),
                 "convert": lambda **kw: kaltrane.convert(samples, 22050, **kw)}
        for name, call in calls.items():
            for voice in ("nobody", "custom"):
                with self.subTest(call=name, voice=voice):
                    if os.path.exists(self.path("out.wav")):
                        os.unlink(self.path("out.wav"))
                    with self.assertRaises(kaltrane.UnknownVoiceError) as caught:
                        call(voice=voice)
                    self.assertIsInstance(caught.exception, ValueError)
                    self.assertTrue(str(caught.exception).startswith(f"Unknown voice: {voice}"), caught.exception)
                    self.assertFalse(os.path.exists(self.path("out.wav")))
                    call(voice=voice, strict_voice=False)
            with self.subTest(call=name, voice="ROBOT"):
                call(voice="ROBOT")  # names are matched without regard to case
        # Leniently, the first voice: the same as no voice at all (observe shows the target).
        first = kaltrane.convert(samples, 22050)
        numpy.testing.assert_array_equal(kaltrane.convert(samples, 22050, voice="nobody", strict_voice=False), first)
        kaltrane.load_voice(wav)
        self.assertFalse(numpy.array_equal(kaltrane.convert(samples, 22050, voice="custom"), first))


class ErrorsTest(TempDirCase):
    def tearDown(self):
        kaltrane.cleanup()
        super().tearDown()

    def test_missing_files_are_file_not_found_errors(self):
        kaltrane.init(models("const"))
        wav = write_wav(self.path("in.wav"), tone(4096, 22050))
        missing = self.path("missing.wav")
        nowhere = self.path("no", "such", "folder")
        cases = [(lambda: kaltrane.convert_file(missing, self.path("o.wav")), missing),
                 (lambda: kaltrane.convert_file(wav, os.path.join(nowhere, "o.wav")), nowhere),
                 (lambda: kaltrane.load_voice(missing), missing),
                 (lambda: kaltrane.init(nowhere), nowhere)]
        for call, filename in cases:
            with self.subTest(filename=os.path.relpath(filename, self.tmp)):
                with self.assertRaises(FileNotFoundError) as caught:
                    call()
                error = caught.exception
                self.assertIsInstance(error, kaltrane.MissingFileError)
                self.assertEqual(error.filename, filename)
                self.assertEqual(str(error), kaltrane.last_error())

    def test_other_failures_stay_plain_errors(self):
        kaltrane.init(models("const"))
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("not audio\n")
        for call in (lambda: kaltrane.convert_file(text, self.path("o.wav")),
                     lambda: kaltrane.init(self.tmp)):  # a folder without models
            with self.assertRaises(kaltrane.Error) as caught:
                call()
            self.assertNotIsInstance(caught.exception, (OSError, ValueError))

    def test_threads(self):
        for threads in ("auto", 1, 2, 64):
            with self.subTest(threads=threads):
                self.assertEqual(kaltrane.init(models("const"), threads=threads)["engine"], "openvoice_v2")
        for threads, kind in [(0, ValueError), (65, ValueError), ("four", TypeError), (2.0, TypeError),
                              (True, TypeError)]:
            with self.subTest(threads=threads):
                with self.assertRaises(kind):
                    kaltrane.init(models("const"), threads=threads)
        self.assertTrue(kaltrane.init(models("const"), spinning=True)["spinning"])
        with self.assertRaises(TypeError):
            kaltrane.init(models("const"), spinning="no")

    def test_version_of_the_package(self):
        self.assertEqual(kaltrane.__version__, support.VERSION)
        self.assertNotEqual(kaltrane.__version__, kaltrane.version())


if __name__ == "__main__":
    unittest.main()
