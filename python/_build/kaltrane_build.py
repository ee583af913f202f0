"""The package's own build backend (PEP 517): the binding is pure Python, so its wheel is a zip
of the package and three metadata files, which the standard library writes. pip's isolated
build then needs nothing fetched, so `pip install ./python` works on a machine without network.

A libkaltrane.so* placed in kaltrane/ before building (as `cmake --install` does) goes along."""
import base64
import hashlib
import os
import re
import tarfile
import zipfile

NAME = "kaltrane"
HERE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE = os.path.join(HERE, NAME)
TAG = "py3-none-any"
SUMMARY = "Voice conversion for recorded and live speech: Python binding of libkaltrane"


def _version():
    with open(os.path.join(PACKAGE, "_version.py"), encoding="utf-8") as f:
        return re.search(r'__version__\s*=\s*"([^"]+)"', f.read()).group(1)


def _metadata():
    return (f"Metadata-Version: 2.1\nName: {NAME}\nVersion: {_version()}\nSummary: {SUMMARY}\n"
            "Requires-Python: >=3.8\nClassifier: Operating System :: POSIX :: Linux\n"
            "Classifier: Programming Language :: Python :: 3\n"
            "Provides-Extra: numpy\nRequires-Dist: numpy; extra == \"numpy\"\n"
            "Provides-Extra: dask\nRequires-Dist: distributed; extra == \"dask\"\n")


def _package_files():
    """(path in the wheel, path on disk) of the package, without caches."""
    for folder, dirs, files in os.walk(PACKAGE):
        dirs[:] = sorted(d for d in dirs if d != "__pycache__")
        for name in sorted(files):
            if name.endswith(".py") or name.startswith("libkaltrane.so"):
                full = os.path.join(folder, name)
                yield os.path.relpath(full, HERE).replace(os.sep, "/"), full


def _record_hash(data):
    return "sha256=" + base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()


def get_requires_for_build_wheel(config_settings=None):
    return []


def get_requires_for_build_sdist(config_settings=None):
    return []


def prepare_metadata_for_build_wheel(metadata_directory, config_settings=None):
    info = f"{NAME}-{_version()}.dist-info"
    os.makedirs(os.path.join(metadata_directory, info), exist_ok=True)
    with open(os.path.join(metadata_directory, info, "METADATA"), "w", encoding="utf-8") as f:
        f.write(_metadata())
    return info


def build_wheel(wheel_directory, config_settings=None, metadata_directory=None):
    version = _version()
    info = f"{NAME}-{version}.dist-info"
    name = f"{NAME}-{version}-{TAG}.whl"
    record = []
    with zipfile.ZipFile(os.path.join(wheel_directory, name), "w", zipfile.ZIP_DEFLATED) as wheel:
        def add(arcname, data):
            wheel.writestr(arcname, data)
            record.append(f"{arcname},{_record_hash(data)},{len(data)}")

        for arcname, full in _package_files():
            with open(full, "rb") as f:
                add(arcname, f.read())
        add(f"{info}/METADATA", _metadata().encode())
        add(f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: {NAME}_build\nRoot-Is-Purelib: true\n"
                              f"Tag: {TAG}\n").encode())
        record.append(f"{info}/RECORD,,")
        wheel.writestr(f"{info}/RECORD", "\n".join(record) + "\n")
    return name


def build_sdist(sdist_directory, config_settings=None):
    base = f"{NAME}-{_version()}"
    name = base + ".tar.gz"
    with tarfile.open(os.path.join(sdist_directory, name), "w:gz") as sdist:
        for rel in ["pyproject.toml", "_build/kaltrane_build.py"]:
            sdist.add(os.path.join(HERE, rel), f"{base}/{rel}")
        for arcname, full in _package_files():
            sdist.add(full, f"{base}/{arcname}")
        info = tarfile.TarInfo(f"{base}/PKG-INFO")
        data = _metadata().encode()
        info.size = len(data)
        import io
        sdist.addfile(info, io.BytesIO(data))
    return name
