// Input audio for the models: any WAV file the reader takes, as mono float at 22 050 Hz.
#include "kt_internal.h"
#include "resample.h"

void model_audio::release() {
    free(resampled);
    resampled = nullptr;
    qx_wav_free(&record);
    samples = nullptr;
    count = 0;
}

model_audio_result load_model_audio(const char *path, model_audio *audio, qx_wav_mode mode, char *err, size_t err_size) {
    if (qx_wav_read_mode(path, &audio->record, mode, nullptr, err, err_size) != 0) return MODEL_AUDIO_READ_FAILED;
    if (audio->record.sample_rate == MODEL_SAMPLE_RATE) {
        audio->samples = audio->record.samples;
        audio->count = audio->record.num_frames;
        return MODEL_AUDIO_OK;
    }
    float *out = nullptr;
    int out_len = 0;
    if (qx_resample(audio->record.samples, audio->record.num_frames, audio->record.sample_rate, &out, &out_len,
                    MODEL_SAMPLE_RATE) != 0) {
        audio->release();
        return MODEL_AUDIO_RESAMPLE_FAILED;
    }
    audio->resampled = out;
    audio->samples = out;
    audio->count = out_len;
    return MODEL_AUDIO_OK;
}

int load_conversion_input(const char *path, model_audio *audio, qx_wav_mode mode) {
    char message[256];
    switch (load_model_audio(path, audio, mode, message, sizeof message)) {
    case MODEL_AUDIO_READ_FAILED:
        set_error("WAV read failed: %s", message);
        return -1;
    case MODEL_AUDIO_RESAMPLE_FAILED:
        set_error("Resampling to 22050 Hz failed");
        return -1;
    case MODEL_AUDIO_OK:
        break;
    }
    return 0;
}
