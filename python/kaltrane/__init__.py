"""Python binding of kaltrane: voice conversion for recorded and live speech.

    import kaltrane

    info = kaltrane.init("models")            # {"voices": ["female", "deep", "robot"], ...}
    report = kaltrane.convert_file("in.wav", "out.wav", voice="deep")
    kaltrane.load_voice("reference.wav")      # learns the "custom" voice
    with kaltrane.Stream(voice="female", mode="dsp") as stream:
        stream.write(mic_samples)             # 16 kHz mono int16
        out = stream.read(320)                # array('h'), possibly empty
    print(stream.statistics)
    kaltrane.cleanup()

Every failure raises kaltrane.Error carrying the library's message. The replies of the library
are returned as dicts. Samples go in as bytes, array('h'), lists of ints or numpy int16 arrays
and come out as array('h'), or into a buffer of the caller's (Stream.read_into); numpy is
never imported.

The shared library is found as load_library() describes: KALTRANE_LIBRARY, then next to this
package, then the dynamic loader's search.

Threads: the library hands every reply out in one shared buffer, and must not be initialised
or cleaned up while a conversion runs. The binding therefore runs init, cleanup, convert_file,
load_voice and a stream's start and stop one at a time; Stream.write and Stream.read never
wait for them.
"""
import array
import ctypes
import json
import operator
import os
import threading

from . import _samples
from ._library import Error, lib as _lib, load_library

__all__ = ["Error", "Stream", "cleanup", "convert_file", "init", "last_error", "load_library",
           "load_voice", "version"]

_calls = threading.Lock()
_active = None  # the Stream that runs, guarded by _calls


def _checked(data, what):
    if b"\0" in data:
        raise ValueError(f"{what} contains a NUL character")
    return data


def _path(value, what):
    """A path (str, bytes or os.PathLike) as the file system's bytes."""
    if not isinstance(value, (str, bytes, os.PathLike)):
        raise TypeError(f"{what} must be str, bytes or a path, not {type(value).__name__}")
    return _checked(os.fsencode(value), what)


def _name(value, what):
    """A name (str or bytes) as UTF-8."""
    if isinstance(value, str):
        return _checked(value.encode("utf-8"), what)
    if isinstance(value, bytes):
        return _checked(value, what)
    raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _failure(function):
    return Error(last_error(), function)


def _text(data):
    # Texts come back as the bytes they were given; surrogateescape keeps undecodable ones the
    # way os.fsdecode does.
    return data.decode("utf-8", "surrogateescape")


def _reply(out, function, echoes=None):
    """The reply as a dict. echoes: members that must repeat the call's own arguments. The
    library cannot serialise a text that is not UTF-8 and cuts replies at 4095 bytes; it then
    reports success but leaves an earlier reply, or a cut one, in its buffer."""
    try:
        reply = json.loads(_text(out.value)) if out.value else None
    except ValueError:
        reply = None
    if not isinstance(reply, dict) or any(reply.get(k) != v for k, v in (echoes or {}).items()):
        raise Error(f"{function} succeeded, but the library could not write its reply (an "
                    "argument that is not UTF-8, or a reply longer than 4095 bytes)", function)
    return reply


def version():
    """The library's version text, e.g. "1.2.0"."""
    return _lib().kaltrane_version().decode("utf-8")


def last_error():
    """The message of the library's most recent failure ("" before the first)."""
    return _lib().kaltrane_last_error().decode("utf-8", "replace")


def init(models_dir):
    """Initialises the library from a models folder; returns the information reply as a dict.

    A stream that runs is stopped first and its statistics recorded in its Stream object.
    On failure the library is left uninitialised.
    """
    path = _path(models_dir, "models_dir")
    lib = _lib()
    out = ctypes.c_char_p()
    with _calls:
        _stop_locked()
        if lib.kaltrane_init(path, ctypes.byref(out)) != 0:
            raise _failure("kaltrane_init")
        return _reply(out, "kaltrane_init")


def cleanup():
    """Stops a running stream (recording its statistics), releases the models and forgets the
    voices. Does nothing on a library that is not initialised."""
    lib = _lib()
    with _calls:
        _stop_locked()
        lib.kaltrane_cleanup()


def convert_file(in_path, out_path, voice=None):
    """Converts a WAV file into a voice (None: the first registered one) and writes a mono
    16-bit WAV at 22 050 Hz; returns the conversion report as a dict.

    When the output was written but the report cannot be had (a path that is not UTF-8, paths
    too long for the library's reply), Error says so.
    """
    args = (_path(in_path, "in_path"), _path(out_path, "out_path"),
            None if voice is None else _name(voice, "voice"))
    lib = _lib()
    out = ctypes.c_char_p()
    with _calls:
        if lib.kaltrane_convert_file(*args, ctypes.byref(out)) != 0:
            raise _failure("kaltrane_convert_file")
        return _reply(out, "kaltrane_convert_file", {
            "in_path": _text(args[0]), "out_path": _text(args[1]),
            "voice": "default" if args[2] is None else _text(args[2])})


def load_voice(path):
    """Learns the "custom" voice from a reference clip; returns the cloning report as a dict."""
    data = _path(path, "path")
    lib = _lib()
    out = ctypes.c_char_p()
    with _calls:
        if lib.kaltrane_load_voice(data, ctypes.byref(out)) != 0:
            raise _failure("kaltrane_load_voice")
        return _reply(out, "kaltrane_load_voice")


def _stop_locked():
    """Stops the active stream, if any, and records its statistics; _calls is held."""
    global _active
    stream, _active = _active, None
    if stream is None:
        return
    out = ctypes.c_char_p()
    _lib().kaltrane_rt_stop(ctypes.byref(out))
    # No reply means something outside this binding stopped the stream already.
    stream.statistics = _reply(out, "kaltrane_rt_stop") if out.value else None


class Stream:
    """The live stream: 16 kHz mono int16 samples in, converted samples out.

    Stream(voice=None, mode=None, latency_ms=None):
      voice       a voice name; None means "female". "custom" needs load_voice() first.
      mode        None or "neural" for the networks, "dsp" for the cheap 20 ms effects.
      latency_ms  chunk length in ms, an int from 20 to 1000 (default 200 neural, 20 DSP).

    Used as a context manager it starts on entry and stops on exit, recording the statistics
    reply in .statistics; start() and stop() do the same by hand. One stream runs per
    process. The output that is left after a stop stays readable through read().
    """

    def __init__(self, voice=None, mode=None, latency_ms=None):
        self._voice = None if voice is None else _name(voice, "voice")
        options = {}
        if mode is not None:
            if not isinstance(mode, str):
                raise TypeError(f"mode must be a str, not {type(mode).__name__}")
            if mode.lower() not in ("neural", "dsp"):
                raise ValueError(f"mode must be 'neural' or 'dsp', not {mode!r}")
            options["mode"] = mode
        if latency_ms is not None:
            # bool is an int to Python but not to the library's JSON reader.
            if not isinstance(latency_ms, int) or isinstance(latency_ms, bool):
                raise TypeError(f"latency_ms must be an int, not {type(latency_ms).__name__}")
            if not 20 <= latency_ms <= 1000:
                raise ValueError(f"latency_ms must be between 20 and 1000, not {latency_ms}")
            options["latency_ms"] = latency_ms
        self._options = json.dumps(options).encode("utf-8") if options else None
        self.statistics = None

    @property
    def running(self):
        """Whether this stream is the one that runs."""
        return _active is self

    def start(self):
        """Starts the stream; returns self. Raises Error when the library refuses."""
        global _active
        lib = _lib()
        with _calls:
            if lib.kaltrane_rt_start(self._voice, self._options) != 0:
                raise _failure("kaltrane_rt_start")
            self.statistics = None
            _active = self
        return self

    def stop(self):
        """Stops the stream and returns its statistics as a dict (also kept in .statistics).
        On a stream that no longer runs it returns the statistics recorded before, or None."""
        with _calls:
            if _active is self:
                _stop_locked()
            return self.statistics

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False

    def write(self, samples):
        """Hands 16 kHz mono int16 samples to the stream and returns their number. Samples
        beyond the library's input ring are dropped and counted in the statistics."""
        data, count = _samples.samples_in(samples)
        if not self.running:
            raise Error("the stream is not running", "kaltrane_rt_write")
        if count and _lib().kaltrane_rt_write(data, count) != 0:
            raise Error("the stream is not running", "kaltrane_rt_write")
        return count

    def read(self, max_samples):
        """Takes up to max_samples converted samples as array('h'), waiting at most about
        20 ms when fewer are ready; an empty array is normal."""
        room = operator.index(max_samples)
        if room < 1:
            raise ValueError(f"max_samples must be at least 1, not {max_samples}")
        out = array.array("h", bytes(2 * room))
        got = self.read_into(out)
        del out[got:]
        return out

    def read_into(self, buffer):
        """Fills a writable int16 buffer of the caller's (array('h'), a numpy int16 array, a
        bytearray) from its start; returns the number of samples copied."""
        if _active is not None and _active is not self:
            raise Error("another stream is running", "kaltrane_rt_read")
        data, room = _samples.samples_out(buffer)
        got = ctypes.c_int(0)
        if _lib().kaltrane_rt_read(data, room, ctypes.byref(got)) != 0:
            raise Error("kaltrane_rt_read refused the buffer", "kaltrane_rt_read")
        return got.value
