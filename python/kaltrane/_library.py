"""Finding and loading libkaltrane.so.1, and the C signatures of its ten functions."""
import ctypes
import ctypes.util
import os
import threading

ENV_VAR = "KALTRANE_LIBRARY"
SONAME = "libkaltrane.so.1"

_char_pp = ctypes.POINTER(ctypes.c_char_p)
_int16_p = ctypes.POINTER(ctypes.c_int16)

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


class Error(Exception):
    """A failure of the library or of the binding around it.

    str(error) and error.message are the library's message (kaltrane_last_error()) when the
    library reported the failure; error.function names the C function that failed, if any.
    """

    def __init__(self, message, function=None):
        super().__init__(message)
        self.message = message
        self.function = function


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
    return found


def _bind(lib, where):
    missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
    if missing:
        raise Error(f"{where} is not a kaltrane library: it lacks {', '.join(missing)}")
    for name, (restype, argtypes) in _PROTOTYPES.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes


def load_library(path=None):
    """Loads the shared library and returns the path (or loader name) it was loaded from.

    With a path, exactly that file is loaded. Without one: the file named by the environment
    variable KALTRANE_LIBRARY if it is set, else libkaltrane.so.1 next to this package, else
    the dynamic loader's own search for libkaltrane.so.1. Every other function of the package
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
