#!/usr/bin/env bash
# Installs the build into a scratch prefix, moves the prefix, and checks that the installed tree
# is complete, self-contained and usable from its new place. Run by CTest (tests/packaging),
# which passes the settings in KT_* variables. The scratch folder lies outside the build tree
# (which nothing installed may name) and stays behind when a check fails.
set -euo pipefail

: "${KT_BUILD:?}" "${KT_CONSUMERS:?}" "${KT_MODELS:?}" "${KT_VERSION:?}" "${KT_SOVERSION:?}"
: "${KT_LIBDIR:?}" "${KT_BINDIR:?}" "${KT_CMAKE:?}" "${KT_CC:?}" "${KT_PKG_CONFIG:?}" "${KT_PY:?}"
KT_PYTHONDIR=${KT_PYTHONDIR:-} KT_TOOL=${KT_TOOL:-} KT_FORBIDDEN=${KT_FORBIDDEN:-} KT_PYSRC=${KT_PYSRC:-}

failures=0
fail() { printf 'FAIL: %s\n' "$*" >&2; failures=$((failures + 1)); }
step() { printf -- '--- %s\n' "$*"; }
# Runs a program with nothing inherited that could help it find libraries.
bare() { env -i PATH=/usr/bin:/bin "$@"; }

KT_WORK=$(mktemp -d "${TMPDIR:-/tmp}/kaltrane-install.XXXXXX")
stage=$KT_WORK/stage
prefix=$KT_WORK/moved/prefix
"$KT_CMAKE" --install "$KT_BUILD" --prefix "$stage" >"$KT_WORK/install.log"
# Relocatable means nothing may still lead to where it was installed.
mkdir -p "$KT_WORK/moved"
mv "$stage" "$prefix"
lib=$prefix/$KT_LIBDIR

step "the library: file names, SONAME, RUNPATH"
real=libkaltrane.so.$KT_VERSION
soname=libkaltrane.so.$KT_SOVERSION
[ -f "$lib/$real" ] && [ ! -L "$lib/$real" ] || fail "$lib/$real is not a file"
[ "$(readlink "$lib/$soname" || true)" = "$real" ] || fail "$soname does not link to $real"
[ "$(readlink "$lib/libkaltrane.so" || true)" = "$soname" ] || fail "libkaltrane.so does not link to $soname"
dynamic=$(readelf -d "$lib/$real")
grep -q "Library soname: \[$soname\]" <<<"$dynamic" || fail "SONAME is not $soname"
grep -q 'Library runpath: \[\$ORIGIN\]$' <<<"$dynamic" || fail "RUNPATH is not \$ORIGIN: $(grep -i 'path' <<<"$dynamic" || true)"
[ -f "$prefix/include/kaltrane.h" ] && [ -f "$prefix/include/kaltrane_version.h" ] || fail "the header is missing"

step "the library's dependencies resolve inside the prefix"
deps=$(bare ldd "$lib/$real")
printf '%s\n' "$deps"
grep -q 'not found' <<<"$deps" && fail "unresolved dependencies"
IFS=: read -r -a forbidden <<<"$KT_FORBIDDEN"
for dir in "${forbidden[@]}"; do
    [ -n "$dir" ] || continue
    grep -qF "$dir" <<<"$deps" && fail "a dependency resolves into $dir"
    # Text files (CMake package, .pc, Python) must not name it either; the binaries' debug
    # information may.
    if names=$(grep -rIlF "$dir" "$prefix"); then
        fail "installed files name $dir: $names"
    fi
done
if links=$(find "$prefix" -type l -lname '/*' | grep .); then
    fail "absolute symlinks: $links"
fi

step "a consumer project with find_package(kaltrane)"
if "$KT_CMAKE" -S "$KT_CONSUMERS/cmake_consumer" -B "$KT_WORK/cmake_consumer" -DCMAKE_C_COMPILER="$KT_CC" \
        -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >"$KT_WORK/cmake_consumer.log" 2>&1 &&
   "$KT_CMAKE" --build "$KT_WORK/cmake_consumer" >>"$KT_WORK/cmake_consumer.log" 2>&1; then
    grep -F "kaltrane_DIR:PATH=$lib/cmake/kaltrane" "$KT_WORK/cmake_consumer/CMakeCache.txt" >/dev/null \
        || fail "find_package found another kaltrane: $(grep kaltrane_DIR "$KT_WORK/cmake_consumer/CMakeCache.txt")"
    bare "$KT_WORK/cmake_consumer/consumer" "$KT_VERSION" "$KT_MODELS" || fail "the CMake consumer does not run"
else
    cat "$KT_WORK/cmake_consumer.log"
    fail "the CMake consumer does not build"
fi

step "a consumer with pkg-config --cflags --libs kaltrane"
# PKG_CONFIG_LIBDIR replaces the default search path: only the moved prefix is looked at.
pc() { PKG_CONFIG_LIBDIR=$lib/pkgconfig PKG_CONFIG_PATH= "$KT_PKG_CONFIG" "$@"; }
[ "$(pc --modversion kaltrane)" = "$KT_VERSION" ] || fail "pkg-config reports version $(pc --modversion kaltrane)"
[ -f "$(pc --variable=includedir kaltrane)/kaltrane.h" ] || fail "the .pc file's includedir holds no kaltrane.h"
# shellcheck disable=SC2046  # the flags are meant to split
if "$KT_CC" -Wall -Wextra -Wpedantic -Werror "$KT_CONSUMERS/consumer.c" $(pc --cflags --libs kaltrane) \
        -o "$KT_WORK/pc_consumer"; then
    bare LD_LIBRARY_PATH="$lib" "$KT_WORK/pc_consumer" "$KT_VERSION" "$KT_MODELS" || fail "the pkg-config consumer does not run"
else
    fail "the pkg-config consumer does not build"
fi

if [ -n "$KT_PYTHONDIR" ]; then
    step "the Python package finds the library beside it"
    bare PYTHONPATH="$prefix/$KT_PYTHONDIR" PYTHONDONTWRITEBYTECODE=1 "$KT_PY" -c '
import sys, kaltrane
where, expected = kaltrane.load_library(), sys.argv[1]
assert where == expected, f"loaded {where}, expected {expected}"
info = kaltrane.init(sys.argv[2])
print("python:", kaltrane.version(), info)
kaltrane.cleanup()
' "$lib/$real" "$KT_MODELS" || fail "the installed Python package does not work"
fi

if [ -n "$KT_PYSRC" ]; then
    step "pip installs the Python package offline, as the README says; it finds the prefix's library by itself"
    # pip builds in the folder it is given: a copy, not the sources. No --no-build-isolation: the
    # isolated build must have nothing to fetch. No LD_LIBRARY_PATH or KALTRANE_LIBRARY below.
    cp -r "$KT_PYSRC" "$KT_WORK/pysrc"
    if bare PIP_ROOT_USER_ACTION=ignore PIP_NO_INDEX=1 "$KT_PY" -m pip install --quiet --no-cache-dir \
            --disable-pip-version-check --prefix "$prefix" "$KT_WORK/pysrc" >"$KT_WORK/pip.log" 2>&1; then
        site=$(find "$prefix" -path '*-packages/kaltrane/__init__.py' ! -path "$prefix/$KT_PYTHONDIR/*" | head -n 1)
        site=${site%/kaltrane/__init__.py}
        [ -n "$site" ] && [ ! -e "$site/tests" ] && [ ! -e "$site/_build" ] ||
            fail "pip installed something else: $(find "$prefix" -path '*-packages*' -maxdepth 6)"
        bare PYTHONPATH="$site" PYTHONDONTWRITEBYTECODE=1 "$KT_PY" -c '
import sys, kaltrane
version, site, models, expected = sys.argv[1:]
assert kaltrane.__file__.startswith(site), kaltrane.__file__
assert kaltrane.__version__ == version and kaltrane.version() == "1.1.0", (kaltrane.__version__, kaltrane.version())
where = kaltrane.load_library()
assert where == expected, f"loaded {where}, expected {expected}"
print("pip:", where, kaltrane.init(models)["voices"])
kaltrane.cleanup()
' "$KT_VERSION" "$site" "$KT_MODELS" "$lib/$real" || fail "the package that pip installed does not work"
    else
        cat "$KT_WORK/pip.log"
        fail "pip cannot install the Python package"
    fi

    step "in a virtual environment (Debian's own Python refuses pip installs): pip and cmake --install into it"
    # --without-pip: Debian's pip, from the system site, installs into the environment.
    venv=$KT_WORK/venv
    venv_lib=$venv/$KT_LIBDIR/$real
    if "$KT_PY" -m venv --without-pip --system-site-packages "$venv" >"$KT_WORK/venv.log" 2>&1 &&
            "$KT_CMAKE" --install "$KT_BUILD" --prefix "$venv" >>"$KT_WORK/venv.log" &&
            bare PIP_ROOT_USER_ACTION=ignore PIP_NO_INDEX=1 "$venv/bin/python" -m pip install --quiet \
                --no-cache-dir --disable-pip-version-check "$KT_WORK/pysrc" >>"$KT_WORK/venv.log" 2>&1; then
        bare PYTHONDONTWRITEBYTECODE=1 "$venv/bin/python" -c '
import sys, sysconfig, kaltrane
models, expected = sys.argv[1:]
assert kaltrane.__file__.startswith(sysconfig.get_paths()["purelib"]), kaltrane.__file__
where = kaltrane.load_library()
assert where == expected, f"loaded {where}, expected {expected}"
print("venv:", where, kaltrane.init(models)["voices"])
kaltrane.cleanup()
' "$KT_MODELS" "$venv_lib" || fail "the package that pip installed into a virtual environment does not work"
    else
        cat "$KT_WORK/venv.log"
        fail "no virtual environment with the Python package"
    fi
fi

if [ -n "$KT_TOOL" ]; then
    step "the command-line tool"
    bare "$prefix/$KT_BINDIR/$KT_TOOL" --models "$KT_MODELS" info || fail "the installed tool does not run"

    step "without models the installed tool says how to make them, and that works"
    made=$prefix/share/kaltrane/models
    if told=$(bare "$prefix/$KT_BINDIR/$KT_TOOL" info 2>&1); then
        fail "info succeeded without models"
    fi
    printf '%s\n' "$told"
    command=$(grep -o '/usr/bin/python3 [^ ]*make_reference_models.py [^ ]*' <<<"$told" || true)
    [ "$command" = "/usr/bin/python3 $prefix/share/kaltrane/make_reference_models.py $made" ] ||
        fail "no command to make the models in: $told"
    grep -q 'python3-numpy' <<<"$told" || fail "the message does not name what the generator needs"
    # shellcheck disable=SC2086  # the command is meant to split
    if [ -n "$command" ] && bare $command >"$KT_WORK/generator.log" 2>&1; then
        bare "$prefix/$KT_BINDIR/$KT_TOOL" info | grep -qF "models      $made" ||
            fail "the tool does not find the models it told how to make"
    else
        cat "$KT_WORK/generator.log" 2>/dev/null || true
        fail "the command the tool gave does not make the models"
    fi
fi

if [ "$failures" -gt 0 ]; then
    printf '%d check(s) failed; the tree is in %s\n' "$failures" "$KT_WORK" >&2
    exit 1
fi
rm -rf "$KT_WORK"
echo "the installed tree works from $prefix"
