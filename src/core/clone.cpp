// Voice cloning: the speaker encoder's measure of a reference clip becomes the "custom" voice.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "fft.h"
#include "heap_ptr.h"
#include "kaltrane.h"
#include "model_audio.h"
#include "options.h"
#include "pipeline.h"
#include "reply.h"
#include "runtime.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"

namespace kt {

// At most 30 s of the clip at 22 050 Hz go into the embedding; it bounds the work and memory of
// one call (at most 2 583 frames, about 5.3 MB of spectrogram) whatever the clip's length.
static constexpr int MAX_REFERENCE_SAMPLES = 30 * MODEL_SAMPLE_RATE;

// A clip none of whose frames reaches this RMS (re full scale) holds no voice to learn: digital
// silence, dither, a muted input. Any speaker encoder would still answer with some embedding,
// and every later conversion into it would be wrong; kaltrane_load_voice_ex refuses it instead.
// kaltrane_load_voice keeps its own contract and learns whatever the encoder answers.
static constexpr double SILENCE_FLOOR_DBFS = -60.0;

// The mean square of the loudest Hann-windowed frame of a spectrogram: Parseval over the
// one-sided power (the spectrogram's SPEC_EPSILON taken off again), divided by the sum of the
// squared window, 3/8 of N_FFT.
static double loudest_frame_power(const float *spec, int frames) {
    double loudest = 0.0;
    for (int t = 0; t < frames; ++t) {
        double sum = 0.0;
        for (int k = 0; k < N_BINS; ++k) {
            const double m = spec[static_cast<size_t>(k) * static_cast<size_t>(frames) + static_cast<size_t>(t)];
            const double power = std::max(m * m - static_cast<double>(SPEC_EPSILON), 0.0);
            sum += (k == 0 || k == N_BINS - 1) ? power : 2.0 * power;
        }
        loudest = std::max(loudest, sum / (static_cast<double>(N_FFT) * N_FFT * 3.0 / 8.0));
    }
    return loudest;
}

// Both cloning functions once the call is admitted and the path given: the clip read in mode.
// with_options (kaltrane_load_voice_ex) refuses a silent clip and every rate below
// MIN_INPUT_RATE; kaltrane_load_voice takes them.
static int load_voice(const char *wav_path, qx_wav_mode mode, bool with_options, const char **out_json) {
    char message[512];
    memset(message, 0, sizeof message);
    model_audio clip;
    switch (load_model_audio(wav_path, &clip, mode, message, sizeof message, MAX_REFERENCE_SAMPLES, false, false,
                             nullptr, !with_options)) {
    case MODEL_AUDIO_READ_FAILED:
        set_error(error_code_of(qx_fault), "Failed to read reference clip: %s", message);
        return -1;
    case MODEL_AUDIO_RESAMPLE_FAILED:
        set_error(error_code_of(qx_fault), "Failed to resample reference clip to 22050 Hz");
        return -1;
    case MODEL_AUDIO_OK:
        break;
    }
    const int used = std::min(clip.count, MAX_REFERENCE_SAMPLES);
    if (!g_initialized || !g_sess_speaker) {
        set_error(KALTRANE_ERR_NOT_INITIALISED, "kaltrane is not initialized (call kaltrane_init first)");
        return -1;
    }
    if (!clip.samples || clip.count < N_FFT) {
        set_error(KALTRANE_ERR_TOO_SHORT, "Reference clip too short for embedding (need at least 47 ms)");
        return -1;
    }
    heap_ptr<float> spectrogram;
    int frames = 0;
    if (compute_spectrogram(clip.samples, used, &spectrogram, &frames,
                            "Failed to compute spectrogram of reference clip") != 0)
        return -1;
    if (with_options && loudest_frame_power(spectrogram.get(), frames) < std::pow(10.0, SILENCE_FLOOR_DBFS / 10.0)) {
        set_error(KALTRANE_ERR_SILENT, "Reference audio is silent");
        return -1;
    }

    // Through a local copy, so that a refused output leaves the earlier custom voice in place.
    float embedding[EMBEDDING_DIM];
    if (measure_speaker(spectrogram.get(), frames, embedding, SPEAKER_OF_REFERENCE_CLIP) != 0) return -1;
    spectrogram.reset();
    // A non-finite embedding would make every later conversion into "custom" silent.
    if (!std::all_of(embedding, embedding + EMBEDDING_DIM, [](float v) { return std::isfinite(v); })) {
        set_error(KALTRANE_ERR_MODEL_FAILURE, "Speaker embedding of reference clip is not finite");
        return -1;
    }

    const double reference_rate = clip.record.sample_rate;
    clip.release();
    publish_custom_embedding(embedding);

    reply_builder reply;
    reply.add_str("status", "ok");
    reply.add_str("voice", "custom");
    reply.add_real("reference_s", used / static_cast<double>(MODEL_SAMPLE_RATE));
    reply.add_real("reference_rate", reference_rate);
    reply.add_bool("cloned", true);
    return reply.hand_out(out_json);
}

}  // namespace kt

extern "C" KALTRANE_API int kaltrane_load_voice(const char *wav_path, const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (in_flight.admit() != 0) return -1;
    if (!wav_path || !wav_path[0]) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "wav_path is NULL or empty");
        return -1;
    }
    return load_voice(wav_path, QX_WAV_STRICT, false, out_json);
}

extern "C" KALTRANE_API int kaltrane_load_voice_ex(const char *path, const char *options_json, const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (in_flight.admit() != 0) return -1;
    if (!path || !path[0]) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "wav_path is NULL or empty");  // the gate of kaltrane_load_voice, word for word
        return -1;
    }
    voice_options options;
    if (parse_voice_options(options_json, &options) != 0) return -1;
    return load_voice(path, options.wav_any ? QX_AUDIO_ANY : QX_WAV_STRICT, true, out_json);
}
