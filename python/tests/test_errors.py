"""The exceptions follow the library's error code: one row per kind a call through the binding
can meet, with the class it raises, the code it carries and how its message starts."""
import os
import unittest

from support import TempDirCase, models, tone, write_wav

import kaltrane
from kaltrane import ErrorCode

CLEAN, READY = "not initialised", "initialised"  # the library's state before a row's call


class CodesTest(TempDirCase):
    def tearDown(self):
        kaltrane.cleanup()
        super().tearDown()

    def test_each_code_raises_its_exception(self):
        wav = write_wav(self.path("in.wav"), tone(4096, 22050))
        short = write_wav(self.path("short.wav"), tone(100, 22050))
        silent = write_wav(self.path("silent.wav"), [0] * 8192)
        text = self.path("text.wav")
        with open(text, "w") as f:
            f.write("not audio\n")
        out = self.path("o.wav")
        rows = [
            ("bad argument", CLEAN, lambda: kaltrane.init(""), kaltrane.ArgumentError, ErrorCode.BAD_ARGUMENT,
             "models_dir is NULL or empty"),
            ("not found (models folder)", CLEAN, lambda: kaltrane.init(self.path("nowhere")), kaltrane.MissingFileError,
             ErrorCode.NOT_FOUND, "CreateSession: "),
            ("model failure", CLEAN, lambda: kaltrane.init(self.tmp), kaltrane.Error, ErrorCode.MODEL_FAILURE,
             "CreateSession: "),
            ("not initialised", CLEAN, lambda: kaltrane.convert_file(wav, out), kaltrane.Error,
             ErrorCode.NOT_INITIALISED, "kaltrane is not initialized"),
            ("not found (input)", READY, lambda: kaltrane.convert_file(self.path("missing.wav"), out),
             kaltrane.MissingFileError, ErrorCode.NOT_FOUND, "WAV read failed: "),
            ("unsupported format", READY, lambda: kaltrane.convert_file(text, out), kaltrane.Error,
             ErrorCode.UNSUPPORTED_FORMAT, "WAV read failed: "),
            ("too short", READY, lambda: kaltrane.convert_file(short, out), kaltrane.ArgumentError, ErrorCode.TOO_SHORT,
             "Input too short for conversion: "),
            ("too short (clip)", READY, lambda: kaltrane.load_voice(short), kaltrane.ArgumentError, ErrorCode.TOO_SHORT,
             "Reference clip too short for embedding"),
            ("write", READY, lambda: kaltrane.convert_file(wav, self.path("no", "o.wav")), kaltrane.MissingFileError,
             ErrorCode.WRITE, "WAV write failed: "),
            ("unknown voice", READY, lambda: kaltrane.convert_file(wav, out, voice="nobody"),
             kaltrane.UnknownVoiceError, ErrorCode.UNKNOWN_VOICE, "Unknown voice: nobody"),
            ("custom before a clone", READY, lambda: kaltrane.Stream(voice="custom", mode="dsp").start(),
             kaltrane.UnknownVoiceError, ErrorCode.UNKNOWN_VOICE, "Custom voice selected"),
            ("silent", READY, lambda: kaltrane.load_voice(silent), kaltrane.Error, ErrorCode.SILENT,
             "Reference audio is silent"),
        ]
        for name, state, call, exception, code, prefix in rows:
            with self.subTest(name):
                kaltrane.cleanup()
                if state == READY:
                    kaltrane.init(models("const"), voices_dir=False)
                with self.assertRaises(kaltrane.Error) as caught:
                    call()
                error = caught.exception
                self.assertIs(type(error), exception)
                self.assertEqual(error.code, code)
                self.assertIsInstance(error.code, ErrorCode)
                self.assertEqual(kaltrane.last_error_code(), code)
                self.assertTrue(str(error).startswith(prefix), str(error))
                self.assertFalse(os.path.exists(out))

    def test_a_running_stream_is_busy(self):
        kaltrane.init(models("const"), voices_dir=False)
        with kaltrane.Stream(mode="dsp"):
            with self.assertRaises(kaltrane.Error) as caught:
                kaltrane.Stream(mode="dsp").start()
        self.assertEqual(caught.exception.code, ErrorCode.BUSY)

    def test_the_bindings_own_refusals_carry_no_code(self):
        kaltrane.init(models("const"), voices_dir=False)
        with self.assertRaises(kaltrane.Error):
            kaltrane.convert_file(self.path("missing.wav"), self.path("o.wav"))
        for call in (lambda: kaltrane.convert(tone(4096), 0), lambda: kaltrane.load_voice("a\0b")):
            with self.subTest():
                with self.assertRaises(kaltrane.ArgumentError) as caught:
                    call()
                self.assertIsNone(caught.exception.code)
        # The library's code stays that of its own last failure.
        self.assertEqual(kaltrane.last_error_code(), ErrorCode.NOT_FOUND)


if __name__ == "__main__":
    unittest.main()
