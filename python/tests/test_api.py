"""init, cleanup, convert_file, load_voice, version and last_error through the binding."""
import os
import pathlib
import threading
import unittest

import support
from support import TempDirCase, models, read_wav, tone, write_wav

import kaltrane


class InitTest(TempDirCase):
    def tearDown(self):
        kaltrane.cleanup()
        super().tearDown()

    def test_information_reply_becomes_a_dict_in_member_order(self):
        info = kaltrane.init(models())
        self.assertEqual(list(info), ["voices", "custom_available", "realtime", "engine", "version", "threads",
                                      "spinning", "memory", "precision", "thread_pool", "voices_dir", "skipped_voices",
                                      "skipped_count"])
        threads = info.pop("threads")
        self.assertEqual(info, {"voices": ["female", "deep", "robot"], "custom_available": True,
                                "realtime": True, "engine": "openvoice_v2", "version": "1.0.0",
                                "spinning": False, "memory": "lean", "precision": "fp32", "thread_pool": "per_model",
                                "voices_dir": os.path.join(os.environ["XDG_DATA_HOME"], "kaltrane", "voices"),
                                "skipped_voices": [], "skipped_count": 0})
        # "auto": the cores this process may use, at most 4.
        self.assertEqual(threads, min(4, len(os.sched_getaffinity(0))))

    def test_models_dir_as_str_bytes_or_path(self):
        for given in (models(), os.fsencode(models()), pathlib.Path(models()), models() + "/"):
            with self.subTest(given=given):
                self.assertEqual(kaltrane.init(given)["engine"], "openvoice_v2")

    def test_failures_carry_the_library_message(self):
        cases = [("", lambda m: m == "models_dir is NULL or empty"),
                 (self.tmp, lambda m: m.startswith("CreateSession: "))]
        for given, check in cases:
            with self.subTest(given=given):
                with self.assertRaises(kaltrane.Error) as caught:
                    kaltrane.init(given)
                error = caught.exception
                self.assertTrue(check(str(error)), str(error))
                self.assertEqual(error.message, str(error))
                self.assertEqual(error.function, "kaltrane_init")
                self.assertEqual(kaltrane.last_error(), str(error))

    def test_version_is_the_interface_level(self):
        self.assertEqual(kaltrane.version(), "1.1.0")


class ConvertTest(TempDirCase):
    def setUp(self):
        super().setUp()
        kaltrane.init(models("const"))
        self.addCleanup(kaltrane.cleanup)
        self.wav = write_wav(self.path("in.wav"), tone(4096, 22050))

    def test_report_describes_the_written_file(self):
        out = self.path("out.wav")
        report = kaltrane.convert_file(self.wav, out, voice="deep")
        rate, channels, samples = read_wav(out)
        self.assertEqual((rate, channels), (22050, 1))
        self.assertEqual(report["status"], "ok")
        self.assertEqual((report["in_path"], report["out_path"]), (self.wav, out))
        self.assertAlmostEqual(report["duration_s"], len(samples) / 22050, places=9)
        self.assertGreater(len(samples), 0)
        self.assertIsInstance(report["elapsed_ms"], float)
        self.assertAlmostEqual(report["rtf"], report["elapsed_ms"] / 1000 / report["duration_s"])

    def test_voice_names_round_trip(self):
        for voice, reported in [(None, "default"), ("Robot", "Robot"), (b"deep", "deep"), ("", ""),
                                ("stimme-\u00e4\u00df-\u58f0", "stimme-\u00e4\u00df-\u58f0")]:
            with self.subTest(voice=voice):
                report = kaltrane.convert_file(self.wav, self.path("out.wav"), voice, strict_voice=False)
                self.assertEqual(report["voice"], reported)

    def test_paths_in_every_form_and_script(self):
        folder = self.path("\u00e4 b \u00f1")
        os.mkdir(folder)
        wav = write_wav(os.path.join(folder, "st\u00fcck \"1\".wav"), tone(4096, 22050))
        out = os.path.join(folder, "\u58f0.wav")
        for given_in, given_out in [(wav, out), (os.fsencode(wav), os.fsencode(out)),
                                    (pathlib.Path(wav), pathlib.Path(out))]:
            with self.subTest(type=type(given_in).__name__):
                if os.path.exists(out):
                    os.unlink(out)
                report = kaltrane.convert_file(given_in, given_out)
                self.assertEqual((report["in_path"], report["out_path"]), (wav, out))
                self.assertTrue(os.path.exists(out))

    def test_unreportable_arguments_raise_after_writing(self):
        # The library cannot put a path that is not UTF-8 into its report, and cuts reports
        # at 4095 bytes; the binding must not hand out the earlier reply left in the buffer.
        kaltrane.convert_file(self.wav, self.path("first.wav"))
        odd = os.path.join(os.fsencode(self.tmp), b"\xff\xfe.wav")
        deep = self.tmp
        for level in range(12):
            deep = os.path.join(deep, f"{level:02d}" + "x" * 180)
        os.makedirs(deep)
        long_in = write_wav(os.path.join(deep, "in.wav"), tone(4096, 22050))
        cases = {"not UTF-8": (self.wav, odd), "too long": (long_in, os.path.join(deep, "out.wav"))}
        for name, (given_in, given_out) in cases.items():
            with self.subTest(name):
                with self.assertRaises(kaltrane.Error) as caught:
                    kaltrane.convert_file(given_in, given_out)
                self.assertIn("succeeded", str(caught.exception))
                self.assertTrue(os.path.exists(given_out))

    def test_failures_carry_the_library_message(self):
        missing = self.path("missing.wav")
        short = write_wav(self.path("short.wav"), tone(100, 22050))
        cases = [
            (lambda: kaltrane.convert_file(missing, self.path("o.wav")), "kaltrane_convert_file_ex",
             "WAV read failed: "),
            (lambda: kaltrane.convert_file(short, self.path("o.wav")), "kaltrane_convert_file_ex",
             "Input too short for conversion: "),
            (lambda: kaltrane.load_voice(missing), "kaltrane_load_voice_ex",
             "Failed to read reference clip: "),
            (lambda: kaltrane.load_voice(""), "kaltrane_load_voice_ex", "wav_path is NULL or empty"),
            (lambda: kaltrane.load_voice(short), "kaltrane_load_voice_ex",
             "Reference clip too short for embedding (need at least 47 ms)"),
        ]
        for call, function, prefix in cases:
            with self.subTest(prefix):
                with self.assertRaises(kaltrane.Error) as caught:
                    call()
                self.assertTrue(str(caught.exception).startswith(prefix), str(caught.exception))
                self.assertEqual(caught.exception.function, function)
                self.assertEqual(kaltrane.last_error(), str(caught.exception))
        self.assertFalse(os.path.exists(self.path("o.wav")))

    def test_bad_arguments_are_refused_before_the_library_sees_them(self):
        with self.assertRaises(kaltrane.Error):
            kaltrane.load_voice(self.path("missing.wav"))
        before = kaltrane.last_error()
        out = self.path("o.wav")
        cases = [((self.wav + "\0x", out), ValueError), ((self.wav, out + "\0"), ValueError),
                 ((self.wav, out, "deep\0robot"), ValueError), ((None, out), TypeError),
                 ((self.wav, 7), TypeError), ((self.wav, out, 3), TypeError)]
        for args, exception in cases:
            with self.subTest(args=args):
                with self.assertRaises(exception):
                    kaltrane.convert_file(*args)
        for given, exception in [("a\0b", ValueError), (None, TypeError)]:
            with self.subTest(load_voice=given):
                with self.assertRaises(exception):
                    kaltrane.load_voice(given)
        self.assertEqual(kaltrane.last_error(), before)
        self.assertFalse(os.path.exists(out))

    def test_not_initialised_after_cleanup(self):
        kaltrane.cleanup()
        kaltrane.cleanup()  # twice is harmless
        for call in (lambda: kaltrane.convert_file(self.wav, self.path("o.wav")),
                     lambda: kaltrane.load_voice(self.wav)):
            with self.assertRaises(kaltrane.Error) as caught:
                call()
            self.assertEqual(str(caught.exception), "kaltrane is not initialized")

    def test_reports_stay_with_their_call_across_threads(self):
        # The binding runs the calls one at a time, each thread's reply in that thread's buffer:
        # each thread must get its own report.
        inputs = [write_wav(self.path(f"in{k}.wav"), tone(2048 + 512 * k, 22050)) for k in range(4)]
        wrong, errors = [], []

        def work(k):
            try:
                for round_ in range(15):
                    out = self.path(f"out{k}-{round_}.wav")
                    report = kaltrane.convert_file(inputs[k], out, f"voice{k}", strict_voice=False)
                    if (report["in_path"], report["out_path"], report["voice"]) != (inputs[k], out, f"voice{k}"):
                        wrong.append(report)
            except Exception as e:  # reported below; a thread's exception would be lost
                errors.append(e)

        threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        self.assertEqual(wrong, [])


class LoadVoiceTest(TempDirCase):
    def setUp(self):
        super().setUp()
        kaltrane.init(models())
        self.addCleanup(kaltrane.cleanup)

    def test_cloning_report(self):
        clip = write_wav(self.path("ref.wav"), tone(48000, 48000, hz=150), rate=48000)
        report = kaltrane.load_voice(pathlib.Path(clip))
        self.assertEqual(list(report), ["status", "voice", "reference_s", "reference_rate", "cloned"])
        self.assertEqual((report["status"], report["voice"], report["cloned"]), ("ok", "custom", True))
        self.assertIsInstance(report["reference_rate"], float)
        self.assertEqual(report["reference_rate"], 48000.0)
        self.assertAlmostEqual(report["reference_s"], 1.0, places=3)


if __name__ == "__main__":
    unittest.main()
