"""Turning what callers hand in into int16 memory the library can take, without numpy.

numpy arrays, array('h'), bytes and memoryviews all offer the buffer protocol; its format
code tells 16-bit samples from anything else, so nothing is converted by guesswork.
"""
import array
import ctypes
import sys

_INT16_FORMATS = {"h", "@h", "=h", "<h" if sys.byteorder == "little" else ">h"}
_BYTE_FORMATS = {"B", "b", "c"}
_INT_MAX = 2**31 - 1

_TYPE_MESSAGE = ("samples must be int16: bytes, array('h'), a numpy int16 array or a sequence "
                 "of ints")


def _as_int16(view, writable):
    """view as a flat memoryview of format 'h'; copied when it is not contiguous (reading)."""
    if view.ndim != 1:
        raise ValueError(f"samples must be one-dimensional (mono), not of {view.ndim} dimensions")
    if view.format in _BYTE_FORMATS:
        if view.nbytes % 2:
            raise ValueError(f"int16 samples take 2 bytes each; got {view.nbytes} bytes")
    elif view.format not in _INT16_FORMATS:
        raise TypeError(f"{_TYPE_MESSAGE}; got items of format {view.format!r}")
    if not view.c_contiguous:
        if writable:
            raise ValueError("the buffer to read into must be contiguous")
        view = memoryview(view.tobytes())
    return view.cast("B").cast("h")


def samples_in(samples):
    """(ctypes int16 array, count) for rt_write; (None, 0) for no samples. Writable buffers are
    used in place; read-only ones and sequences of ints are copied. Ints outside
    -32768..32767 raise OverflowError, floats TypeError."""
    if isinstance(samples, str):
        raise TypeError(_TYPE_MESSAGE)
    try:
        view = memoryview(samples)
    except TypeError:
        try:
            view = memoryview(array.array("h", samples))
        except TypeError:
            raise TypeError(_TYPE_MESSAGE) from None
    view = _as_int16(view, writable=False)
    count = len(view)
    if count > _INT_MAX:
        raise ValueError(f"at most {_INT_MAX} samples per write")
    if count == 0:
        return None, 0
    kind = ctypes.c_int16 * count
    return (kind.from_buffer_copy(view) if view.readonly else kind.from_buffer(view)), count


def samples_out(buffer):
    """(ctypes int16 array over buffer's own memory, room in samples) for rt_read."""
    view = memoryview(buffer)
    if view.readonly:
        raise TypeError("the buffer to read into is read-only")
    view = _as_int16(view, writable=True)
    count = min(len(view), _INT_MAX)
    if count == 0:
        raise ValueError("the buffer to read into has no room")
    return (ctypes.c_int16 * count).from_buffer(view), count
