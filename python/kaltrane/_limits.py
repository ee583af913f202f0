"""The library's fixed sizes and the ranges of its options, as include/kaltrane.h defines them
(KALTRANE_<NAME> there), written by the build from the header."""
STREAM_RATE = 16000
RING_SAMPLES = 160000
MIN_NEURAL_CHUNK = 744
MIN_CHUNK_MS = 20
MAX_CHUNK_MS = 1000
MIN_OUT_RATE = 8000
MAX_OUT_RATE = 192000
MIN_INPUT_RATE = 1000
MAX_PITCH_SEMITONES = 12
MAX_TAU = 1
MAX_GAIN_DB = 40
MIN_GATE_DB = -100
MAX_GATE_DB = 0
MAX_THREADS = 64
