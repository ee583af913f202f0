// The exported conversions, over one engine (convert_engine.cpp): kaltrane_convert_file (a WAV
// file with the fixed behaviour of the first release), kaltrane_convert_file_ex (options,
// progress and cancelling) and kaltrane_convert_samples (audio held in memory).
#include "convert.h"
#include "effects.h"
#include "kaltrane.h"
#include "options.h"
#include "reply.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"

namespace kt {

namespace {

// What the conversions settle before any work, in this order: the options, the target voice (a
// copy for the whole conversion, so that a clone on another thread meanwhile does not reach it),
// the progress callback with its first report (0) and the start of the time the reply gives.
// -1 with the last error set.
struct conversion_setup {
    convert_options options;
    float target[EMBEDDING_DIM];
    progress_state progress{nullptr, nullptr};
    double start_ms = 0.0;

    int begin(const char *voice, const char *options_json, kaltrane_progress_fn fn, void *user) {
        if (parse_convert_options(options_json, &options) != 0) return -1;
        if (resolve_voice(voice, options.strict_voice, target) != 0) return -1;
        progress = progress_state{fn, user};
        start_ms = monotonic_ms();
        return progress.report(0.0);
    }
    conversion_job job(const char *voice) {
        return conversion_job{target, voice_effect_of(voice).robot, options, &progress};
    }
};

// The reply of a conversion with options: add_conversion_reply, then the output rate, the
// segments and the input samples that were silenced as faults.
int hand_out_report(const conversion_setup &setup, const char *voice, const char *in_path, const char *out_path,
                    const file_result &result, const char **out_json) {
    reply_builder reply;
    add_conversion_reply(reply, voice, in_path, out_path, setup.start_ms, result.out_count, setup.options.out_rate);
    reply.add_int("out_rate", setup.options.out_rate);
    reply.add_int("segments", result.segments);
    reply.add_int("bad_samples", result.bad_samples);
    return reply.hand_out(out_json);
}

}  // namespace

}  // namespace kt

extern "C" KALTRANE_API int kaltrane_convert_file(const char *in_path, const char *out_path, const char *voice,
                                                  const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (admit_file_conversion(in_flight, in_path, out_path) != 0) return -1;
    // The fixed options: the strict WAV reader, 30 s segments converted one at a time (the
    // runtime's threads and the memory of one segment), any voice name taken, no progress.
    conversion_setup setup;
    setup.options.parallel = 1;
    setup.start_ms = monotonic_ms();
    if (resolve_voice(voice, false, setup.target) != 0) return -1;
    file_result result;
    if (convert_file_path(in_path, out_path, setup.job(voice), false, &result) != 0) return -1;
    reply_builder reply;
    add_conversion_reply(reply, voice, in_path, out_path, setup.start_ms, result.out_count, MODEL_SAMPLE_RATE);
    return reply.hand_out(out_json);
}

extern "C" KALTRANE_API int kaltrane_convert_file_ex(const char *in_path, const char *out_path, const char *voice,
                                                     const char *options_json, kaltrane_progress_fn progress,
                                                     void *user, const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (admit_file_conversion(in_flight, in_path, out_path) != 0) return -1;
    conversion_setup setup;
    if (setup.begin(voice, options_json, progress, user) != 0) return -1;
    file_result result;
    if (convert_file_path(in_path, out_path, setup.job(voice), true, &result) != 0) return -1;
    return hand_out_report(setup, voice, in_path, out_path, result, out_json);
}

extern "C" KALTRANE_API int kaltrane_convert_samples(const float *in, int count, int sample_rate, const char *voice,
                                                     const char *options_json, float **out, int *out_count,
                                                     const char **out_json) {
    using namespace kt;
    call_in_flight in_flight;
    if (in_flight.admit() != 0) return -1;
    if (!in || !out || !out_count) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Input samples or output pointers are NULL");
        return -1;
    }
    if (count < 1) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid sample count: %d", count);
        return -1;
    }
    if (sample_rate < MIN_INPUT_RATE) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid sample rate: %d Hz (at least %d)", sample_rate, MIN_INPUT_RATE);
        return -1;
    }
    conversion_setup setup;
    if (setup.begin(voice, options_json, nullptr, nullptr) != 0) return -1;
    float *converted = nullptr;
    file_result result;
    if (convert_in_memory(in, count, sample_rate, setup.job(voice), &converted, &result) != 0) return -1;
    *out = converted;
    *out_count = static_cast<int>(result.out_count);
    return hand_out_report(setup, voice, nullptr, nullptr, result, out_json);
}

extern "C" KALTRANE_API void kaltrane_free(void *p) { free(p); }
