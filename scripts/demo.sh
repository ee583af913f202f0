#!/usr/bin/env bash
# The library at work, in one folder: generates the reference models and two spoken samples,
# converts the first sample into every voice and into a voice cloned from the second, streams it
# once in each mode, and leaves the WAV files with a text summary in BUILD_DIR/demo.
#
#   scripts/demo.sh [BUILD_DIR [MODELS_DIR]]
#
# BUILD_DIR (default: build) holds the built tools/kaltrane. Without MODELS_DIR the reference
# models are generated into BUILD_DIR/demo/models (again whenever their generator changes);
# with it, the demo runs on that folder instead, for instance on real exported models.
# `make demo` builds first and then runs this script.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
say() { printf 'demo: %s\n' "$*" >&2; }
die() { printf 'demo: error: %s\n' "$*" >&2; exit 1; }

build=${1:-$root/build}
[ -d "$build" ] || die "no build folder $build (run make build first)"
build=$(cd "$build" && pwd)
tool=$build/tools/kaltrane
[ -x "$tool" ] || die "no $tool (run make build first)"
command -v espeak-ng >/dev/null 2>&1 || die "espeak-ng is missing (scripts/deps.sh installs it)"
out=$build/demo
mkdir -p "$out"

# --- models ------------------------------------------------------------------------------------
if [ $# -ge 2 ]; then
    models=$(cd "$2" && pwd) || die "no models folder $2"
else
    models=$out/models
    generator=$root/scripts/make_reference_models.py
    python=${KT_PYTHON:-/usr/bin/python3}
    [ -f "$generator" ] || die "no $generator"
    if [ ! -f "$models/openvoice_converter.onnx" ] || [ "$generator" -nt "$models/openvoice_converter.onnx" ]; then
        say "generating the reference models into $models"
        # Into a fresh folder first, so that a failed run leaves no half set that looks current.
        rm -rf "$models.tmp"
        "$python" "$generator" "$models.tmp" >&2 || die "the reference models could not be generated"
        rm -rf "$models"
        mv "$models.tmp" "$models"
    fi
fi

# --- speech ------------------------------------------------------------------------------------
rm -f "$out"/*.wav "$out/summary.txt"
say "speaking the samples (espeak-ng)"
espeak-ng -v en -s 160 -w "$out/speech.wav" \
    "The quick brown fox jumps over the lazy dog. A voice converter keeps the words and changes the speaker."
# The clip to clone: another speaker of espeak-ng, pitched higher.
espeak-ng -v en+f3 -p 70 -s 150 -w "$out/reference.wav" \
    "Hello there. I am the second speaker, and this is the tone of my voice."

# --- conversions and streams -------------------------------------------------------------------
summary=$out/summary.txt
{
    echo "kaltrane demo, $(date -u '+%Y-%m-%d %H:%M UTC')"
    echo "input: speech.wav; clip cloned: reference.wav (both spoken by espeak-ng)"
    echo
} > "$summary"

# Runs the tool; its readable output goes to the console and into the summary.
step() {
    local title=$1
    shift
    say "$title"
    {
        echo "== $title"
        echo "\$ kaltrane $*"
    } >> "$summary"
    (cd "$out" && "$tool" --models "$models" "$@") | tee -a "$summary"
    echo >> "$summary"
}

step "models" info
voices=$("$tool" --models "$models" --json info | sed -n 's/.*"voices":\[\([^]]*\)\].*/\1/p' | tr -d '"' | tr ',' ' ')
[ -n "$voices" ] || die "the library lists no voices"
for voice in $voices; do
    step "conversion into $voice" convert speech.wav "convert-$voice.wav" --voice "$voice"
done
step "conversion into the voice of reference.wav" convert speech.wav convert-custom.wav --clone reference.wav
step "live stream, neural mode" stream speech.wav stream-neural.wav --mode neural --voice female
step "live stream, DSP mode" stream speech.wav stream-dsp.wav --mode dsp --voice robot

{
    echo "== files"
    (cd "$out" && ls -l ./*.wav | awk '{print $5, $NF}' | sed 's|\./||')
    echo
    echo "models: $models"
} >> "$summary"
echo
say "the samples, the conversions, the streams and summary.txt are in $out"
