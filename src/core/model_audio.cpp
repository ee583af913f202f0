// Input audio for the models: any WAV file the reader takes, as mono float at 22 050 Hz.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <vector>

#include "model_audio.h"
#include "resample.h"
#include "sizes.h"
#include "state.h"
#include "wav.h"

namespace kt {

int g_held_max_samples = HELD_MAX_SAMPLES;

void model_audio::release() {
    qx_audio_close(source);
    source = nullptr;
    source_rate = source_frames = 0;
    free(resampled);
    resampled = nullptr;
    held = std::vector<float>();
    qx_wav_free(&record);
    samples = nullptr;
    count = 0;
    bad_samples = 0;
}

int64_t silence_bad_samples(float *samples, int count) {
    int64_t bad = 0;
    for (int i = 0; i < count; ++i) {
        if (is_bad_sample(samples[i])) {
            samples[i] = 0.0f;
            ++bad;
        }
    }
    return bad;
}

// The input samples that the first `needed` outputs at 22 050 Hz depend on: output i lies at
// input position i x rate / 22050 and takes the taps up to SINC_HALF_WIDTH beyond it, so these
// outputs come out the same to the last bit as from the whole input. Two samples more, and one
// step, keep the output count at least `needed` whatever the rounding of the scaled length.
static int input_samples_for(int needed, int rate, int available) {
    const double step = static_cast<double>(rate) / MODEL_SAMPLE_RATE;
    const double wanted = std::ceil(static_cast<double>(needed) * step) + std::ceil(step) + SINC_HALF_WIDTH + 2;
    return wanted < static_cast<double>(available) ? static_cast<int>(wanted) : available;
}

// The reader's limit for a caller that needs the first max_samples at 22 050 Hz (user): what
// their resampling depends on. A rate that is refused after the read needs nothing.
static int64_t frames_for_samples(int rate, void *user) {
    const int max_samples = *static_cast<const int *>(user);
    if (rate == MODEL_SAMPLE_RATE) return max_samples;
    return rate > 0 ? input_samples_for(max_samples, rate, INT_MAX) : 1;
}

// Reads file samples [first, first + n) of the open file with its faults silenced; -1 with the
// last error set.
static int read_file_samples(qx_audio_source *source, int first, int n, float *out) {
    char message[256];
    const int64_t got = qx_audio_read(source, first, n, out, message, sizeof message);
    if (got < 0) {
        set_error(error_code_of(qx_fault), "WAV read failed: %s", message);
        return -1;
    }
    if (got < n) {
        set_error(KALTRANE_ERR_READ, "WAV read failed: the input file changed while it was converted");
        return -1;
    }
    silence_bad_samples(out, n);
    return 0;
}

int model_view::read(int first, int n, float *out) const {
    if (first < 0 || n < 0 || first > count - n) {
        set_error(KALTRANE_ERR_INTERNAL, "Invalid inference parameters");
        return -1;
    }
    if (whole) {
        memcpy(out, whole + first, sizeof(float) * static_cast<size_t>(n));
        return 0;
    }
    if (n == 0) return 0;
    if (file_rate == MODEL_SAMPLE_RATE) return read_file_samples(source, first, n, out);
    // The file samples that the outputs' taps reach: SINC_HALF_WIDTH on either side of each
    // output's position (output i lies at input position i x rate / 22050), and a sample more
    // for the rounding of those positions, clipped to the file.
    const double step = static_cast<double>(file_rate) / MODEL_SAMPLE_RATE;
    const int64_t low = std::max<int64_t>(static_cast<int64_t>(std::floor(static_cast<double>(first) * step)) - SINC_HALF_WIDTH - 1, 0);
    const int64_t high = std::min<int64_t>(
        static_cast<int64_t>(std::floor(static_cast<double>(first + n - 1) * step)) + SINC_HALF_WIDTH + 2, file_count);
    std::vector<float> piece(static_cast<size_t>(high - low));
    if (read_file_samples(source, static_cast<int>(low), static_cast<int>(high - low), piece.data()) != 0) return -1;
    if (qx_resample_range(piece.data(), static_cast<int>(low), static_cast<int>(high - low), file_count, file_rate,
                          MODEL_SAMPLE_RATE, first, n, out) != 0) {
        set_error(KALTRANE_ERR_INTERNAL, "Resampling to 22050 Hz failed");
        return -1;
    }
    return 0;
}

model_view model_audio::view() const {
    if (samples) return model_view::of(samples, count);
    return model_view{nullptr, source, source_frames, source_rate, count};
}

int model_audio::materialize() {
    if (samples) return 0;
    std::vector<float> file(static_cast<size_t>(source_frames));
    if (read_file_samples(source, 0, source_frames, file.data()) != 0) return -1;
    if (source_rate == MODEL_SAMPLE_RATE) {
        resampled = static_cast<float *>(malloc(sizeof(float) * (file.empty() ? 1 : file.size())));
        if (!resampled) {
            set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Memory allocation failed for %d samples", source_frames);
            return -1;
        }
        if (!file.empty()) memcpy(resampled, file.data(), sizeof(float) * file.size());
        samples = resampled;
        return 0;
    }
    float *out = nullptr;
    int out_len = 0;
    if (qx_resample(file.data(), source_frames, source_rate, &out, &out_len, MODEL_SAMPLE_RATE) != 0) {
        set_error(KALTRANE_ERR_INTERNAL, "Resampling to 22050 Hz failed");
        return -1;
    }
    resampled = out;
    samples = out;
    count = out_len;
    return 0;
}

// Below MIN_INPUT_RATE kaltrane_convert_file and kaltrane_load_voice refuse a file only when what is resampled of it
// would come to more samples at 22 050 Hz than this (47.6 s): 100 KB at 2 Hz would become 1.1e9
// samples, while a short file at a low rate converts as any other. The functions with options
// refuse every such file (it holds no speech).
static constexpr double LOW_RATE_MAX_SAMPLES = 1 << 20;

// The checks of a file's rate, after it was read: -1 with the message in err. frames: the file
// samples that are to be resampled.
static int check_rate(int rate, int64_t frames, bool explain_rate, bool short_low_rate_ok, char *err,
                      size_t err_size) {
    if (explain_rate && rate <= 0) {
        // The reader hands the header's u32 on as an int: beyond INT_MAX it shows as negative.
        const unsigned stated = static_cast<unsigned>(rate);
        if (stated == 0) QX_MESSAGE(QX_FAULT_FORMAT, "Invalid sample rate: the file states 0 Hz");
        else QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported sample rate: %u Hz (at most %d Hz)", stated, INT_MAX);
        return -1;
    }
    if (rate >= 1 && rate < MIN_INPUT_RATE &&
        (!short_low_rate_ok || std::floor(static_cast<double>(frames) * MODEL_SAMPLE_RATE / rate) > LOW_RATE_MAX_SAMPLES)) {
        // A small file at a few Hz would resample into gigabytes at 22 050 Hz. A rate of 0 is
        // left to the resampler, which refuses it.
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported sample rate: %d Hz (at least %d Hz)", rate, MIN_INPUT_RATE);
        return -1;
    }
    return 0;
}

// What the pass over a lazily loaded file learns: its faults and, while it stays within
// g_held_max_samples, its samples, so that a short file is read once.
struct scan_state {
    int64_t bad = 0;
    bool holding = true;
    std::vector<float> held;
};

static void scan_block(const float *samples, int count, void *user) {
    scan_state &scan = *static_cast<scan_state *>(user);
    for (int i = 0; i < count; ++i) scan.bad += is_bad_sample(samples[i]) ? 1 : 0;
    if (!scan.holding) return;
    if (scan.held.size() + static_cast<size_t>(count) > static_cast<size_t>(g_held_max_samples)) {
        scan.holding = false;
        scan.held = std::vector<float>();
        return;
    }
    scan.held.insert(scan.held.end(), samples, samples + count);
}

// A file whose samples the pass kept, made into the whole input at 22 050 Hz at once (the same
// bits as its pieces resampled one by one), and the file closed. Only when both the file's samples
// and the input at 22 050 Hz stay within g_held_max_samples; else, or when memory runs short, the
// file stays open and is read piece by piece.
static void hold_whole(model_audio *audio, std::vector<float> &held) {
    if (audio->count > g_held_max_samples || held.size() != static_cast<size_t>(audio->source_frames)) return;
    silence_bad_samples(held.data(), audio->source_frames);
    if (audio->source_rate == MODEL_SAMPLE_RATE) {
        audio->held = std::move(held);
        audio->samples = audio->held.data();
    } else {
        float *out = nullptr;
        int out_len = 0;
        if (qx_resample(held.data(), audio->source_frames, audio->source_rate, &out, &out_len, MODEL_SAMPLE_RATE) != 0) return;
        if (out_len != audio->count) {
            free(out);
            return;
        }
        audio->resampled = out;
        audio->samples = out;
    }
    qx_audio_close(audio->source);
    audio->source = nullptr;
}

// The lazy load: the file stays open and is read through once, for its faults and its length.
static model_audio_result open_model_audio(const char *path, model_audio *audio, qx_wav_mode mode, char *err,
                                           size_t err_size, bool explain_rate, qx_wav_format *format,
                                           bool short_low_rate_ok) {
    audio->source = qx_audio_open(path, mode, format, err, err_size);
    if (!audio->source) return MODEL_AUDIO_READ_FAILED;
    scan_state scan;
    const int64_t stated = qx_audio_frames(audio->source);
    if (stated > g_held_max_samples) scan.holding = false;
    else if (stated > 0) scan.held.reserve(static_cast<size_t>(stated));
    const int64_t frames = qx_audio_scan(audio->source, scan_block, &scan, err, err_size);
    const int rate = qx_audio_rate(audio->source);
    if (frames < 0 || check_rate(rate, frames, explain_rate, short_low_rate_ok, err, err_size) != 0) {
        audio->release();
        return MODEL_AUDIO_READ_FAILED;
    }
    audio->bad_samples = scan.bad;
    audio->source_rate = rate;
    audio->source_frames = static_cast<int>(frames);
    if (rate == MODEL_SAMPLE_RATE) {
        audio->count = audio->source_frames;
        if (scan.holding) hold_whole(audio, scan.held);
        return MODEL_AUDIO_OK;
    }
    const int length = rate > 0 && frames > 0 ? qx_resample_length(audio->source_frames, rate, MODEL_SAMPLE_RATE) : -1;
    if (length < 0) {
        audio->release();
        // A rate the header states as 0 or > INT_MAX, a file cut before its first frame, or more
        // samples at 22 050 Hz than a count holds.
        qx_fault = rate <= 0 ? QX_FAULT_FORMAT : frames == 0 ? QX_FAULT_TOO_SHORT : QX_FAULT_TOO_LONG;
        return MODEL_AUDIO_RESAMPLE_FAILED;
    }
    audio->count = length;
    if (scan.holding) hold_whole(audio, scan.held);
    return MODEL_AUDIO_OK;
}

model_audio_result load_model_audio(const char *path, model_audio *audio, qx_wav_mode mode, char *err, size_t err_size,
                                    int max_samples, bool explain_rate, bool lazy, qx_wav_format *format,
                                    bool short_low_rate_ok) {
    if (lazy) return open_model_audio(path, audio, mode, err, err_size, explain_rate, format, short_low_rate_ok);
    // Only the part that the first max_samples depend on is read: a sparse 1 GiB file for a 30 s
    // clip costs 30 s.
    if (qx_wav_read_head(path, &audio->record, mode, format, max_samples < INT_MAX ? frames_for_samples : nullptr,
                         &max_samples, err, err_size) != 0)
        return MODEL_AUDIO_READ_FAILED;
    const int rate = audio->record.sample_rate;
    // Only what the first max_samples need was read, and only that is resampled.
    if (check_rate(rate, audio->record.num_frames, explain_rate, short_low_rate_ok, err, err_size) != 0) {
        audio->release();
        return MODEL_AUDIO_READ_FAILED;
    }
    audio->bad_samples = silence_bad_samples(audio->record.samples, audio->record.num_frames);
    if (rate == MODEL_SAMPLE_RATE) {
        audio->samples = audio->record.samples;
        audio->count = audio->record.num_frames;
        return MODEL_AUDIO_OK;
    }
    const int file_samples = audio->record.num_frames;
    const int used_input = rate > 0 ? input_samples_for(max_samples, rate, file_samples) : file_samples;
    float *out = nullptr;
    int out_len = 0;
    if (qx_resample(audio->record.samples, used_input, rate, &out, &out_len, MODEL_SAMPLE_RATE) != 0) {
        audio->release();
        qx_fault = rate > 0 ? QX_FAULT_MEMORY : QX_FAULT_FORMAT;
        return MODEL_AUDIO_RESAMPLE_FAILED;
    }
    audio->resampled = out;
    audio->samples = out;
    audio->count = out_len;
    return MODEL_AUDIO_OK;
}

int load_conversion_input(const char *path, model_audio *audio, qx_wav_mode mode, bool explain) {
    char message[256];
    qx_wav_format format{};
    switch (load_model_audio(path, audio, mode, message, sizeof message, INT_MAX, explain, true, &format, !explain)) {
    case MODEL_AUDIO_READ_FAILED:
        if (explain && mode == QX_WAV_STRICT && format.extensible) {
            set_error(error_code_of(qx_fault), "WAV read failed: %s (a WAVE_FORMAT_EXTENSIBLE file: convert with the tool, or pass "
                      "{\"wav\":\"any\"})",
                      message);
        } else {
            set_error(error_code_of(qx_fault), "WAV read failed: %s", message);
        }
        return -1;
    case MODEL_AUDIO_RESAMPLE_FAILED:
        set_error(error_code_of(qx_fault), "Resampling to 22050 Hz failed");
        return -1;
    case MODEL_AUDIO_OK:
        break;
    }
    return 0;
}

}  // namespace kt
