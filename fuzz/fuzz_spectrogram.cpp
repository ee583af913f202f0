// The magnitude spectrogram over arbitrary lengths and samples, bit for bit against the plain
// evaluation of its arithmetic, and one bin of one frame against the direct DFT in double
// precision (both in tests/reference/spectrogram_reference.h, which the unit tests use too).
//
// Input: 4 bytes choose the length and how the rest is read; the rest, repeated to that length,
// is the signal: 16-bit samples, or (top bit set) raw float bits, NaN and infinities included.
// Lengths run up to 2^14 samples (64 frames), so that no input takes long. (Calls of 512 frames
// and more split over threads; at some 800 ms per input here they are left to the unit tests,
// which compare them against the same transcription.)
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fft.h"
#include "reference/spectrogram_reference.h"

namespace {

constexpr int MAX_SAMPLES = 1 << 14;

[[noreturn]] void fail(const char *what, int n, int frame = -1, int bin = -1) {
    fprintf(stderr, "fuzz_spectrogram: %s (%d samples, frame %d, bin %d)\n", what, n, frame, bin);
    abort();
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Bit for bit, signed zeros included; a NaN matches any NaN, since IEEE 754 leaves open which
// operand's NaN an operation returns and compilers swap the operands of + and * freely.
bool same_result(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    uint32_t head;
    memcpy(&head, data, 4);
    data += 4;
    size -= 4;
    const bool raw_floats = (head >> 31) != 0;
    const int n = static_cast<int>(head % (MAX_SAMPLES + 1));

    std::vector<float> audio(static_cast<size_t>(n), 0.0f);
    if (raw_floats && size >= 4) {
        const size_t have = size / 4;
        for (int i = 0; i < n; ++i) memcpy(&audio[static_cast<size_t>(i)], data + 4 * (static_cast<size_t>(i) % have), 4);
    } else if (!raw_floats && size >= 2) {
        const size_t have = size / 2;
        for (int i = 0; i < n; ++i) {
            int16_t s;
            memcpy(&s, data + 2 * (static_cast<size_t>(i) % have), 2);
            audio[static_cast<size_t>(i)] = static_cast<float>(s) / 32768.0f;
        }
    }

    float *spec = reinterpret_cast<float *>(0x1);
    int frames = -7;
    const int rc = qx_compute_spectrogram(n > 0 ? audio.data() : nullptr, n, &spec, &frames);
    if (n < N_FFT) {
        if (rc != -1 || spec != reinterpret_cast<float *>(0x1) || frames != -7) fail("short input not refused cleanly", n);
        return 0;
    }
    if (rc != 0) fail("refused a valid input", n);
    if (frames != n / 256 || frames != ((n - 256) >> 8) + 1) fail("wrong frame count", n);

    const float floor_value = sqrtf(SPEC_EPSILON);
    float want[N_BINS];
    for (int t = 0; t < frames; ++t) {
        reference::spectrogram_frame(audio.data(), n, t, want);
        for (int k = 0; k < N_BINS; ++k) {
            const float v = spec[static_cast<size_t>(k) * static_cast<size_t>(frames) + static_cast<size_t>(t)];
            if (!same_result(v, want[k])) {
                fprintf(stderr, "got %a, radix-2 transcription %a\n", static_cast<double>(v), static_cast<double>(want[k]));
                fail("differs from the radix-2 transcription", n, t, k);
            }
            if (!raw_floats && !(std::isfinite(v) && v >= floor_value)) fail("value not finite or below sqrt(epsilon)", n, t, k);
        }
    }

    // One bin of one frame, chosen by the input, against the direct sum.
    if (!raw_floats) {
        const int t = static_cast<int>((head >> 17) % static_cast<uint32_t>(frames));
        const int k = static_cast<int>((head >> 5) % N_BINS);
        const std::vector<double> x = reference::windowed_frame(audio.data(), n, t);
        const double exact = reference::dft_magnitude(x, k);
        // The sum of the windowed samples' magnitudes bounds the single-precision error.
        double scale = 0.0;
        for (double v : x) scale += std::fabs(v);
        const double got = spec[static_cast<size_t>(k) * static_cast<size_t>(frames) + static_cast<size_t>(t)];
        if (std::fabs(got - exact) > 1e-4 * scale + 1e-3) {
            fprintf(stderr, "got %.9g, direct DFT %.9g\n", got, exact);
            fail("disagrees with the direct DFT", n, t, k);
        }
    }
    free(spec);
    return 0;
}
