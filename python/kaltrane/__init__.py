"""Python binding of kaltrane: voice conversion for recorded and live speech.

    import kaltrane

    info = kaltrane.init("models")            # {"voices": ["female", "deep", "robot"], ...}
    report = kaltrane.convert_file("in.wav", "out.wav", voice="deep",
                                   progress=lambda done: print(f"{done:.0%}"))
    out = kaltrane.convert(samples, 16000, voice="deep")   # float32, 22 050 Hz
    kaltrane.load_voice("reference.wav")      # learns the "custom" voice
    kaltrane.save_voice("me")                 # keeps it: "me" in every later init
    kaltrane.voices()                         # [{"name": "female", "origin": "models"}, ...]
    with kaltrane.Stream(voice="female", mode="dsp") as stream:
        stream.write(mic_samples)             # 16 kHz mono int16
        out = stream.read(320)                # array('h'), possibly empty
    print(stream.statistics)
    kaltrane.cleanup()

Every failure raises kaltrane.Error carrying the library's message, as a subclass that is also
Python's own exception where there is one: a missing file is a FileNotFoundError, a bad
argument a ValueError (an unknown voice too) or a TypeError. The subclass follows the kind of
failure the library reports beside its message (error.code, a kaltrane.ErrorCode), never the
message's words. The replies of the library are
returned as dicts. Stream samples go in as int16 (bytes, array('h'), lists of ints, numpy
int16) or floats (array('f'), array('d'), numpy arrays of any dtype, mono or (frames,
channels)) and come out as array('h') or array('f'), or into a buffer of the caller's
(Stream.read_into).
convert() takes float or int16 samples and returns float32: a numpy array when it was given
one, else array('f'). numpy is imported only by a Stream at another rate than 16 kHz.

The shared library is found as load_library() describes: KALTRANE_LIBRARY, then next to this
package, then the dynamic loader's search, then the lib folder of the prefix the package was
installed into.

Threads: the library keeps each thread's replies apart (a buffer per thread), but its last
error is one message and one code for the whole process, which a failure on another thread
would replace before this one's exception is made; and it must not be initialised or cleaned
up while a conversion runs. The binding therefore runs init, cleanup, convert_file, convert,
load_voice, save_voice, voices and a stream's start and stop one at a time; Stream.write and
Stream.read never wait for them.
"""
import array as _array
import atexit as _atexit
import ctypes as _ctypes
import json as _json
import math as _math
import operator as _operator
import numbers as _numbers
import os as _os
import signal as _signal
import threading as _threading
import warnings as _warnings

from . import _library, _limits, _samples
from . import _voice_folder
from ._library import (ArgumentError, ArgumentTypeError, CancelledError, ClippingWarning, Error, ErrorCode,
                       MissingFileError, SampleRangeError, UnknownVoiceError, lib as _lib, load_library)
from ._version import __version__

__all__ = ["ArgumentError", "ArgumentTypeError", "CancelledError", "ClippingWarning", "Error", "ErrorCode",
           "MissingFileError", "RING_CAPACITY", "SampleRangeError", "Stream", "UnknownVoiceError",
           "__version__",
           "cleanup", "convert", "convert_file", "init", "last_error", "last_error_code", "load_library", "load_voice",
           "save_voice", "version", "voices"]


class _CallLock:
    """Runs the library's control calls one at a time. Taking it again on the thread that holds
    it can only come from a progress callback calling the library during a conversion, which
    would wait for itself: that raises instead."""

    def __init__(self):
        self._lock = _threading.Lock()
        self._owner = None

    def __enter__(self):
        if self._owner == _threading.get_ident():
            raise Error("a progress callback cannot call kaltrane while the conversion runs")
        self._lock.acquire()
        self._owner = _threading.get_ident()

    def __exit__(self, *exc):
        self._owner = None
        self._lock.release()
        return False


RING_CAPACITY = _limits.RING_SAMPLES  # samples of each of the stream's rings: 10 s at 16 kHz
_STREAM_RATE = _limits.STREAM_RATE
# Rates other than the library's 16 kHz are converted by the binding itself: from the lowest
# input rate the library takes up to the highest rate sound cards offer.
_MAX_STREAM_RATE = 768000

_calls = _CallLock()
_active = None  # the Stream that runs, guarded by _calls
_voices = None  # the voices of the initialised library (custom once learnt), guarded by _calls

_OUT_RATES = range(_limits.MIN_OUT_RATE, _limits.MAX_OUT_RATE + 1)


def _checked(data, what):
    if b"\0" in data:
        raise ArgumentError(f"{what} contains a NUL character")
    return data


def _path(value, what):
    """A path (str, bytes or os.PathLike) as the file system's bytes."""
    if not isinstance(value, (str, bytes, _os.PathLike)):
        raise ArgumentTypeError(f"{what} must be str, bytes or a path, not {type(value).__name__}")
    return _checked(_os.fsencode(value), what)


def _name(value, what):
    """A name (str or bytes) as UTF-8."""
    if isinstance(value, str):
        return _checked(value.encode("utf-8"), what)
    if isinstance(value, bytes):
        return _checked(value, what)
    raise ArgumentTypeError(f"{what} must be str or bytes, not {type(value).__name__}")


def _failure(function, reads=(), writes=(), folders=()):
    """The library's failure as the Error subclass its code amounts to. reads: paths the call
    reads; writes: paths it writes; folders: folders it works in. A missing input (NOT_FOUND)
    is a MissingFileError naming the first of reads and folders that does not exist; so is a
    write failure into a folder that does not exist (the output's, or one of folders)."""
    message = last_error()
    code = last_error_code()
    if code == ErrorCode.UNKNOWN_VOICE:
        return UnknownVoiceError(message, function, code)
    if code == ErrorCode.CANCELLED:
        return CancelledError(message, function, code)
    if code in (ErrorCode.BAD_ARGUMENT, ErrorCode.TOO_SHORT):
        return ArgumentError(message, function, code)
    missing = []
    if code == ErrorCode.NOT_FOUND:
        missing = [p for p in [*reads, *folders] if not _os.path.exists(p)]
    elif code == ErrorCode.WRITE:
        missing = [f for f in [*(_os.path.dirname(p) or b"." for p in writes), *folders] if not _os.path.isdir(f)]
    if missing:
        return MissingFileError(message, function, _os.fsdecode(missing[0]), code)
    return Error(message, function, code)


def _flag(value, what):
    if not isinstance(value, bool):
        raise ArgumentTypeError(f"{what} must be True or False, not {type(value).__name__}")
    return value


def _whole(value, what):
    """Any integer type (int, numpy's ints: whatever offers __index__) as an int; bool is not a
    number to the library's JSON reader."""
    if isinstance(value, bool) or getattr(value, "dtype", None) is not None and value.dtype.kind == "b":
        raise ArgumentTypeError(f"{what} must be an int, not {type(value).__name__}")
    try:
        return _operator.index(value)
    except TypeError:
        raise ArgumentTypeError(f"{what} must be an int, not {type(value).__name__}") from None


def _real(value, what):
    """Any real number type (int, float, numpy's, Fraction) as a float."""
    if isinstance(value, bool) or not isinstance(value, _numbers.Real):
        raise ArgumentTypeError(f"{what} must be a number, not {type(value).__name__}")
    return float(value)


def _conversion_options(strict_voice, out_rate, pitch_semitones):
    """The options JSON of the 1.2 conversion functions; the tolerant WAV reader always."""
    options = {"wav": "any", "strict_voice": _flag(strict_voice, "strict_voice")}
    if out_rate is not None:
        out_rate = _whole(out_rate, "out_rate")
        if out_rate not in _OUT_RATES:
            raise ArgumentError(f"out_rate must be from {_OUT_RATES.start} to {_OUT_RATES.stop - 1} Hz, not {out_rate}")
        options["out_rate"] = out_rate
    if pitch_semitones is not None:
        options["pitch_semitones"] = _semitones(pitch_semitones)
    return _json.dumps(options).encode("utf-8")


# The gate's threshold in Python's Stream unless told otherwise, dBFS.
_DEFAULT_GATE_DB = -50.0
_STAGE_KEYS = ("denoise", "gate_db", "input_gain_db", "output_gain_db", "bypass")


def _stage_changes(**stages):
    """The stream's stages around the converter as the library's JSON members, checked."""
    out = {}
    for key, value in stages.items():
        if key in ("denoise", "bypass"):
            out[key] = _flag(value, key)
        elif key == "gate_db":
            if value is None or value is False:
                out[key] = False
            else:
                value = _real(value, key)
                if not (_math.isfinite(value) and -100 <= value <= 0):
                    raise ArgumentError(f"gate_db must be between -100 and 0 dBFS (or None), not {value}")
                out[key] = value
        else:
            value = _real(value, key)
            if not (_math.isfinite(value) and -40 <= value <= 40):
                raise ArgumentError(f"{key} must be between -40 and 40 dB, not {value}")
            out[key] = value
    return out


def _semitones(value):
    """A pitch shift for the library: a number from -12 to 12."""
    value = _real(value, "pitch_semitones")
    most = _limits.MAX_PITCH_SEMITONES
    if not (_math.isfinite(value) and -most <= value <= most):
        raise ArgumentError(f"pitch_semitones must be between -{most} and {most}, not {value}")
    return float(value)


class _Progress:
    """The C progress callback around a callable of the caller's. The callable gets the fraction
    done; whatever it raises cancels the conversion and is raised again once the library has
    returned.

    Used as a context manager around the conversion, it also turns Ctrl-C into a cancel: the
    standard SIGINT handler would raise KeyboardInterrupt at the entry of the callback, where
    ctypes can only print and drop it, so for the length of the call (on the main thread, when
    that handler is in place) a handler of its own notes the interrupt instead, and the next
    progress report cancels."""

    def __init__(self, callback):
        if callback is not None and not callable(callback):
            raise ArgumentTypeError(f"progress must be callable, not {type(callback).__name__}")
        self._callback = callback
        self._previous = None
        self.raised = None
        self.c_function = _library.PROGRESS_FN(self._call)

    def __enter__(self):
        if (_threading.current_thread() is _threading.main_thread()
                and _signal.getsignal(_signal.SIGINT) is _signal.default_int_handler):
            self._previous = _signal.signal(_signal.SIGINT, self._interrupt)
        return self

    def __exit__(self, *exc):
        if self._previous is not None:
            _signal.signal(_signal.SIGINT, self._previous)
        return False

    def _interrupt(self, _signum, _frame):
        if self.raised is None:
            self.raised = KeyboardInterrupt()

    def _call(self, fraction, _user):
        if self.raised is not None:
            return 1
        try:
            if self._callback is not None:
                self._callback(fraction)
            return 0
        except BaseException as e:  # noqa: B036 -- handed back to the caller after the C call
            self.raised = e
            return 1


def _text(data):
    # Texts come back as the bytes they were given; surrogateescape keeps undecodable ones the
    # way os.fsdecode does.
    return data.decode("utf-8", "surrogateescape")


def _reply(out, function, echoes=None):
    """The reply as a dict. echoes: members that must repeat the call's own arguments. The
    library writes a text that is not UTF-8 with U+FFFD for its stray bytes, and shortens long
    texts so that a reply fits 4095 bytes: such a member then differs from the argument, and
    the call, although it succeeded, raises Error."""
    try:
        reply = _json.loads(_text(out.value)) if out.value else None
    except ValueError:
        reply = None
    if not isinstance(reply, dict) or any(reply.get(k) != v for k, v in (echoes or {}).items()):
        raise Error(f"{function} succeeded, but the library could not write its reply (an "
                    "argument that is not UTF-8, or a reply longer than 4095 bytes)", function)
    return reply


def version():
    """The library's interface level of its ten core functions, "1.1.0" (the package's
    release is __version__)."""
    return _lib().kaltrane_version().decode("utf-8")


def last_error():
    """The message of the library's most recent failure ("" before the first)."""
    return _lib().kaltrane_last_error().decode("utf-8", "replace")


def last_error_code():
    """The ErrorCode of the library's most recent failure (ErrorCode.OK before the first), or
    None from a library too old to tell."""
    if not _library.has("kaltrane_last_error_code"):
        return None
    code = _lib().kaltrane_last_error_code()
    try:
        return ErrorCode(code)
    except ValueError:  # a kind added by a later library: still its number
        return code


def init(models_dir, threads="auto", memory="lean", spinning=False, voices_dir=None):
    """Initialises the library from a models folder; returns the information reply as a dict.

    voices_dir: the folder of saved voices (save_voice) to register after the built-in ones;
    None for the user's own ($XDG_DATA_HOME/kaltrane/voices, else
    ~/.local/share/kaltrane/voices, as the command-line tool), False for none. Files it skips
    are listed in the reply's "skipped_voices".

    threads: the runtime's threads per model run, an int from 1 to 64, or "auto" (the cores
    this process may run on, at most 4). memory: "lean" (repeated long conversions stay at
    the memory of one, a little slower) or "default". spinning: whether idle runtime threads
    spin before they sleep; off, because spinning threads hold the cores a Stream's worker and
    the host's audio need (on 2 cores a chunk's runs took 171 ms spinning, 101 ms not).
    A folder that does not exist raises
    MissingFileError.
    A stream that runs is stopped first and its statistics recorded in its Stream object.
    On failure the library is left uninitialised.
    """
    path = _path(models_dir, "models_dir")
    if threads != "auto":
        if isinstance(threads, str):
            raise ArgumentTypeError(f"threads must be an int or \"auto\", not {threads!r}")
        threads = _whole(threads, "threads")
        if not 1 <= threads <= _limits.MAX_THREADS:
            raise ArgumentError(f"threads must be between 1 and {_limits.MAX_THREADS}, not {threads}")
    if memory not in ("lean", "default"):
        raise ArgumentError(f"memory must be 'lean' or 'default', not {memory!r}")
    if not isinstance(spinning, bool):
        raise ArgumentTypeError(f"spinning must be a bool, not {spinning!r}")
    settings = {"threads": threads, "memory": memory, "spinning": spinning}
    if voices_dir is None:
        voices_dir = _voice_folder.default_voices_dir()
    if voices_dir is not False:
        settings["voices_dir"] = _os.fsdecode(_path(voices_dir, "voices_dir"))
    options = _json.dumps(settings).encode("utf-8")
    lib = _lib()
    # A 1.1 library has none of these settings; it runs 4 threads and the default memory.
    if threads != "auto" or memory != "lean" or spinning or _library.has("kaltrane_init_ex"):
        init_ex = _library.need("kaltrane_init_ex")
        call = lambda out: init_ex(path, options, out)  # noqa: E731
    else:
        call = lambda out: lib.kaltrane_init(path, out)  # noqa: E731
    global _voices
    out = _ctypes.c_char_p()
    with _calls:
        _stop_locked()
        _voices = None
        if call(_ctypes.byref(out)) != 0:
            raise _failure("kaltrane_init", folders=[path])
        info = _reply(out, "kaltrane_init")
        _voices = [v for v in info.get("voices", []) if isinstance(v, str)]
        return info


def cleanup():
    """Stops a running stream (recording its statistics), releases the models and forgets the
    voices. Does nothing on a library that is not initialised."""
    global _voices
    lib = _lib()
    with _calls:
        _stop_locked()
        lib.kaltrane_cleanup()
        _voices = None


def _same_file(a, b):
    try:
        return _os.path.samefile(a, b)
    except OSError:  # either is missing (or unreadable): the library says which
        return False


def convert_file(in_path, out_path, voice=None, *, progress=None, strict_voice=True, out_rate=None,
                 pitch_semitones=None, in_place=False):
    """Converts a WAV file into a voice (None: the first registered one) and writes a mono
    16-bit WAV at 22 050 Hz (or out_rate, 8000 to 192000 Hz); returns the conversion report
    as a dict.

    Any common WAV file is read (8 to 32-bit PCM, 32/64-bit float, extensible headers, any
    rate and channel count), and FLAC, Ogg Vorbis or Opus and MP3 files. An out_path that is
    in_path itself (by another name or link too) raises ArgumentError unless in_place=True: the
    recording would be replaced by its conversion. progress(fraction_done) is called as the conversion goes on;
    whatever it raises cancels the conversion (no output is written) and comes out of this
    call. A voice name that is not registered, or "custom" before load_voice(), raises
    UnknownVoiceError; with strict_voice=False it converts into the first voice instead.
    pitch_semitones shifts the pitch of the result (-12 to 12).

    When the output was written but the report cannot be had (a path that is not UTF-8, paths
    too long for the library's reply), Error says so.
    """
    args = (_path(in_path, "in_path"), _path(out_path, "out_path"),
            None if voice is None else _name(voice, "voice"))
    options = _conversion_options(strict_voice, out_rate, pitch_semitones)
    if not _flag(in_place, "in_place") and _same_file(args[0], args[1]):
        raise ArgumentError(f"{_text(args[1])} is the input itself: converting would replace the recording "
                            "(in_place=True if that is what you want)")
    callback = _Progress(progress)
    convert_ex = _library.need("kaltrane_convert_file_ex")
    out = _ctypes.c_char_p()
    with _calls:
        with callback:
            failed = convert_ex(*args, options, callback.c_function, None, _ctypes.byref(out)) != 0
        if callback.raised is not None:
            raise callback.raised
        if failed:
            raise _failure("kaltrane_convert_file_ex", reads=[args[0]], writes=[args[1]])
        return _reply(out, "kaltrane_convert_file_ex", {
            "in_path": _text(args[0]), "out_path": _text(args[1]),
            "voice": "default" if args[2] is None else _text(args[2])})


def convert(samples, rate, voice=None, *, strict_voice=True, out_rate=None, pitch_semitones=None):
    """Converts mono audio held in memory; returns the converted samples as float32 at 22 050 Hz
    (or out_rate), through the same steps and with the same result as convert_file.

    samples: floats nominally in [-1, 1] (a numpy float array, array('f') or array('d'), a
    sequence of numbers) or int16 (numpy int16, array('h'): scaled by 1/32768 as a 16-bit WAV
    file is). rate: their sample rate in Hz. The result is a numpy float32 array when samples
    is a numpy array, else array('f'). voice, strict_voice, out_rate and pitch_semitones as
    for convert_file.
    """
    data, count, numpy, clipped = _samples.floats_in(samples)
    if count == 0:
        raise ArgumentError("samples is empty")
    rate = _whole(rate, "rate")
    if clipped:
        _warn_clipped(clipped, count)
    if not 0 < rate < 2**31:
        raise ArgumentError(f"rate must be a positive number of Hz, not {rate}")
    name = None if voice is None else _name(voice, "voice")
    options = _conversion_options(strict_voice, out_rate, pitch_semitones)
    convert_samples = _library.need("kaltrane_convert_samples")
    result = _ctypes.POINTER(_ctypes.c_float)()
    result_count = _ctypes.c_int(0)
    with _calls:
        if convert_samples(data, count, rate, name, options, _ctypes.byref(result), _ctypes.byref(result_count),
                           None) != 0:
            raise _failure("kaltrane_convert_samples")
    try:
        return _samples.floats_out(result, result_count.value, numpy)
    finally:
        _lib().kaltrane_free(result)


def _warn_clipped(clipped, count):
    _warnings.warn(ClippingWarning(
        f"{clipped} of {count} samples lie beyond [-1, 1] and are clipped: float samples are "
        "taken on the [-1, 1] scale (divide by the peak, or by 32768 for 16-bit values in floats)",
        clipped), stacklevel=3)


def load_voice(path):
    """Learns the "custom" voice from a reference clip; returns the cloning report as a dict.

    The clip is read as convert_file reads its input: any common WAV file, and FLAC, Ogg, MP3
    and the other formats libsndfile decodes (a library older than kaltrane_load_voice_ex reads
    plain PCM and float WAV files only)."""
    data = _path(path, "path")
    lib = _lib()
    out = _ctypes.c_char_p()
    with _calls:
        if _library.has("kaltrane_load_voice_ex"):
            function = "kaltrane_load_voice_ex"
            failed = lib.kaltrane_load_voice_ex(data, b'{"wav":"any"}', _ctypes.byref(out)) != 0
        else:
            function = "kaltrane_load_voice"
            failed = lib.kaltrane_load_voice(data, _ctypes.byref(out)) != 0
        if failed:
            raise _failure(function, reads=[data])
        report = _reply(out, function)
        if _voices is not None and "custom" not in _voices:
            _voices.append("custom")
        return report


def save_voice(name, voices_dir=None):
    """Saves the custom voice (the last load_voice) as "<voices_dir>/<name>.bin", the folder made
    when missing (None: the user's own, as init). A later init registers it as the voice name.
    Returns the library's reply as a dict. A name with a path separator, a leading ".", over 63
    bytes or one of the library's own ("female", "deep", "robot", "custom") raises ArgumentError.
    """
    folder = _path(_voice_folder.default_voices_dir() if voices_dir is None else voices_dir, "voices_dir")
    data = _name(name, "name")
    save = _library.need("kaltrane_save_voice")
    _os.makedirs(folder, exist_ok=True)
    out = _ctypes.c_char_p()
    with _calls:
        if save(folder, data, _ctypes.byref(out)) != 0:
            raise _failure("kaltrane_save_voice", folders=[folder])
        return _reply(out, "kaltrane_save_voice")


def voices():
    """The voices a name selects, in the library's order, each as {"name": ..., "origin": ...}:
    origin "models" (a voice file of the models folder), "synthetic" (the stand-ins when there
    is none), "user" (a saved voice) or "custom" (the voice load_voice learnt)."""
    listing = _library.need("kaltrane_voices")
    out = _ctypes.c_char_p()
    with _calls:
        if listing(_ctypes.byref(out)) != 0:
            raise _failure("kaltrane_voices")
        reply = _reply(out, "kaltrane_voices")
    return [{"name": n, "origin": o} for n, o in zip(reply["voices"], reply["origins"])]


def _stop_locked():
    """Stops the active stream, if any, and records its statistics; _calls is held."""
    global _active
    stream, _active = _active, None
    if stream is None:
        return
    out = _ctypes.c_char_p()
    _lib().kaltrane_rt_stop(_ctypes.byref(out))
    # No reply means something outside this binding stopped the stream already.
    stream.statistics = _reply(out, "kaltrane_rt_stop") if out.value else None


def _stop_at_exit():
    """A stream still running when the interpreter ends would go on converting while the
    process tears the runtime down under it (ONNX Runtime then prints errors): it is stopped
    first, and the library cleaned up."""
    if _lib_loaded() and _active is not None:
        with _calls:
            _stop_locked()
            _lib().kaltrane_cleanup()


def _lib_loaded():
    return _library._lib is not None


_atexit.register(_stop_at_exit)


class Stream:
    """The live stream: mono samples in, converted samples out, at 16 kHz or at rate.

    Stream(voice=None, mode=None, latency_ms=None, seamless=True, pitch_semitones=None,
           read_wait_ms=None, rate=16000, denoise=True, gate_db=-50.0, input_gain_db=0.0,
           output_gain_db=0.0, bypass=False):
      voice       a voice name; None means "female". "custom" needs load_voice() first.
      mode        None or "neural" for the networks, "dsp" for the cheap 20 ms effects.
      latency_ms  chunk length in ms, an int from 20 to 1000 (default 200 neural, 20 DSP).
      seamless    True (the default): continuous output, one sample out per sample in after a
                  fixed start-up delay (about 30 ms in neural mode), and the stop converts
                  what is still waiting, so every sample written comes out. False: the
                  library's plain chunked stream (every chunk converted on its own; neural
                  output runs short of the input, joins can click, a partial chunk is left).
      pitch_semitones  None, or a number from -12 to 12: a pitch shift of the input (neural)
                  or in place of the effect's own (DSP).
      read_wait_ms  None (20), or an int from 0 to 20: how long read() waits at most when
                  fewer samples are ready; 0 never waits, as an audio callback needs.
      rate        the sample rate of what write() takes and read() gives, 1000 to 768000 Hz:
                  the stream runs at 16 kHz, and other rates are converted on the way in and
                  out (windowed sinc, with numpy, which this needs then; read_into() takes
                  16 kHz only).
      denoise     True (the default): noise suppression of the input before the converter
                  (10 ms more delay). False: the input as it comes.
      gate_db     -50.0 (the default), or a threshold from -100 to 0 dBFS: a gate silences input
                  below it, or less than 6 dB above the steady noise it hears, before the
                  converter and after it, so that silence and noise alone stay silent (the
                  networks answer them with noise of their own). None turns the gate off.
      input_gain_db, output_gain_db  gains from -40 to 40 dB before and after everything else;
                  output samples at or past full scale are counted as "clipped_samples".
      bypass      True: the converter is left out of the output (the input, after the stages
                  above, passes delayed as the converted output would be).
      With denoise=False and gate_db=None (and no gains or bypass) the samples are the
      library's own stream's, exactly.

    set(**changes) changes the running stream from its next chunk on, with a short crossfade:
    voice, pitch_semitones, bypass, input_gain_db, output_gain_db, denoise, gate_db (as above).

    Once started, .facts holds what the library says the stream is (mode, seamless,
    chunk_samples, delay_samples, the options as understood; kaltrane_rt_start_ex), and
    .chunk_samples and .delay_samples its two numbers (at 16 kHz). The statistics are the
    extended ones, with the chunks that failed or were cut counted by cause.

    Used as a context manager it starts on entry and stops on exit, recording the statistics
    reply in .statistics; start() and stop() do the same by hand. One stream runs per
    process. The output that is left after a stop stays readable through read().
    """

    def __init__(self, voice=None, mode=None, latency_ms=None, seamless=True, pitch_semitones=None,
                 read_wait_ms=None, rate=_STREAM_RATE, denoise=True, gate_db=_DEFAULT_GATE_DB,
                 input_gain_db=0.0, output_gain_db=0.0, bypass=False):
        self._voice = None if voice is None else _name(voice, "voice")
        self._rate = _whole(rate, "rate")
        if not _limits.MIN_INPUT_RATE <= self._rate <= _MAX_STREAM_RATE:
            raise ArgumentError(f"rate must be from {_limits.MIN_INPUT_RATE} to {_MAX_STREAM_RATE} Hz, "
                                f"not {self._rate}")
        self._np = None
        if self._rate != _STREAM_RATE:
            try:
                import numpy
            except ImportError:
                raise ArgumentError(f"a stream at {self._rate} Hz needs numpy (the library streams "
                                    "at 16000 Hz)") from None
            self._np = numpy
        self._resamplers = None
        self._dsp = isinstance(mode, str) and mode.lower() == "dsp"
        options = {}
        if mode is not None:
            if not isinstance(mode, str):
                raise ArgumentTypeError(f"mode must be a str, not {type(mode).__name__}")
            if mode.lower() not in ("neural", "dsp"):
                raise ArgumentError(f"mode must be 'neural' or 'dsp', not {mode!r}")
            options["mode"] = mode
        if latency_ms is not None:
            latency_ms = _whole(latency_ms, "latency_ms")
            if not _limits.MIN_CHUNK_MS <= latency_ms <= _limits.MAX_CHUNK_MS:
                raise ArgumentError(f"latency_ms must be between {_limits.MIN_CHUNK_MS} and "
                                    f"{_limits.MAX_CHUNK_MS}, not {latency_ms}")
            options["latency_ms"] = latency_ms
        if not isinstance(seamless, bool):
            raise ArgumentTypeError(f"seamless must be a bool, not {type(seamless).__name__}")
        if seamless:
            options["seamless"] = True
        if pitch_semitones is not None:
            options["pitch_semitones"] = _semitones(pitch_semitones)
        if read_wait_ms is not None:
            read_wait_ms = _whole(read_wait_ms, "read_wait_ms")
            if not 0 <= read_wait_ms <= 20:
                raise ArgumentError(f"read_wait_ms must be between 0 and 20, not {read_wait_ms}")
            options["read_wait_ms"] = read_wait_ms
        options.update(_stage_changes(denoise=denoise, gate_db=gate_db, input_gain_db=input_gain_db,
                                      output_gain_db=output_gain_db, bypass=bypass))
        options["stats"] = "extended"
        self._options = _json.dumps(options).encode("utf-8")
        self._plain_options = _json.dumps({k: v for k, v in options.items() if k != "read_wait_ms"}).encode("utf-8")
        self.statistics = None
        self.facts = None

    @property
    def chunk_samples(self):
        """16 kHz samples per chunk, as the library reported at the start (None before)."""
        return None if self.facts is None else self.facts["chunk_samples"]

    @property
    def delay_samples(self):
        """Output samples before the first converted input sample (the seamless neural
        start-up delay, else 0), as the library reported at the start (None before)."""
        return None if self.facts is None else self.facts["delay_samples"]

    @property
    def running(self):
        """Whether this stream is the one that runs."""
        return _active is self

    def start(self):
        """Starts the stream; returns self. Raises Error when the library refuses."""
        global _active
        lib = _lib()
        with _calls:
            self._check_voice()
            if _library.has("kaltrane_rt_start_ex"):
                out = _ctypes.c_char_p()
                if lib.kaltrane_rt_start_ex(self._voice, self._options, _ctypes.byref(out)) != 0:
                    raise _failure("kaltrane_rt_start_ex")
                self.facts = _reply(out, "kaltrane_rt_start_ex")
            else:
                # A library before 1.2 has no facts to give and no read that never waits.
                if lib.kaltrane_rt_start(self._voice, self._plain_options) != 0:
                    raise _failure("kaltrane_rt_start")
                self.facts = None
            if self._np is not None:
                # (into the stream, out of it, output converted but not read yet, flushed)
                self._resamplers = [_samples.Resampler(self._np, self._rate, _STREAM_RATE),
                                    _samples.Resampler(self._np, _STREAM_RATE, self._rate),
                                    self._np.zeros(0), False]
            self.statistics = None
            _active = self
        return self

    def set(self, **changes):
        """Changes the running stream from its next chunk on (kaltrane_rt_set), with a short
        crossfade: voice, pitch_semitones, bypass, input_gain_db, output_gain_db, denoise,
        gate_db (None: the gate off). Nothing is changed when anything is refused."""
        unknown = sorted(set(changes) - {"voice", "pitch_semitones"} - set(_STAGE_KEYS))
        if unknown:
            raise ArgumentTypeError(f"Stream.set() got unknown changes: {', '.join(unknown)}")
        if not changes:
            return
        text = {}
        if "voice" in changes:
            voice = _name(changes["voice"], "voice")
            self._check_name(voice)
            text["voice"] = _text(voice)
        if "pitch_semitones" in changes:
            text["pitch_semitones"] = _semitones(changes["pitch_semitones"])
        text.update(_stage_changes(**{k: v for k, v in changes.items() if k in _STAGE_KEYS}))
        if not _library.has("kaltrane_rt_set"):
            raise Error("changing a running stream needs kaltrane 1.2 or later", "kaltrane_rt_set")
        with _calls:
            if not self.running:
                raise Error("the stream is not running", "kaltrane_rt_set")
            if _lib().kaltrane_rt_set(_json.dumps(text).encode("utf-8")) != 0:
                raise _failure("kaltrane_rt_set")

    def _check_name(self, voice):
        """A voice to switch to: one the library knows (DSP's "none" has no embedding to switch
        to, so it is refused as unknown)."""
        if _voices is None:
            return
        name = _text(voice).lower()
        if name in [v.lower() for v in _voices] or name == "custom":
            return
        raise UnknownVoiceError(f"Unknown voice: {_text(voice)} (voices: {', '.join(_voices)})", "kaltrane_rt_set")

    def _check_voice(self):
        """The library's stream takes a name it does not know quietly (converting into its first
        voice, or passing DSP audio through unchanged): a typo is refused here instead. "none" in
        DSP mode is the deliberate pass-through."""
        if self._voice is None or _voices is None:
            return
        name = _text(self._voice).lower()
        known = [v.lower() for v in _voices]
        # "custom" before load_voice() is the library's own refusal, with its message.
        if name in known or name == "custom" or (name == "none" and self._dsp):
            return
        raise UnknownVoiceError(f"Unknown voice: {_text(self._voice)} (voices: {', '.join(_voices)})",
                                "kaltrane_rt_start")

    def stop(self):
        """Stops the stream and returns its statistics as a dict (also kept in .statistics).
        On a stream that no longer runs it returns the statistics recorded before, or None."""
        if self._np is not None and self.running:
            # What the input's converter still holds goes in before the stop converts the rest.
            self._write_16k(_samples.to_int16(self._np, self._resamplers[0].flush()))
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
        """Hands samples (16 kHz, or the stream's rate) to the stream and returns their number: int16 (bytes,
        array('h'), numpy int16, ints), or floats on the [-1, 1] scale (numpy float arrays,
        array('f'), array('d')); numpy arrays may be (frames, channels) of any int or float
        dtype, averaged to mono. Floats beyond [-1, 1] are clipped, with a ClippingWarning.
        Samples beyond the library's input ring are dropped and counted in the statistics."""
        if self._np is not None:
            return self._write_resampled(samples)
        converted = _samples.stream_int16(samples)
        if converted is not None:
            samples, clipped = converted
            if clipped:
                _warn_clipped(clipped, len(samples))
        data, count = _samples.samples_in(samples)
        return self._write_16k(samples, data, count)

    def _write_resampled(self, samples):
        np = self._np
        if isinstance(samples, np.ndarray):
            floats = _samples.numpy_floats(samples, np)
        else:
            converted = _samples.stream_int16(samples)
            if converted is not None:
                ints = converted[0]
                floats = np.asarray(samples, dtype=np.float64)
            else:
                data, count = _samples.samples_in(samples)
                ints = np.ctypeslib.as_array(data) if count else np.zeros(0, np.int16)
                floats = ints * 2.0 ** -15
        clipped = int(np.count_nonzero(np.abs(floats) > 1.0))
        if clipped:
            _warn_clipped(clipped, len(floats))
        if not self.running:
            raise Error("the stream is not running", "kaltrane_rt_write")
        self._write_16k(_samples.to_int16(np, self._resamplers[0].push(floats)))
        return len(floats)

    def _write_16k(self, samples, data=None, count=None):
        if data is None:
            data, count = _samples.samples_in(samples)
        if not self.running:
            raise Error("the stream is not running", "kaltrane_rt_write")
        if count and _lib().kaltrane_rt_write(data, count) != 0:
            raise Error("the stream is not running", "kaltrane_rt_write")
        return count

    def read(self, max_samples, as_float=False):
        """Takes up to max_samples converted samples as array('h') (as_float=True: array('f')
        on the [-1, 1] scale), waiting at most about 20 ms when fewer are ready; an empty array
        is normal. No read returns more than the library's output ring holds (160 000
        samples), so larger requests ask for that much."""
        _flag(as_float, "as_float")
        try:
            room = _operator.index(max_samples)
        except TypeError:
            raise ArgumentTypeError(f"max_samples must be an int, not {type(max_samples).__name__}") from None
        if room < 1:
            raise ArgumentError(f"max_samples must be at least 1, not {max_samples}")
        # Buffer only what can come: read(10**9) must not allocate 2 GB.
        room = min(room, RING_CAPACITY)
        if self._np is not None:
            return self._read_resampled(room, as_float)
        out = _array.array("h", bytes(2 * room))
        got = self.read_into(out)
        del out[got:]
        if as_float:
            return _array.array("f", (v / 32768.0 for v in out))
        return out

    def _read_resampled(self, room, as_float):
        """Up to room samples at the stream's rate: one read from the library (so one wait at
        most), converted; after the stop, once the library has nothing left, the converter's
        tail."""
        np = self._np
        into, out_of, pending, flushed = self._resamplers
        if len(pending) < room:
            need = min(RING_CAPACITY, -(-(room - len(pending)) * _STREAM_RATE // self._rate) + 1)
            ints = np.zeros(need, np.int16)
            got = self._read_16k(ints)
            if got:
                pending = np.concatenate([pending, out_of.push(ints[:got] * 2.0 ** -15)])
            elif not self.running and not flushed:
                pending = np.concatenate([pending, out_of.flush()])
                self._resamplers[3] = True
        taken, self._resamplers[2] = pending[:room], pending[room:]
        if as_float:
            return _array.array("f", taken.astype(np.float32).tobytes())
        return _array.array("h", _samples.to_int16(np, taken).tobytes())

    def read_into(self, buffer):
        """Fills a writable int16 buffer of the caller's (array('h'), a numpy int16 array, a
        bytearray) from its start with 16 kHz samples; returns the number of samples copied."""
        if self._np is not None:
            raise ArgumentError(f"read_into takes 16000 Hz streams only; this one runs at {self._rate} Hz: "
                                "use read()")
        return self._read_16k(buffer)

    def _read_16k(self, buffer):
        if _active is not None and _active is not self:
            raise Error("another stream is running", "kaltrane_rt_read")
        data, room = _samples.samples_out(buffer)
        got = _ctypes.c_int(0)
        if _lib().kaltrane_rt_read(data, room, _ctypes.byref(got)) != 0:
            raise Error("kaltrane_rt_read refused the buffer", "kaltrane_rt_read")
        return got.value
