#!/usr/bin/python3
"""Writes the input the examples are tested with: one second of a 220 Hz tone, mono 16-bit WAV
at 44 100 Hz (so the conversion also resamples).

    write_tone.py OUT.wav
"""
import array
import math
import sys
import wave

RATE = 44100

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} OUT.wav")
    samples = array.array("h", (int(8000 * math.sin(2 * math.pi * 220 * k / RATE)) for k in range(RATE)))
    with wave.open(sys.argv[1], "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(samples.tobytes())
