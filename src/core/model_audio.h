// Audio for the models (model_audio.cpp): a WAV file read as mono float at the networks' rate.
#pragma once

#include <climits>
#include <cstddef>

#include "wav.h"

// A WAV file read as mono float and brought to MODEL_SAMPLE_RATE. When the file is at that rate
// already, the working samples are the record's own and nothing is copied.
struct model_audio {
    qx_wav_t record{};
    float *resampled = nullptr;
    const float *samples = nullptr;
    int count = 0;

    model_audio() = default;
    model_audio(const model_audio &) = delete;
    model_audio &operator=(const model_audio &) = delete;
    ~model_audio() { release(); }
    void release();
};
enum model_audio_result { MODEL_AUDIO_OK = 0, MODEL_AUDIO_READ_FAILED, MODEL_AUDIO_RESAMPLE_FAILED };
// Files below MIN_INPUT_RATE are refused (100 KB at 2 Hz would become 1.1e9 samples at 22 050 Hz).
// On MODEL_AUDIO_READ_FAILED the reader's message (or "Unsupported sample rate: ...") is in err;
// on either failure audio is empty. A caller that needs only the first max_samples at 22 050 Hz
// says so, and only the part of the file they depend on is resampled: those samples are the
// same to the last bit, and audio->count is then at least min(max_samples, the whole file's).
// format (optional, out) is what qx_wav_read_mode fills.
model_audio_result load_model_audio(const char *path, model_audio *audio, qx_wav_mode mode, char *err, size_t err_size,
                                    int max_samples = INT_MAX, qx_wav_format *format = nullptr);
// load_model_audio with the file conversions' messages ("WAV read failed: %s" with the reader's
// message, "Resampling to 22050 Hz failed"); -1 with the last error set. With hint_tolerant, a
// strict refusal of a file that the tolerant reader takes also says how to read it; without it
// the message is the reader's alone, as kaltrane_convert_file gives it.
int load_conversion_input(const char *path, model_audio *audio, qx_wav_mode mode, bool hint_tolerant = false);
