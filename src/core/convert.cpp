// File conversion: a whole WAV file through the pipeline in one piece, written as mono 16-bit
// at 22 050 Hz, with a report of how long it took.
#include "convert.h"
#include "effects.h"
#include "fft.h"
#include "heap_ptr.h"
#include "kaltrane.h"
#include "model_audio.h"
#include "options.h"
#include "pipeline.h"
#include "reply.h"
#include "segments.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"
#include "wav.h"

using namespace kt;

static int report_conversion(const char *voice, const char *in_path, const char *out_path, double start_ms,
                             int64_t count, const char **out_json) {
    reply_builder reply;
    add_conversion_reply(reply, voice, in_path, out_path, start_ms, count, MODEL_SAMPLE_RATE);
    return reply.hand_out(out_json);
}

extern "C" KALTRANE_API int kaltrane_convert_file(const char *in_path, const char *out_path, const char *voice,
                                                  const char **out_json) {
    call_in_flight in_flight;
    if (admit_file_conversion(in_flight, in_path, out_path) != 0) return -1;
    const double start_ms = monotonic_ms();
    char message[256];

    float *converted_raw = nullptr;
    int converted_count = 0;
    {
        model_audio input;
        if (load_conversion_input(in_path, &input, QX_WAV_STRICT) != 0) return -1;
        // Once, for the whole conversion: a clone on another thread meanwhile does not reach it.
        float target[EMBEDDING_DIM];
        snapshot_voice_embedding(voice, target);
        // Inputs longer than one segment go through segments, in bounded memory, and are written
        // as they are converted.
        if (input.count > segment_frames_for(DEFAULT_SEGMENT_S) * HOP_LENGTH) {
            // One segment at a time: the runtime's threads and the memory of one segment, as a
            // conversion of this function always used (kaltrane_convert_file_ex can run more).
            convert_options options;
            options.parallel = 1;
            progress_state progress{nullptr, nullptr};
            const conversion_job job{target, voice_effect_of(voice).robot, options, &progress};
            int64_t written = 0;
            int segments = 0;
            if (convert_to_file(input.view(), out_path, job, &written, &segments) != 0) return -1;
            return report_conversion(voice, in_path, out_path, start_ms, written, out_json);
        }
        if (input.materialize() != 0) return -1;
        if (convert_voice(input.samples, input.count, target, &converted_raw, &converted_count) != 0)
            return -1;
    }  // the input is released here, before the result is written
    heap_ptr<float> converted(converted_raw);

    if (voice_effect_of(voice).robot && converted_count > 0)
        apply_robot_tremolo(converted.get(), converted_count);

    if (qx_wav_write(out_path, converted.get(), converted_count, MODEL_SAMPLE_RATE, message, sizeof message) != 0) {
        set_error(KALTRANE_ERR_WRITE, "WAV write failed: %s", message);
        return -1;
    }
    converted.reset();
    return report_conversion(voice, in_path, out_path, start_ms, converted_count, out_json);
}
