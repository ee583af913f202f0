"""Turning what callers hand in into int16 or float memory the library can take, without
importing numpy.

numpy arrays, array('h'), array('f'), bytes and memoryviews all offer the buffer protocol; its
format code tells 16-bit samples from floats and from anything else, so nothing is converted by
guesswork.
"""
import array
import ctypes
import sys

from ._library import ArgumentError, ArgumentTypeError, SampleRangeError

_INT16_FORMATS = {"h", "@h", "=h", "<h" if sys.byteorder == "little" else ">h"}
_BYTE_FORMATS = {"B", "b", "c"}
_INT_MAX = 2**31 - 1

_TYPE_MESSAGE = ("samples must be int16 (bytes, array('h'), a sequence of ints) or floats on the [-1, 1] "
                 "scale (array('f'), array('d')), or a numpy array of any int or float dtype, "
                 "(frames,) or (frames, channels); a list of floats goes in as array('f', samples)")
_BUFFER_MESSAGE = ("the buffer to read into must hold int16 (array('h'), a bytearray, a numpy int16 "
                   "array); read(n, as_float=True) gives floats")


def _as_int16(view, writable):
    """view as a flat memoryview of format 'h'; copied when it is not contiguous (reading)."""
    message = _BUFFER_MESSAGE if writable else _TYPE_MESSAGE
    if view.ndim != 1:
        raise ArgumentError(f"samples must be one-dimensional (mono), not of {view.ndim} dimensions")
    if view.format in _BYTE_FORMATS:
        if view.nbytes % 2:
            raise ArgumentError(f"int16 samples take 2 bytes each; got {view.nbytes} bytes")
    elif view.format not in _INT16_FORMATS:
        raise ArgumentTypeError(f"{message}; got items of format {view.format!r}")
    if not view.c_contiguous:
        if writable:
            raise ArgumentError("the buffer to read into must be contiguous")
        view = memoryview(view.tobytes())
    return view.cast("B").cast("h")


def samples_in(samples):
    """(ctypes int16 array, count) for rt_write; (None, 0) for no samples. Writable buffers are
    used in place; read-only ones and sequences of ints are copied. Ints outside
    -32768..32767 raise OverflowError, floats TypeError."""
    if isinstance(samples, str):
        raise ArgumentTypeError(_TYPE_MESSAGE)
    try:
        view = memoryview(samples)
    except TypeError:
        try:
            view = memoryview(array.array("h", samples))
        except TypeError:
            raise ArgumentTypeError(_TYPE_MESSAGE) from None
        except OverflowError as e:
            raise SampleRangeError(f"int16 samples lie in -32768..32767 ({e})") from None
    view = _as_int16(view, writable=False)
    count = len(view)
    if count > _INT_MAX:
        raise ArgumentError(f"at most {_INT_MAX} samples per write")
    if count == 0:
        return None, 0
    kind = ctypes.c_int16 * count
    return (kind.from_buffer_copy(view) if view.readonly else kind.from_buffer(view)), count


def samples_out(buffer):
    """(ctypes int16 array over buffer's own memory, room in samples) for rt_read."""
    view = memoryview(buffer)
    if view.readonly:
        raise ArgumentTypeError("the buffer to read into is read-only")
    view = _as_int16(view, writable=True)
    count = min(len(view), _INT_MAX)
    if count == 0:
        raise ArgumentError("the buffer to read into has no room")
    return (ctypes.c_int16 * count).from_buffer(view), count


_FLOAT_FORMATS = {"f", "@f", "=f", "<f" if sys.byteorder == "little" else ">f"}
_DOUBLE_FORMATS = {"d", "@d", "=d", "<d" if sys.byteorder == "little" else ">d"}
_FLOAT_MESSAGE = ("samples must be audio: floats on the [-1, 1] scale (array('f'), array('d'), a "
                  "sequence of numbers), int16 (array('h')), or a numpy array of any int or float "
                  "dtype, (frames,) or (frames, channels)")


def _numpy_of(samples):
    """numpy, when samples is one of its arrays (never imported here: the caller has it)."""
    module = sys.modules.get("numpy")
    if module is not None and isinstance(samples, module.ndarray):
        return module
    return None


def numpy_floats(samples, numpy):
    """A numpy array of any int or float dtype, (frames,) or (frames, channels), as contiguous
    mono float32 on the [-1, 1] scale: ints scaled as WAV files of their width are (unsigned
    ones around their middle, as 8-bit WAV), channels averaged."""
    kind = samples.dtype.kind
    if kind not in "fiu":
        raise ArgumentTypeError(f"{_FLOAT_MESSAGE}; got a numpy array of {samples.dtype}")
    if samples.ndim not in (1, 2):
        raise ArgumentError("samples must be (frames,) or (frames, channels), not of "
                            f"{samples.ndim} dimensions")
    if samples.ndim == 1 and kind == "f":
        return numpy.ascontiguousarray(samples, dtype=numpy.float32)
    if samples.ndim == 1 and kind == "i" and samples.dtype.itemsize == 2:
        # 2^-15 is exact in float32, so this is the WAV reader's scaling to the bit.
        return samples.astype(numpy.float32) * numpy.float32(2.0 ** -15)
    x = samples.astype(numpy.float64)
    if kind != "f":
        half = 2.0 ** (8 * samples.dtype.itemsize - 1)
        x = (x - half) / half if kind == "u" else x / half
    if x.ndim == 2:
        if x.shape[1] == 0:
            raise ArgumentError("samples has no channels")
        x = x.mean(axis=1)
    return numpy.ascontiguousarray(x, dtype=numpy.float32)


def floats_in(samples):
    """(ctypes float array or None, count, numpy or None, clipped) for the library's float input.

    Float samples are taken as they are, int16 ones scaled by 1/32768 as the WAV reader scales
    16-bit files (numpy arrays: any int or float dtype, mono or (frames, channels)). The third
    item is numpy when samples was a numpy array, so that the result can be handed back in
    kind; clipped counts the samples beyond [-1, 1]."""
    numpy = _numpy_of(samples)
    if numpy is not None:
        data = numpy_floats(samples, numpy)
        clipped = int(numpy.count_nonzero(numpy.abs(data) > 1.0))
        view = memoryview(data)
    else:
        if isinstance(samples, (str, bytes, bytearray)):
            raise ArgumentTypeError(_FLOAT_MESSAGE)
        try:
            view = memoryview(samples)
        except TypeError:
            try:
                view = memoryview(array.array("f", samples))
            except TypeError:
                raise ArgumentTypeError(_FLOAT_MESSAGE) from None
        if view.ndim != 1:
            raise ArgumentError(f"samples must be one-dimensional (mono), not of {view.ndim} dimensions")
        if view.format in _DOUBLE_FORMATS:
            view = memoryview(array.array("f", view))
        elif view.format in _INT16_FORMATS:
            view = memoryview(array.array("f", (v * 2.0 ** -15 for v in view)))
        elif view.format not in _FLOAT_FORMATS:
            raise ArgumentTypeError(f"{_FLOAT_MESSAGE}; got items of format {view.format!r}")
        if not view.c_contiguous:
            view = memoryview(array.array("f", view))
        clipped = sum(1 for v in view if abs(v) > 1.0)
    count = len(view)
    if count > _INT_MAX:
        raise ArgumentError(f"at most {_INT_MAX} samples per conversion")
    if count == 0:
        return None, 0, numpy, 0
    kind = ctypes.c_float * count
    return (kind.from_buffer_copy(view) if view.readonly else kind.from_buffer(view)), count, numpy, clipped


def stream_int16(samples):
    """Float samples for the stream (numpy float arrays of any shape _numpy_floats takes,
    array('f'), array('d')) as array('h') on the 32768 scale, rounded and clipped, with the
    number of samples clipped; None when samples are not floats (they go to samples_in)."""
    numpy = _numpy_of(samples)
    if numpy is not None:
        if samples.dtype.kind == "f" or samples.ndim == 2 or (
                samples.dtype.kind in "iu" and samples.dtype != numpy.int16):
            data = numpy_floats(samples, numpy)
            clipped = int(numpy.count_nonzero(numpy.abs(data) > 1.0))
            scaled = numpy.nan_to_num(numpy.rint(data.astype(numpy.float64) * 32768.0))
            return numpy.clip(scaled, -32768, 32767).astype(numpy.int16), clipped
        return None
    if isinstance(samples, array.array) and samples.typecode in "fd":
        out, clipped = array.array("h"), 0
        for v in samples:
            if abs(v) > 1.0:
                clipped += 1
            if v != v:
                v = 0.0
            out.append(min(32767, max(-32768, round(max(-2.0, min(2.0, v)) * 32768.0))))
        return out, clipped
    return None


def floats_out(pointer, count, numpy):
    """A copy of count floats at pointer: a numpy float32 array when numpy is given, else
    array('f')."""
    if numpy is not None:
        out = numpy.empty(count, dtype=numpy.float32)
        if count:
            ctypes.memmove(out.ctypes.data, pointer, 4 * count)
        return out
    out = array.array("f", bytes(4 * count))
    if count:
        address, _ = out.buffer_info()
        ctypes.memmove(address, pointer, 4 * count)
    return out


class Resampler:
    """Sample-rate conversion of a stream, piece by piece, with numpy: every output sample is
    the windowed-sinc interpolation of the input at its own time (output k at input time
    k * from_rate / to_rate), low-passed below the lower rate's Nyquist frequency. The pieces
    join as one call over the whole signal would, and the output is not delayed: until flush()
    it only lags by the kernel's half width, which flush() gives out against silence."""

    HALF_TAPS = 16  # zero crossings on each side at the lower of the two rates
    BLOCK = 4096    # outputs computed at once, so that memory stays small for any piece

    def __init__(self, numpy, from_rate, to_rate):
        import math
        g = math.gcd(from_rate, to_rate)
        self._np = numpy
        self._up, self._down = to_rate // g, from_rate // g
        self._cutoff = min(1.0, to_rate / from_rate)
        self._half = int(math.ceil(self.HALF_TAPS / self._cutoff))
        self._taps = numpy.arange(2 * self._half)
        self._buffer = numpy.zeros(self._half)  # silence before the start
        self._base = -self._half                # input index of _buffer[0]
        self._produced = 0                       # outputs so far
        self._fed = 0                            # inputs so far

    def push(self, samples):
        """Resamples float samples; returns the float64 outputs that are complete."""
        np = self._np
        self._buffer = np.concatenate([self._buffer, np.asarray(samples, dtype=np.float64)])
        self._fed += len(samples)
        return self._complete(self._base + len(self._buffer) - 1 - self._half)

    def flush(self):
        """The outputs still held back, up to the end of the input (floor(n * to / from) in all)."""
        np = self._np
        self._buffer = np.concatenate([self._buffer, np.zeros(self._half + 1)])
        return self._complete(self._fed, limit=self._fed * self._up // self._down)

    def _complete(self, last_time, limit=None):
        np = self._np
        if last_time < 0:
            return np.zeros(0)
        end = last_time * self._up // self._down + 1
        if limit is not None:
            end = min(end, limit)
        pieces = []
        for start in range(self._produced, end, self.BLOCK):
            k = np.arange(start, min(end, start + self.BLOCK))
            whole, rest = np.divmod(k * self._down, self._up)
            first = whole - self._half + 1
            index = first[:, None] + self._taps                            # input indices
            d = (whole[:, None] - index) + (rest / self._up)[:, None]     # time from each tap
            window = 0.5 + 0.5 * np.cos(np.pi * np.clip(d / self._half, -1.0, 1.0))
            kernel = self._cutoff * np.sinc(self._cutoff * d) * window
            pieces.append((self._buffer[index - self._base] * kernel).sum(axis=1))
        self._produced = max(self._produced, end)
        keep_from = self._produced * self._down // self._up - self._half + 1
        drop = min(keep_from - self._base, len(self._buffer))
        if drop > 0:
            self._buffer = self._buffer[drop:]
            self._base += drop
        return np.concatenate(pieces) if pieces else np.zeros(0)


def to_int16(numpy, floats):
    """Float64 samples on the [-1, 1] scale as int16, rounded and clipped (NaN: 0)."""
    scaled = numpy.nan_to_num(numpy.rint(floats * 32768.0))
    return numpy.clip(scaled, -32768, 32767).astype(numpy.int16)
