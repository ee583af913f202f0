"""Saved voices through the binding: save_voice, the folder init registers, voices() with origins."""
import os
import struct
import unittest

from support import TempDirCase, models, read_wav, tone, write_wav

import kaltrane


class VoicesTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.addCleanup(kaltrane.cleanup)
        self.folder = self.path("voices")
        self.ref = write_wav(self.path("ref.wav"), tone(8000, 22050, hz=900))

    def test_saved_voice_is_registered_and_selects_the_clone(self):
        kaltrane.init(models(), voices_dir=self.folder)
        kaltrane.load_voice(self.ref)
        reply = kaltrane.save_voice("me", voices_dir=self.folder)
        self.assertEqual(reply, {"status": "ok", "voice": "me", "path": os.path.join(self.folder, "me.bin")})
        self.assertEqual(kaltrane.voices()[-1], {"name": "custom", "origin": "custom"})
        # The observe converter writes its target embedding at the end of its output.
        source = write_wav(self.path("in.wav"), tone(4096, 22050))
        kaltrane.convert_file(source, self.path("cloned.wav"), voice="custom")
        info = kaltrane.init(models(), voices_dir=self.folder)
        self.assertEqual(info["voices"], ["female", "deep", "robot", "me"])
        self.assertEqual(kaltrane.voices(), [{"name": "female", "origin": "synthetic"},
                                             {"name": "deep", "origin": "synthetic"},
                                             {"name": "robot", "origin": "synthetic"},
                                             {"name": "me", "origin": "user"}])
        kaltrane.convert_file(source, self.path("saved.wav"), voice="me")
        self.assertEqual(read_wav(self.path("saved.wav")), read_wav(self.path("cloned.wav")))

    def test_default_folder_none_and_refusals(self):
        default = os.path.join(os.environ["XDG_DATA_HOME"], "kaltrane", "voices")
        os.makedirs(self.folder)
        with open(os.path.join(self.folder, "kept.bin"), "wb") as f:
            f.write(struct.pack("<256f", *([0.5] * 256)))
        with open(os.path.join(self.folder, "short.bin"), "wb") as f:
            f.write(b"\0" * 10)
        for given, where, names in [(None, default, ["female", "deep", "robot"]),
                                    (self.folder, self.folder, ["female", "deep", "robot", "kept"])]:
            with self.subTest(voices_dir=given):
                info = kaltrane.init(models(), voices_dir=given)
                self.assertEqual(info["voices_dir"], where)
                self.assertEqual(info["voices"], names)
        self.assertEqual(info["skipped_voices"], ["short.bin: shorter than 1024 bytes"])
        self.assertNotIn("voices_dir", kaltrane.init(models(), voices_dir=False))

        with self.assertRaises(kaltrane.Error) as caught:
            kaltrane.save_voice("me", voices_dir=self.folder)
        self.assertEqual(str(caught.exception), "No custom voice to save: learn one with kaltrane_load_voice first")
        kaltrane.load_voice(self.ref)
        for name in ["a/b", "..", "Deep", "custom", "x" * 64, ""]:
            with self.subTest(name=name):
                with self.assertRaises(kaltrane.ArgumentError) as caught:
                    kaltrane.save_voice(name, voices_dir=self.folder)
                self.assertTrue(str(caught.exception).startswith(f'Invalid voice name "{name}": '))
        self.assertEqual(sorted(os.listdir(self.folder)), ["kept.bin", "short.bin"])


if __name__ == "__main__":
    unittest.main()
