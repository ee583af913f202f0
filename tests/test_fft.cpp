// FFT and magnitude spectrogram, seen from outside: frame counts, refusals, the
// reflection and the window observed through impulses, and agreement with the two references in
// reference/spectrogram_reference.h (the plain radix-2 evaluation bit for bit, the direct DFT in
// double precision within a tolerance).
// ctest runs every case in a process of its own, so a case that never calls qx_fft_init sees
// the tables unbuilt and exercises the lazy build.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fft.h"
#include "reference/spectrogram_reference.h"

namespace {

// ---- Running the function under test -----------------------------------------------------------

struct result {
    int rc = -2;
    int frames = -2;
    std::vector<float> spec;  // N_BINS * frames values copied out of the returned array
    float at(int k, int t) const { return spec[static_cast<size_t>(k) * frames + t]; }
};

// Copies exactly 513 * T floats out of the returned block and frees it: under AddressSanitizer a
// block shorter than that fails on the read of its last element, and free() checks ownership.
result run(const std::vector<float> &audio) {
    result r;
    float *raw = nullptr;
    r.rc = qx_compute_spectrogram(audio.data(), static_cast<int>(audio.size()), &raw, &r.frames);
    if (r.rc == 0) {
        r.spec.assign(raw, raw + static_cast<size_t>(N_BINS) * r.frames);
        free(raw);
    }
    return r;
}

std::vector<float> noise(size_t n, unsigned seed, float peak = 1.0f) {
    std::mt19937 gen(seed);
    std::vector<float> v(n);
    for (float &x : v) x = peak * (static_cast<float>(gen() >> 8) * 0x1p-23f - 1.0f);
    return v;
}

std::vector<float> impulse(size_t n, size_t at) {
    std::vector<float> v(n, 0.0f);
    v[at] = 1.0f;
    return v;
}

bool same_bits(const std::vector<float> &a, const std::vector<float> &b) {
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

}  // namespace

// Parseval's theorem frame by frame: 1024 times the energy of a frame's windowed samples is the
// energy of its whole spectrum, of which the 513 bins are the non-negative half (for real input
// bin k and bin 1024 - k have the same magnitude). It needs neither reference transform, only the
// window's definition, so it checks every frame of inputs far too long for the direct DFT: a
// short one that is mirrored at both ends and whole files split over threads (512 and 1171
// frames). A lost or scaled stage, a wrong twiddle or bit reversal, a wrong window or a frame
// computed from another frame's samples all break it. Observed worst error 1e-7 of the energy;
// the bound is 1e-5.
TEST(Spectrogram, EveryFrameKeepsItsEnergy) {
    unsigned seed = 20;
    for (int n : {3000, 131327, 300001}) {
        SCOPED_TRACE(testing::Message() << "n=" << n);
        const std::vector<float> audio = noise(static_cast<size_t>(n), seed++);
        const result r = run(audio);
        ASSERT_EQ(r.rc, 0);
        double worst = 0.0;
        for (int t = 0; t < r.frames; t++) {
            double samples_energy = 0.0;
            for (double x : reference::windowed_frame(audio.data(), n, t)) samples_energy += x * x;
            double spectrum_energy = 0.0;
            for (int k = 0; k < N_BINS; k++) {
                const double power = static_cast<double>(r.at(k, t)) * r.at(k, t) - SPEC_EPSILON;
                spectrum_energy += (k == 0 || k == N_BINS - 1) ? power : 2.0 * power;
            }
            const double want = N_FFT * samples_energy;
            worst = std::max(worst, std::fabs(spectrum_energy - want) / want);
        }
        EXPECT_LT(worst, 1e-5) << "largest error relative to the frame's energy";
    }
}

TEST(Spectrogram, RefusesBadArgumentsWritingNothing) {
    std::vector<float> audio(2048, 0.25f);
    struct {
        bool null_audio, null_spec, null_frames;
        int n;
    } cases[] = {
        {false, false, false, 1023},
        {false, false, false, 0},
        {false, false, false, -1},
        {false, false, false, INT_MIN},
        {true, false, false, 2048},
        {false, true, false, 2048},
        {false, false, true, 2048},
        {true, true, true, 0},
        // N_BINS * T would overflow an int from T = 4 186 128 on, i.e. n = 1 071 648 768. Refused
        // before any sample is read, so the short buffer is never overrun.
        {false, false, false, 1071648768},
        {false, false, false, INT_MAX},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " nulls=" << c.null_audio << c.null_spec << c.null_frames);
        float sentinel_block = 0.0f;
        float *spec = &sentinel_block;
        int frames = -7;
        const int rc = qx_compute_spectrogram(c.null_audio ? nullptr : audio.data(), c.n,
                                              c.null_spec ? nullptr : &spec, c.null_frames ? nullptr : &frames);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(spec, &sentinel_block);
        EXPECT_EQ(frames, -7);
    }
}

// Frame counts, the exact size of the returned block, and bit-for-bit agreement with the
// transcription on random input of several lengths (which also reads every returned element).
TEST(Spectrogram, MatchesRadix2TranscriptionBitForBit) {
    struct {
        int n, frames;
    } cases[] = {
        {1024, 4}, {1025, 4}, {1279, 4}, {1280, 5}, {1535, 5}, {2047, 7}, {4173, 16}, {22050, 86},
    };
    unsigned seed = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n);
        const std::vector<float> audio = noise(c.n, seed++);
        const result r = run(audio);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.frames, c.frames);
        EXPECT_EQ(r.frames, c.n / 256);
        const std::vector<float> want = reference::spectrogram(audio);
        EXPECT_TRUE(same_bits(r.spec, want));
        for (float v : r.spec) ASSERT_GE(v, sqrtf(SPEC_EPSILON));
    }
    // Extreme amplitudes go through the same arithmetic.
    for (float peak : {1e-4f, 1e3f}) {
        SCOPED_TRACE(testing::Message() << "peak=" << peak);
        const std::vector<float> audio = noise(3000, seed++, peak);
        EXPECT_TRUE(same_bits(run(audio).spec, reference::spectrogram(audio)));
    }
}

TEST(Spectrogram, AgreesWithDoublePrecisionDft) {
    const std::vector<float> audio = noise(3000, 42);
    const result r = run(audio);
    ASSERT_EQ(r.rc, 0);
    double worst = 0.0;
    for (int t = 0; t < r.frames; t++) {
        const std::vector<double> want = reference::dft_magnitudes(reference::windowed_frame(audio.data(), static_cast<int>(audio.size()), t));
        double peak = 0.0;
        for (double v : want) peak = std::max(peak, v);
        for (int k = 0; k < N_BINS; k++) worst = std::max(worst, std::fabs(r.at(k, t) - want[k]) / peak);
    }
    EXPECT_LT(worst, 1e-6) << "largest error relative to the frame's peak";
}

TEST(Spectrogram, AllZeroInputGivesSqrtEpsilonEverywhere) {
    for (int n : {1024, 5000}) {
        const result r = run(std::vector<float>(n, 0.0f));
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.spec.size(), static_cast<size_t>(N_BINS) * (n / 256));
        for (float v : r.spec) ASSERT_EQ(v, sqrtf(SPEC_EPSILON));
    }
    EXPECT_NEAR(sqrtf(SPEC_EPSILON), 0.001f, 1e-10f);
}

// A constant reflects to the same constant: bin 0 of every frame is the window sum (512) times
// |c|, and the periodic window puts half of that into bin 1 and nearly nothing elsewhere.
TEST(Spectrogram, ConstantInputBinZeroIsWindowSum) {
    for (float c : {1.0f, -0.5f, 0.3f}) {
        SCOPED_TRACE(testing::Message() << "c=" << c);
        const std::vector<float> audio(2000, c);
        const result r = run(audio);
        ASSERT_EQ(r.rc, 0);
        EXPECT_TRUE(same_bits(r.spec, reference::spectrogram(audio)));
        for (int t = 0; t < r.frames; t++) {
            EXPECT_NEAR(r.at(0, t), 512.0 * std::fabs(c), 512.0 * std::fabs(c) * 2e-6);
            EXPECT_NEAR(r.at(1, t), 256.0 * std::fabs(c), 256.0 * std::fabs(c) * 2e-6);
            for (int k = 2; k < N_BINS; k++) ASSERT_LT(r.at(k, t), 1e-3 * std::fabs(c) + 0.0011) << k;
        }
    }
}

// An impulse at sample s makes frame t's spectrum |sum of w[i] e^(-2 pi i k i / 1024)| over the
// elements i of frame t that read sample s, so the set of such elements is observed through the
// output (up to the mirror i <-> 1024 - i, which magnitudes cannot tell apart). Element 0 of a
// frame has weight 0, so what it reads cannot be seen at all: for "frame 0, element 0 reads
// sample 384" only its partner (element 768) shows, and element 1 stands in as its neighbour.
TEST(Spectrogram, ReflectionSeenThroughImpulses) {
    struct {
        int n, sample, frame;
        std::vector<int> elements;
        const char *what;
    } cases[] = {
        {4096, 0, 0, {384}, "frame 0 element 384 reads sample 0, the edge is not repeated"},
        {4096, 0, 1, {128}, "frame 1 element 128 reads sample 0"},
        {4096, 0, 2, {}, "frame 2 does not reach sample 0"},
        {4096, 1, 0, {383, 385}, "frame 0 element 383 reads sample 1"},
        {4096, 383, 0, {1, 767}, "frame 0 element 1 reads sample 383"},
        {4096, 384, 0, {0, 768}, "frame 0 element 0 reads sample 384 (weight 0)"},
        {1024, 1023, 3, {639}, "n = 1024, last sample read once in the last frame"},
        {1024, 1022, 3, {638, 640}, "n = 1024, last frame index 1024 reads sample 1022"},
        {1024, 639, 3, {255, 1023}, "n = 1024, last frame index 1407 reads sample 639"},
        {4096, 1151, 2, {1023}, "element 1023 alone: the window ends at w[1] > 0, not 0"},
        {4096, 128, 2, {0}, "element 0 alone: weight exactly 0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const result r = run(impulse(c.n, c.sample));
        ASSERT_EQ(r.rc, 0);
        std::vector<double> x(1024, 0.0);
        for (int i : c.elements) x[i] = reference::hann(i);
        const std::vector<double> want = reference::dft_magnitudes(x);
        const double tolerance = 2e-6 * *std::max_element(want.begin(), want.end());
        for (int k = 0; k < N_BINS; k++) ASSERT_NEAR(r.at(k, c.frame), want[k], tolerance) << "bin " << k;
    }
}

// Window spot values that come out exactly: w[512] = 1 (impulse read by element 512 alone, whose
// transform is +-1 with no rounding anywhere) and w[0] = 0.
TEST(Spectrogram, WindowSpotValuesExact) {
    const result r = run(impulse(4096, 384));  // frame 1 starts at -128: element 512 reads 384
    ASSERT_EQ(r.rc, 0);
    for (int k = 0; k < N_BINS; k++) ASSERT_EQ(r.at(k, 1), sqrtf(1.0f + SPEC_EPSILON)) << k;
    const result z = run(impulse(4096, 128));  // frame 2 starts at 128: element 0 reads 128
    ASSERT_EQ(z.rc, 0);
    for (int k = 0; k < N_BINS; k++) ASSERT_EQ(z.at(k, 2), sqrtf(SPEC_EPSILON)) << k;
}

TEST(Spectrogram, SineAtBinCentrePeaksAtThatBin) {
    const int n = 8192;
    for (int bin : {3, 47, 200, 511}) {
        SCOPED_TRACE(testing::Message() << "bin " << bin);
        std::vector<float> audio(n);
        for (int s = 0; s < n; s++) {
            audio[s] = static_cast<float>(0.8 * std::sin(2.0 * M_PI * bin * (s % 1024) / 1024.0));
        }
        const result r = run(audio);
        ASSERT_EQ(r.rc, 0);
        // Frames 2...T-3 lie wholly inside the signal (no reflection).
        for (int t = 2; t + 2 < r.frames; t++) {
            int best = 0;
            for (int k = 1; k < N_BINS; k++) if (r.at(k, t) > r.at(best, t)) best = k;
            EXPECT_EQ(best, bin) << "frame " << t;
            const std::vector<double> want = reference::dft_magnitudes(reference::windowed_frame(audio.data(), static_cast<int>(audio.size()), t));
            EXPECT_NEAR(r.at(bin, t), want[bin], want[bin] * 1e-6);
            EXPECT_NEAR(r.at(bin, t), 0.8 * 256.0, 0.8 * 256.0 * 1e-5);  // amplitude x window sum / 2
        }
    }
}

// No qx_fft_init in this process before the first spectrogram: the tables are built lazily.
TEST(FftInit, SpectrogramBuildsTablesLazily) {
    const std::vector<float> audio = noise(1500, 7);
    EXPECT_TRUE(same_bits(run(audio).spec, reference::spectrogram(audio)));
}

TEST(FftInit, RepeatedInitIsHarmless) {
    const std::vector<float> audio = noise(2500, 8);
    qx_fft_init();
    const result first = run(audio);
    qx_fft_init();
    qx_fft_init();
    const result second = run(audio);
    EXPECT_TRUE(same_bits(first.spec, reference::spectrogram(audio)));
    EXPECT_TRUE(same_bits(second.spec, first.spec));
}

// Many lengths, including whole-file ones that are split over threads (512 frames and more),
// bit for bit against the transcription.
TEST(Spectrogram, MatchesTranscriptionOnManyLengthsAndThreadedInputs) {
    std::mt19937 rng(99);
    std::vector<int> lengths;
    for (int k = 0; k < 30; k++) lengths.push_back(1024 + static_cast<int>(rng() % 40000));
    for (int n : {131072, 131327, 300001}) lengths.push_back(n);  // 512, 512 and 1171 frames
    unsigned seed = 500;
    for (int n : lengths) {
        SCOPED_TRACE(testing::Message() << "n=" << n);
        const std::vector<float> audio = noise(static_cast<size_t>(n), seed++);
        const result r = run(audio);
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.frames, n / 256);
        EXPECT_TRUE(same_bits(r.spec, reference::spectrogram(audio)));
    }
}
