"""Finding and loading libkaltrane.so.1, the C signatures of its functions, and the exceptions."""
import ctypes
import ctypes.util
import enum
import errno
import os
import sys
import threading

ENV_VAR = "KALTRANE_LIBRARY"
SONAME = "libkaltrane.so.1"

_char_pp = ctypes.POINTER(ctypes.c_char_p)
_int16_p = ctypes.POINTER(ctypes.c_int16)
_float_p = ctypes.POINTER(ctypes.c_float)

# int (*)(double fraction_done, void *user): non-zero cancels the conversion.
PROGRESS_FN = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_double, ctypes.c_void_p)

# name: (result type, argument types), as include/kaltrane.h declares them.
_PROTOTYPES = {
    "kaltrane_init": (ctypes.c_int, [ctypes.c_char_p, _char_pp]),
    "kaltrane_cleanup": (None, []),
    "kaltrane_version": (ctypes.c_char_p, []),
    "kaltrane_last_error": (ctypes.c_char_p, []),
    "kaltrane_load_voice": (ctypes.c_int, [ctypes.c_char_p, _char_pp]),
    "kaltrane_convert_file": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, _char_pp]),
    "kaltrane_rt_start": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p]),
    "kaltrane_rt_write": (ctypes.c_int, [_int16_p, ctypes.c_int]),
    "kaltrane_rt_read": (ctypes.c_int, [_int16_p, ctypes.c_int, ctypes.POINTER(ctypes.c_int)]),
    "kaltrane_rt_stop": (ctypes.c_int, [_char_pp]),
}

# The functions of version 1.2. A library without them still serves the ten above; the calls
# that need them say which version they want.
_PROTOTYPES_1_2 = {
    "kaltrane_init_ex": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, _char_pp]),
    "kaltrane_convert_file_ex": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                                                PROGRESS_FN, ctypes.c_void_p, _char_pp]),
    "kaltrane_convert_samples": (ctypes.c_int, [_float_p, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                                ctypes.c_char_p, ctypes.POINTER(_float_p),
                                                ctypes.POINTER(ctypes.c_int), _char_pp]),
    "kaltrane_free": (None, [ctypes.c_void_p]),
    "kaltrane_rt_start_ex": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, _char_pp]),
    "kaltrane_rt_set": (ctypes.c_int, [ctypes.c_char_p]),
    "kaltrane_save_voice": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, _char_pp]),
    "kaltrane_voices": (ctypes.c_int, [_char_pp]),
    "kaltrane_load_voice_ex": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_char_p, _char_pp]),
    "kaltrane_last_error_code": (ctypes.c_int, []),
}


class ErrorCode(enum.IntEnum):
    """The kind of a failure of the library, beside its message (enum kaltrane_error of
    kaltrane.h, with the same numbers)."""
    OK = 0
    NOT_INITIALISED = 1
    BAD_ARGUMENT = 2
    UNKNOWN_VOICE = 3
    NOT_FOUND = 4
    UNSUPPORTED_FORMAT = 5
    TOO_SHORT = 6
    TOO_LONG = 7
    SILENT = 8
    CANCELLED = 9
    MODEL_FAILURE = 10
    READ = 11
    WRITE = 12
    OUT_OF_MEMORY = 13
    BUSY = 14
    INTERNAL = 15
    NOT_RUNNING = 16


class Error(Exception):
    """A failure of the library or of the binding around it.

    str(error) and error.message are the library's message (kaltrane_last_error()) when the
    library reported the failure; error.function names the C function that failed, if any, and
    error.code is the library's ErrorCode for it (kaltrane_last_error_code()), None when the
    binding itself refused. The subclasses below also derive from Python's own exception for
    the same kind of fault.
    """

    def __init__(self, message, function=None, code=None):
        super().__init__(message)
        self.message = message
        self.function = function
        self.code = code

    def __str__(self):
        # OSError would put its errno and file name in front.
        return self.message


class ArgumentError(Error, ValueError):
    """An argument the library cannot take: a NUL in a text, a rate or option out of range."""


class ArgumentTypeError(Error, TypeError):
    """An argument of a type the binding does not accept."""


class SampleRangeError(ArgumentError, OverflowError):
    """A sample beyond the range of its type (an int outside -32768..32767)."""


class UnknownVoiceError(ArgumentError):
    """A voice name that is not registered, or "custom" before a voice was cloned."""


class ClippingWarning(UserWarning):
    """Float samples beyond [-1, 1] (unscaled values, such as 16-bit numbers held in floats),
    which come out clipped; warning.clipped counts them."""

    def __init__(self, message, clipped):
        super().__init__(message)
        self.clipped = clipped


class CancelledError(Error):
    """A conversion stopped by its progress callback; no output was written. A callback may
    raise it to cancel (any exception does)."""

    def __init__(self, message="Cancelled", function=None, code=None):
        super().__init__(message, function, code)


class MissingFileError(Error, FileNotFoundError):
    """A file or folder that the call needs does not exist (error.filename names it)."""

    def __init__(self, message, function=None, filename=None, code=None):
        super().__init__(message, function, code)
        self.errno = errno.ENOENT
        self.strerror = os.strerror(errno.ENOENT)
        self.filename = filename


_lock = threading.Lock()
_lib = None
_lib_path = None


def _package_dir():
    return os.path.dirname(os.path.abspath(__file__))


def _open(path):
    """Loads one candidate. A path is resolved first: the library finds ONNX Runtime and yyjson
    through $ORIGIN, which the loader takes from the name it was given, not from a symlink's
    target."""
    if os.sep in path:
        path = os.path.realpath(path)
    return ctypes.CDLL(path), path


def _prefix_libraries():
    """libkaltrane.so.1 in the lib folders of the prefixes this package may have been installed
    into: the folders above the package (pip --prefix, --user, a virtual environment, the
    prefix of `cmake --install`), then Python's own prefixes and /usr/local, which the loader's
    cache lacks until ldconfig runs."""
    folders = []
    here = _package_dir()
    for _ in range(6):
        here = os.path.dirname(here)
        folders.append(here)
    folders += [sys.prefix, sys.exec_prefix, "/usr/local"]
    found = []
    for folder in folders:
        for lib in ("lib", "lib64", os.path.join("lib", "x86_64-linux-gnu")):
            path = os.path.join(folder, lib, SONAME)
            if os.path.exists(path) and path not in found:
                found.append(path)
        if os.path.basename(folder) in ("lib", "lib64") and os.path.exists(os.path.join(folder, SONAME)):
            path = os.path.join(folder, SONAME)
            if path not in found:
                found.append(path)
    return found


def _candidates():
    """(name or path, whether a failure to load it is final) in the order they are tried."""
    env = os.environ.get(ENV_VAR)
    if env:
        return [(env, True)]
    found = []
    bundled = os.path.join(_package_dir(), SONAME)
    if os.path.lexists(bundled):
        found.append((bundled, True))
    found.append((SONAME, False))
    name = ctypes.util.find_library("kaltrane")
    if name and name != SONAME:
        found.append((name, False))
    found += [(path, False) for path in _prefix_libraries()]
    return found


def _bind(lib, where):
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise Error(f"{where} is not a kaltrane library: it lacks {', '.join(missing)}")
    for name, (restype, argtypes) in {**_PROTOTYPES, **_PROTOTYPES_1_2}.items():
        if hasattr(lib, name):
            function = getattr(lib, name)
            function.restype = restype
            function.argtypes = argtypes


def load_library(path=None):
    """Loads the shared library and returns the path (or loader name) it was loaded from.

    With a path, exactly that file is loaded. Without one: the file named by the environment
    variable KALTRANE_LIBRARY if it is set, else libkaltrane.so.1 next to this package, else
    the dynamic loader's own search for libkaltrane.so.1 (ldconfig's cache included), else the
    lib folder of the prefix the package was installed into (or of Python's prefix, or
    /usr/local). Every other function of the package
    calls this on first use. The library cannot be unloaded: once it is loaded, asking for a
    different file raises Error.
    """
    global _lib, _lib_path
    with _lock:
        if _lib is not None:
            if path is not None and os.path.realpath(os.fsdecode(path)) != _lib_path:
                raise Error(f"the kaltrane library is already loaded from {_lib_path}")
            return _lib_path
        tried = []
        for candidate, final in [(os.fsdecode(path), True)] if path is not None else _candidates():
            try:
                lib, where = _open(candidate)
            except OSError as e:
                if final:
                    raise Error(f"cannot load {candidate}: {e}") from None
                tried.append(candidate)
                continue
            _bind(lib, where)
            _lib, _lib_path = lib, where
            return where
        raise Error(f"{SONAME} not found (tried {', '.join(tried)}); set {ENV_VAR} to its path "
                    "or call kaltrane.load_library(path)")


def lib():
    """The loaded library, loading it on first use."""
    if _lib is None:
        load_library()
    return _lib


def has(name):
    """Whether the loaded library offers the function name (those of 1.2 may be missing)."""
    return hasattr(lib(), name)


def need(name):
    """The function name of the loaded library; Error naming the version when it lacks it."""
    if not has(name):
        raise Error(f"{name} needs kaltrane 1.2.0 or later; the library at {_lib_path} is older "
                    f"(it lacks {name})", name)
    return getattr(lib(), name)
