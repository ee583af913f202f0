#!/usr/bin/env bash
# Fetches what the build needs and this Debian release does not package:
#   - ONNX Runtime 1.27 (the official Linux x86-64 shared library, carried by the npm package
#     onnxruntime-node) and its C API header (Debian's libonnxruntime-dev from a newer suite);
#   - yyjson, when the system has none;
# and installs the Debian packages the build and the test models need when they are missing.
#
# Everything fetched lands in a cache outside the checkout, so a fresh clone reuses it:
#   KALTRANE_CACHE (default ${XDG_CACHE_HOME:-$HOME/.cache}/kaltrane)
# Running it again does nothing once the cache is complete. The paths it found are written to
# "$KALTRANE_CACHE/deps.env" (read by the Makefile) and printed.
set -euo pipefail

ORT_VERSION=1.27.0
ORT_NPM_PACKAGE="onnxruntime-node@${ORT_VERSION}"
ORT_HEADER_MIN=1.27

cache=${KALTRANE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kaltrane}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)

say() { printf 'deps: %s\n' "$*" >&2; }
die() { printf 'deps: error: %s\n' "$*" >&2; exit 1; }

# --- Debian packages -------------------------------------------------------------------------
. "$(dirname "$0")/apt-missing.sh"
tag=deps
# libsndfile1-dev: the tolerant reader's FLAC, Ogg and MP3 (and the tests' reference decoder);
# libspeexdsp-dev: the live stream's noise suppression.
apt_install_missing cmake g++ make pkg-config binutils libgtest-dev libbenchmark-dev libcli11-dev espeak-ng python3-onnx python3-numpy \
    python3-pip python3-setuptools python3-venv python3-wheel python3-distributed sox ffmpeg libsndfile1-dev libspeexdsp-dev
# Live audio: PortAudio (and ALSA) to build `kaltrane live`; for its test, a private PulseAudio
# daemon with ALSA's pulse plugin stands in for the sound card that CI machines lack.
apt_install_missing portaudio19-dev libasound2-dev libpulse-dev pulseaudio pulseaudio-utils libasound2-plugins
# Any npm on PATH will do (Node.js may not be Debian's).
command -v npm >/dev/null 2>&1 || apt_install_missing npm

# --- a private apt configuration for packages of newer Debian suites ---------------------------
# Only downloads into the cache; nothing is installed system-wide.
apt_opts=()
apt_private() {
    [ ${#apt_opts[@]} -gt 0 ] && return 0
    local dir="$cache/apt" uri=""
    mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial" "$dir/parts"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        uri=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources)
    fi
    if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
        uri=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i !~ /\]$/) { print $i; exit } }' /etc/apt/sources.list)
    fi
    [ -n "$uri" ] || die "no Debian archive found in the machine's apt configuration"
    : > "$dir/sources.list"
    for suite in experimental unstable testing; do
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" >> "$dir/sources.list"
    done
    apt_opts=(-o "Dir::Etc::SourceList=$dir/sources.list" -o "Dir::Etc::SourceParts=$dir/parts"
              -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o "Debug::NoLocking=1")
    say "reading the package lists of Debian experimental, unstable and testing"
    apt-get "${apt_opts[@]}" update >/dev/null 2>&1 || die "apt-get update with the private configuration failed"
}

# Prints the newest version of package $1 that is at least $2 (dpkg ordering), or nothing.
newest_version() {
    apt-cache "${apt_opts[@]}" madison "$1" 2>/dev/null | awk -F'|' '{gsub(/ /, "", $2); print $2}' |
    while read -r v; do
        dpkg --compare-versions "$v" ge "$2" && echo "$v"
    done | sort -V | tail -n 1 || true
}

# Downloads package $1 at version $2 and unpacks it into directory $3.
fetch_deb() {
    local tmp; tmp=$(mktemp -d)
    (cd "$tmp" && apt-get "${apt_opts[@]}" download "$1=$2" >/dev/null 2>&1) \
        || { rm -rf "$tmp"; die "could not download the Debian package $1 ($2)"; }
    mkdir -p "$3"
    dpkg-deb -x "$tmp"/*.deb "$3"
    rm -rf "$tmp"
}

# --- ONNX Runtime ------------------------------------------------------------------------------
ort="$cache/onnxruntime-$ORT_VERSION"
if [ ! -f "$ort/lib/libonnxruntime.so.1" ]; then
    say "fetching ONNX Runtime $ORT_VERSION (npm package $ORT_NPM_PACKAGE)"
    tmp=$(mktemp -d)
    (cd "$tmp" && npm pack --silent "$ORT_NPM_PACKAGE" >/dev/null 2>&1) \
        || { rm -rf "$tmp"; die "could not fetch the npm package $ORT_NPM_PACKAGE"; }
    tar -xzf "$tmp"/*.tgz -C "$tmp" package/bin/napi-v6/linux/x64/libonnxruntime.so.1 \
        || { rm -rf "$tmp"; die "the npm package $ORT_NPM_PACKAGE holds no linux/x64 libonnxruntime.so.1"; }
    mkdir -p "$ort/lib.tmp"
    mv "$tmp/package/bin/napi-v6/linux/x64/libonnxruntime.so.1" "$ort/lib.tmp/libonnxruntime.so.1"
    ln -sf libonnxruntime.so.1 "$ort/lib.tmp/libonnxruntime.so"
    rm -rf "$tmp" "$ort/lib"
    mv "$ort/lib.tmp" "$ort/lib"
fi
if [ ! -f "$ort/include/onnxruntime_c_api.h" ]; then
    apt_private
    v=$(newest_version libonnxruntime-dev "$ORT_HEADER_MIN")
    [ -n "$v" ] || die "no Debian package libonnxruntime-dev of version $ORT_HEADER_MIN or later"
    say "fetching the ONNX Runtime C API header (libonnxruntime-dev $v)"
    tmp=$(mktemp -d)
    fetch_deb libonnxruntime-dev "$v" "$tmp"
    rm -rf "$ort/include"
    mkdir -p "$ort"
    cp -r "$tmp/usr/include/onnxruntime" "$ort/include"
    rm -rf "$tmp"
fi

# --- yyjson ------------------------------------------------------------------------------------
yy=""
if ! pkg-config --exists yyjson 2>/dev/null; then
    yy="$cache/yyjson"
    if [ ! -f "$yy/lib/pkgconfig/yyjson.pc" ]; then
        apt_private
        v=$(newest_version libyyjson-dev 0.8)
        [ -n "$v" ] || die "no Debian package libyyjson-dev"
        say "fetching yyjson (libyyjson-dev and libyyjson0 $v)"
        tmp=$(mktemp -d)
        fetch_deb libyyjson-dev "$v" "$tmp"
        fetch_deb libyyjson0 "$v" "$tmp"
        rm -rf "$yy"
        mkdir -p "$yy/lib"
        cp -r "$tmp/usr/include" "$yy/include"
        cp -a "$tmp/usr/lib/x86_64-linux-gnu/." "$yy/lib/"
        rm -rf "$yy/lib/cmake"  # its import file names /usr paths; CMake finds the files directly
        # The package's files name /usr as their prefix; point them at the cache.
        sed -i "s|^prefix=.*|prefix=$yy|; s|^libdir=.*|libdir=\${prefix}/lib|; s|^includedir=.*|includedir=\${prefix}/include|" \
            "$yy/lib/pkgconfig/yyjson.pc"
        rm -rf "$tmp"
    fi
fi

# --- a Python that has onnx and numpy (Debian's, not a private interpreter on PATH) -------------
py=""
for cand in /usr/bin/python3 python3; do
    if command -v "$cand" >/dev/null 2>&1 && "$cand" -c 'import onnx, numpy' 2>/dev/null; then
        py=$(command -v "$cand"); break
    fi
done
[ -n "$py" ] || die "no python3 with the onnx and numpy modules (Debian's python3-onnx, python3-numpy)"

{
    echo "ONNXRUNTIME_ROOT=$ort"
    echo "YYJSON_ROOT=$yy"
    echo "KT_PYTHON=$py"
} > "$cache/deps.env"
cat "$cache/deps.env"
