// Audio for the models (model_audio.cpp): a WAV file read as mono float at the networks' rate.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wav.h"

namespace kt {

// count samples of model audio (22 050 Hz) of one conversion: held whole, or made on request
// from the file, read piece by piece at its own rate (a long input then costs the pieces in
// use, not the file's samples nor the whole input at 22 050 Hz). Either way a piece is the same to
// the last bit as that piece of the whole file read, its faults silenced (silence_bad_samples),
// and resampled at once.
struct model_view {
    const float *whole = nullptr;        // all count samples; null: made from `source` on request
    qx_audio_source *source = nullptr;
    int file_count = 0;
    int file_rate = 0;
    int count = 0;

    static model_view of(const float *samples, int count) { return model_view{samples, nullptr, 0, 0, count}; }
    // Samples [first, first + n) into out (room for n); -1 with the last error set. Thread-safe.
    int read(int first, int n, float *out) const;
};

// A WAV file read as mono float and brought to MODEL_SAMPLE_RATE. When the file is at that rate
// already, the working samples are the record's own and nothing is copied. A lazy load
// (load_conversion_input) of a long file holds no samples: view() reads and resamples them piece
// by piece from the open file, and materialize() all at once; a short one (g_held_max_samples) is
// held whole at 22 050 Hz after its first pass.
struct model_audio {
    qx_wav_t record{};
    qx_audio_source *source = nullptr;  // a lazy load's open file
    int source_rate = 0;
    int source_frames = 0;
    float *resampled = nullptr;
    std::vector<float> held;  // a lazy load's samples at 22 050 Hz, kept whole (a short file)
    const float *samples = nullptr;
    int count = 0;
    int64_t bad_samples = 0;  // of the file, silenced before resampling (silence_bad_samples)

    model_audio() = default;
    model_audio(const model_audio &) = delete;
    model_audio &operator=(const model_audio &) = delete;
    ~model_audio() { release(); }
    void release();
    model_view view() const;
    // Makes the whole input at 22 050 Hz now, when it is not held; -1 with the conversions' message.
    int materialize();
};
// A lazily loaded file of at most this many samples, at its rate and at 22 050 Hz (32 MB of float
// each), is kept whole after the pass that counts its faults: read once, as a file read whole
// is. A longer one is read piece by piece, so that its memory follows the segment in use.
inline constexpr int HELD_MAX_SAMPLES = 1 << 23;
// The bound in use: HELD_MAX_SAMPLES; the tests lower it to read short files piece by piece.
extern int g_held_max_samples;
// Input samples beyond this magnitude, and those that are not finite, are faults of the
// recording, not sound: one of them would overflow the spectrogram (the reference models give
// non-finite output from 1e16 for a whole signal, 1e18 for one sample) and silence everything
// converted with it. Well above every ordinary float scale (integer PCM stored unscaled reaches
// 2^31), five orders of magnitude below where the overflow begins.
inline constexpr float MAX_SAMPLE_MAGNITUDE = 1e10f;
// Whether x is such a fault.
inline bool is_bad_sample(float x) { return !(x >= -MAX_SAMPLE_MAGNITUDE && x <= MAX_SAMPLE_MAGNITUDE); }
// Replaces every bad sample by silence (0), so that the rest converts as if it had been silent
// there; the other samples stay as they are, to the bit. Returns how many were replaced.
int64_t silence_bad_samples(float *samples, int count);

enum model_audio_result { MODEL_AUDIO_OK = 0, MODEL_AUDIO_READ_FAILED, MODEL_AUDIO_RESAMPLE_FAILED };
// Files below MIN_INPUT_RATE are refused (100 KB at 2 Hz would become 1.1e9 samples at 22 050 Hz);
// with short_low_rate_ok (kaltrane_convert_file, kaltrane_load_voice) only when what is resampled of them comes to
// more than 2^20 samples at 22 050 Hz.
// On MODEL_AUDIO_READ_FAILED the reader's message (or "Unsupported sample rate: ...") is in err;
// on either failure audio is empty. A caller that needs only the first max_samples at 22 050 Hz
// says so, and only the part of the file they depend on is resampled: those samples are the
// same to the last bit, and audio->count is then at least min(max_samples, the whole file's).
// With explain_rate, a file that states a rate of 0 or one beyond INT_MAX is a read failure that
// says so; without it the resampler refuses it (MODEL_AUDIO_RESAMPLE_FAILED).
// With lazy, a file at another rate is not resampled here (see model_audio), only its length at
// 22 050 Hz worked out; a length the resampler refuses fails here all the same.
// format (optional, out) is what qx_wav_read_head fills. Either failure leaves its kind in
// qx_fault (a rate the file states as 0 or beyond INT_MAX: QX_FAULT_FORMAT).
model_audio_result load_model_audio(const char *path, model_audio *audio, qx_wav_mode mode, char *err, size_t err_size,
                                    int max_samples = INT_MAX, bool explain_rate = false, bool lazy = false,
                                    qx_wav_format *format = nullptr, bool short_low_rate_ok = false);
// A lazy load: the file opened (qx_audio_open) and read once through (its faults counted, a
// coded file's length learnt), its samples left in the file unless it is short enough to be
// held whole (g_held_max_samples); with the file conversions' messages ("WAV read failed: %s" with the
// reader's message, "Resampling to 22050 Hz failed"); -1 with the last error set. With explain
// (the conversions with options), a rate of 0 or beyond INT_MAX says what is wrong with the file,
// and a strict refusal of a file that the tolerant reader takes says how to read it; without it
// the messages are the plain ones kaltrane_convert_file gives, and a short file below
// MIN_INPUT_RATE is taken.
int load_conversion_input(const char *path, model_audio *audio, qx_wav_mode mode, bool explain = false);

}  // namespace kt
