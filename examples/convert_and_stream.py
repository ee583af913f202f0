#!/usr/bin/python3
"""The Python binding in one page: convert a WAV file into a voice, then run one second of a live
stream and keep what comes out as a 16 kHz WAV.

    convert_and_stream.py MODELS_DIR IN.wav OUT.wav STREAMED.wav

The stream is fed a 220 Hz tone in 20 ms blocks, as an audio callback would feed it, and uses
the "robot" effect of DSP mode, which needs no networks. Run it with the package on the path
(PYTHONPATH=python) or installed.
"""
import array
import math
import sys
import wave

import kaltrane

RATE, BLOCK, BLOCKS = 16000, 320, 50


def main(models_dir, in_path, out_path, streamed_path):
    info = kaltrane.init(models_dir)
    print(f"kaltrane {kaltrane.version()}: voices {', '.join(info['voices'])}")

    report = kaltrane.convert_file(in_path, out_path, voice="deep")
    print(f"converted {report['duration_s']:.2f} s in {report['elapsed_ms']:.1f} ms "
          f"(real-time factor {report['rtf']:.3f})")

    heard = array.array("h")
    with kaltrane.Stream(voice="robot", mode="dsp") as stream:
        for b in range(BLOCKS):
            block = [int(8000 * math.sin(2 * math.pi * 220 * (b * BLOCK + k) / RATE)) for k in range(BLOCK)]
            stream.write(block)
            heard.extend(stream.read(BLOCK))  # waits at most about 20 ms; may be empty
    # What was converted but not yet read stays readable after the stop.
    while rest := stream.read(BLOCK):
        heard.extend(rest)
    print(f"stream: {stream.statistics}")

    with wave.open(streamed_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(heard.tobytes())
    print(f"streamed {BLOCKS * BLOCK} samples in, {len(heard)} out, into {streamed_path}")
    kaltrane.cleanup()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(f"usage: {sys.argv[0]} MODELS_DIR IN.wav OUT.wav STREAMED.wav")
    try:
        main(*sys.argv[1:])
    except kaltrane.Error as e:
        sys.exit(f"kaltrane: {e}")
