"""Where the binding finds libkaltrane.so.1. Each case runs in a fresh interpreter over a copy of
the package, with an environment that offers exactly the candidates of the case."""
import contextlib
import ctypes.util
import os
import shutil
import unittest

import support
from support import TempDirCase

REPORT = """
import kaltrane
try:
    print("loaded", kaltrane.load_library(*ARGS))
    print("version", kaltrane.version())
except kaltrane.Error as e:
    print("Error", e)
"""


class LookupTest(TempDirCase):
    def setUp(self):
        super().setUp()
        self.lib = os.path.realpath(support.LIBRARY)
        self.site = self.path("site")
        shutil.copytree(os.path.join(support.PACKAGE_ROOT, "kaltrane"), os.path.join(self.site, "kaltrane"),
                        ignore=shutil.ignore_patterns("__pycache__", "*.so*"))

    def bundled(self):
        return os.path.join(self.site, "kaltrane", "libkaltrane.so.1")

    @contextlib.contextmanager
    def bundle(self, target):
        """libkaltrane.so.1 next to the package copy, a link to target (None: nothing there)."""
        if target:
            os.symlink(target, self.bundled())
        try:
            yield
        finally:
            if target:
                os.unlink(self.bundled())

    def run_case(self, args=(), **env):
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "PYTHONPATH": self.site,
                "PYTHONDONTWRITEBYTECODE": "1"}
        base.update(env)
        result = support.python(REPORT.replace("ARGS", repr(tuple(args))), base, cwd=self.tmp)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def assertLoaded(self, lines, where):
        self.assertEqual(lines, [f"loaded {where}", "version 1.1.0"])

    def test_candidates_in_order(self):
        bogus = self.path("nothing-here.so")
        cases = [
            ("environment variable", {"KALTRANE_LIBRARY": support.LIBRARY}, None, (), self.lib),
            ("next to the package", {}, self.lib, (), self.lib),
            ("loader search", {"LD_LIBRARY_PATH": os.path.dirname(self.lib)}, None, (), "libkaltrane.so.1"),
            ("the variable before the package", {"KALTRANE_LIBRARY": support.LIBRARY}, bogus, (), self.lib),
            ("the package before the loader", {"LD_LIBRARY_PATH": os.path.dirname(self.lib)}, self.lib, (), self.lib),
            ("the caller's path before all", {"KALTRANE_LIBRARY": bogus}, bogus, (support.LIBRARY,), self.lib),
        ]
        for name, env, bundled, args, where in cases:
            with self.subTest(name), self.bundle(bundled):
                self.assertLoaded(self.run_case(args, **env), where)

    def test_failures_name_what_was_tried(self):
        missing = self.path("missing", "libkaltrane.so.1")
        cases = [
            ("variable names a missing file", {"KALTRANE_LIBRARY": missing}, None, f"Error cannot load {missing}"),
            ("package holds a dangling link", {}, missing, f"Error cannot load {self.bundled()}"),
            ("not a kaltrane library", {"KALTRANE_LIBRARY": "libm.so.6"}, None,
             "Error libm.so.6 is not a kaltrane library: it lacks kaltrane_init, kaltrane_cleanup"),
        ]
        if not ctypes.util.find_library("kaltrane"):
            cases.append(("found nowhere", {}, None, "Error libkaltrane.so.1 not found (tried libkaltrane.so.1)"))
        for name, env, bundled, prefix in cases:
            with self.subTest(name), self.bundle(bundled):
                lines = self.run_case(**env)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].startswith(prefix), lines[0])

    def test_one_library_per_process(self):
        code = f"""
import kaltrane
print(kaltrane.load_library({support.LIBRARY!r}))
print(kaltrane.load_library({self.lib!r}))
try:
    kaltrane.load_library("/usr/lib/other/libkaltrane.so.1")
except kaltrane.Error as e:
    print(e)
"""
        result = support.python(code, {"PYTHONPATH": self.site, "PYTHONDONTWRITEBYTECODE": "1"})
        self.assertEqual(result.stdout.splitlines(),
                         [self.lib, self.lib, f"the kaltrane library is already loaded from {self.lib}"],
                         result.stderr)


if __name__ == "__main__":
    unittest.main()
