"""What the binding's tests share: the build's library and test models, WAV files, temp dirs.

CTest passes KALTRANE_LIBRARY (the build's libkaltrane.so.1), KALTRANE_TEST_MODELS (the
generated test models) and KALTRANE_TEST_VERSION (the project's version).
"""
import array
import math
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

LIBRARY = os.environ.get("KALTRANE_LIBRARY", "")
MODELS = os.environ.get("KALTRANE_TEST_MODELS", "")
VERSION = os.environ.get("KALTRANE_TEST_VERSION", "")
PACKAGE_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

if not (LIBRARY and MODELS and VERSION):
    raise unittest.SkipTest("run through CTest: KALTRANE_LIBRARY, KALTRANE_TEST_MODELS and "
                            "KALTRANE_TEST_VERSION are not set")


def models(name="observe"):
    return os.path.join(MODELS, name)


def tone(count, rate=16000, hz=220.0, level=8000):
    return array.array("h", (int(level * math.sin(2 * math.pi * hz * k / rate)) for k in range(count)))


def write_wav(path, samples, rate=22050, channels=1):
    with wave.open(os.fspath(path), "wb") as w:
        w.setnchannels(channels)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(array.array("h", samples).tobytes())
    return path


def read_wav(path):
    """(rate, channels, samples as array('h'))."""
    with wave.open(os.fspath(path), "rb") as w:
        data = array.array("h", w.readframes(w.getnframes()))
        return w.getframerate(), w.getnchannels(), data


def python(code, env, cwd=None):
    """Runs code in a fresh interpreter (the library is one per process); returns the result."""
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True, timeout=120)


class TempDirCase(unittest.TestCase):
    def setUp(self):
        super().setUp()
        self.tmp = tempfile.mkdtemp(prefix="kaltrane-py-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def path(self, *parts):
        return os.path.join(self.tmp, *parts)
