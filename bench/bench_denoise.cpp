// Noise suppression for the live stream's input, side by side: speexdsp's preprocessor (through
// the stream's own denoiser) against WebRTC's audio processing module (noise suppression only,
// levels "high" and "very high"), on speech mixed with noise at 0, 10 and 20 dB SNR.
//
// Speech: the spoken channel names of alsa-utils (/usr/share/sounds/alsa/*.wav but Noise.wav),
// at 16 kHz, joined with 400 ms pauses, after 2 s of noise alone for the estimators to settle.
// Noise, two kinds:
//   fan:  a computer fan, modelled (no recording of one is packaged): brown-ish noise through a
//         one-pole low-pass at 600 Hz, plus a 120 Hz blade tone with harmonics and a slow
//         amplitude wobble; steady, the case these suppressors are built for.
//   alsa: the speaker-test noise of alsa-utils (Noise.wav), looped: broadband and steady.
// Per row: the level of the noise in the pauses before and after (dBFS, and the reduction),
// the speech level kept (the output power of the speech stretches less that of the pauses,
// against the clean speech's power), the delay the suppressor adds (lag of the best
// cross-correlation of output with input), and the processing time per second of audio.
//
//   kt_bench_denoise [alsa sounds folder]
#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chunk_processor.h"
#include "denoise.h"
#include "resample.h"
#include "stream_options.h"
#include "stream_stages.h"
#include "wav.h"

using namespace kt;

namespace {

constexpr int RATE = 16000;
constexpr int FRAME = 160;

struct signal {
    std::vector<float> speech;  // clean speech (zeros in the lead-in and the pauses)
    std::vector<char> active;   // 1 where a spoken name is
};

std::vector<float> read16k(const std::string &path) {
    qx_wav_t w{};
    char err[256];
    if (qx_wav_read(path.c_str(), &w, err, sizeof err) != 0) {
        fprintf(stderr, "bench_denoise: %s: %s\n", path.c_str(), err);
        exit(1);
    }
    float *out = nullptr;
    int n = 0;
    if (qx_resample(w.samples, w.num_frames, w.sample_rate, &out, &n, RATE) != 0) exit(1);
    std::vector<float> v(out, out + n);
    free(out);
    qx_wav_free(&w);
    return v;
}

signal make_speech(const std::string &dir) {
    const char *names[] = {"Front_Center", "Front_Left", "Front_Right", "Rear_Center",
                           "Rear_Left",    "Rear_Right", "Side_Left",   "Side_Right"};
    signal s;
    s.speech.assign(2 * RATE, 0.0f);
    s.active.assign(2 * RATE, 0);
    for (const char *name : names) {
        const std::vector<float> v = read16k(dir + "/" + name + ".wav");
        // Only the spoken part counts as speech: samples within 20 ms of one above -40 dBFS.
        std::vector<char> on(v.size(), 0);
        for (size_t i = 0; i < v.size(); ++i)
            if (std::fabs(v[i]) > 0.01f)
                for (size_t k = i >= 320 ? i - 320 : 0; k < std::min(v.size(), i + 320); ++k) on[k] = 1;
        s.speech.insert(s.speech.end(), v.begin(), v.end());
        s.active.insert(s.active.end(), on.begin(), on.end());
        s.speech.insert(s.speech.end(), RATE * 4 / 10, 0.0f);
        s.active.insert(s.active.end(), RATE * 4 / 10, 0);
    }
    return s;
}

std::vector<float> fan_noise(size_t n) {
    std::vector<float> out(n);
    uint32_t r = 12345;
    double lp = 0, brown = 0;
    const double a = std::exp(-2 * M_PI * 600.0 / RATE);
    for (size_t i = 0; i < n; ++i) {
        r ^= r << 13;
        r ^= r >> 17;
        r ^= r << 5;
        const double w = static_cast<double>(r) / 2147483648.0 - 1.0;
        brown = 0.98 * brown + 0.2 * w;
        lp = a * lp + (1 - a) * (brown + 0.3 * w);
        const double t = static_cast<double>(i) / RATE;
        const double wobble = 1.0 + 0.15 * std::sin(2 * M_PI * 0.7 * t);
        double tone = 0;
        for (int h = 1; h <= 4; ++h) tone += std::sin(2 * M_PI * 120.0 * h * t + h) / h;
        out[i] = static_cast<float>(lp + 0.05 * wobble * tone);
    }
    return out;
}

std::vector<float> looped(const std::vector<float> &v, size_t n) {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = v[i % v.size()];
    return out;
}

double power(const std::vector<float> &x, const std::vector<char> &mask, char want, size_t skip = 0) {
    double s = 0;
    size_t c = 0;
    for (size_t i = skip; i < x.size(); ++i)
        if (mask[i] == want) {
            s += static_cast<double>(x[i]) * x[i];
            ++c;
        }
    return c ? s / static_cast<double>(c) : 0.0;
}

double db(double p) { return 10.0 * std::log10(std::max(p, 1e-20)); }

std::vector<int16_t> to16(const std::vector<float> &x) {
    std::vector<int16_t> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<int16_t>(std::lround(std::clamp(x[i], -1.0f, 1.0f) * 32767.0f));
    return y;
}

std::vector<float> tofloat(const std::vector<int16_t> &x) {
    std::vector<float> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = static_cast<float>(x[i]) / 32767.0f;
    return y;
}

using processor = void (*)(std::vector<int16_t> &x, int option);

void run_speex(std::vector<int16_t> &x, int suppress_db) {
    denoiser d;
    if (d.open(2 * FRAME, suppress_db) != 0) exit(1);
    for (size_t i = 0; i + 2 * FRAME <= x.size(); i += 2 * FRAME) d.process(x.data() + i, 2 * FRAME);
}

void run_webrtc(std::vector<int16_t> &x, int level) {
    std::unique_ptr<webrtc::AudioProcessing> ap(webrtc::AudioProcessing::Create());
    ap->noise_suppression()->Enable(true);
    ap->noise_suppression()->set_level(static_cast<webrtc::NoiseSuppression::Level>(level));
    webrtc::AudioFrame f;
    f.sample_rate_hz_ = RATE;
    f.num_channels_ = 1;
    f.samples_per_channel_ = FRAME;
    for (size_t i = 0; i + FRAME <= x.size(); i += FRAME) {
        for (int k = 0; k < FRAME; ++k) f.data_[k] = x[i + k];
        if (ap->ProcessStream(&f) != 0) exit(1);
        for (int k = 0; k < FRAME; ++k) x[i + k] = f.data_[k];
    }
}

// The stream's whole chain in front of a DSP pass-through converter: the suppressor and the
// gate at its threshold, in 20 ms chunks, as a stream started with "denoise" and "gate_db" runs.
void run_chain(std::vector<int16_t> &x, int gate_db) {
    rt_options o;
    o.mode_dsp = 1;
    o.chunk_samples = 2 * FRAME;
    o.live.denoise = true;
    o.live.gate = true;
    o.live.gate_db = gate_db;
    std::unique_ptr<denoiser> dn(new denoiser);
    stream_chain chain;
    if (dn->open(o.chunk_samples) != 0 || chain.open(o, make_chunk_processor(o, "plain", nullptr), std::move(dn)) != 0)
        exit(1);
    std::vector<int16_t> out(static_cast<size_t>(chain.out_capacity()));
    for (size_t i = 0; i + 2 * FRAME <= x.size(); i += 2 * FRAME) {
        chunk_fault fault = chunk_fault::none;
        stage_counts counts;
        chain.convert(x.data() + i, 2 * FRAME, 2 * FRAME, false, out.data(), &fault, &counts);
        std::copy(out.begin(), out.begin() + 2 * FRAME, x.begin() + static_cast<long>(i));
    }
}

int lag_of(const std::vector<int16_t> &in, const std::vector<int16_t> &out) {
    int best = 0;
    double best_v = -1e300;
    for (int lag = 0; lag < 800; ++lag) {
        double s = 0;
        for (size_t i = 2 * RATE; i + lag < in.size() && i + lag < out.size(); ++i)
            s += static_cast<double>(in[i]) * out[i + lag];
        if (s > best_v) {
            best_v = s;
            best = lag;
        }
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string dir = argc > 1 ? argv[1] : "/usr/share/sounds/alsa";
    const signal s = make_speech(dir);
    const size_t n = s.speech.size();
    const double p_speech = power(s.speech, s.active, 1);
    struct noise_kind {
        const char *name;
        std::vector<float> noise;
    } noises[] = {{"fan", fan_noise(n)}, {"alsa", looped(read16k(dir + "/Noise.wav"), n)}};
    struct way {
        const char *name;
        processor run;
        int option;
    } ways[] = {{"speexdsp -15 dB", run_speex, -15},
                {"speexdsp -30 dB", run_speex, -30},
                {"speexdsp -45 dB", run_speex, -45},
                {"speexdsp -60 dB", run_speex, -60},
                {"webrtc high", run_webrtc, webrtc::NoiseSuppression::kHigh},
                {"webrtc very high", run_webrtc, webrtc::NoiseSuppression::kVeryHigh},
                {"stream, gate -50", run_chain, -50}};
    printf("speech: %.1f s, %.1f dBFS while spoken; the stream's speexdsp suppression: %d dB\n",
           static_cast<double>(n) / RATE, db(p_speech), denoiser::SUPPRESS_DB);
    printf("%-5s %4s  %-17s %9s %9s %9s %10s %8s %10s %9s\n", "noise", "SNR", "suppressor", "noise in", "noise out",
           "reduced", "speech kept", "delay", "ms per s", "lead-in");
    for (const noise_kind &k : noises) {
        const double p_noise = power(k.noise, s.active, 0);
        for (int snr : {0, 10, 20}) {
            const double g = std::sqrt(p_speech / p_noise / std::pow(10.0, snr / 10.0));
            std::vector<float> mix(n);
            for (size_t i = 0; i < n; ++i) mix[i] = s.speech[i] + static_cast<float>(g) * k.noise[i];
            const std::vector<int16_t> in = to16(mix);
            const double noise_in = power(tofloat(in), s.active, 0, RATE);
            for (const way &w : ways) {
                std::vector<int16_t> out = in;
                const auto t0 = std::chrono::steady_clock::now();
                w.run(out, w.option);
                const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
                const int lag = lag_of(in, out);
                // Compare at the output's own time: shift by the suppressor's delay.
                std::vector<float> y(n, 0.0f);
                const std::vector<float> of = tofloat(out);
                for (size_t i = 0; i + lag < n; ++i) y[i] = of[i + lag];
                const double noise_out = power(y, s.active, 0, RATE);
                const double speech_out = std::max(power(y, s.active, 1) - noise_out, 1e-20);
                // The noise alone before the first word, from 0.5 s on.
                const std::vector<float> lead(y.begin() + RATE / 2, y.begin() + 2 * RATE - 320);
                const double lead_out = power(lead, std::vector<char>(lead.size(), 0), 0);
                printf("%-5s %3d   %-17s %9.1f %9.1f %9.1f %10.1f %6.1f ms %10.3f %9.1f\n", k.name, snr, w.name, db(noise_in),
                       db(noise_out), db(noise_in) - db(noise_out), db(speech_out) - db(p_speech),
                       lag * 1000.0 / RATE, ms / (static_cast<double>(n) / RATE), db(lead_out));
            }
        }
    }
    return 0;
}
