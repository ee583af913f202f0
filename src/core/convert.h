// File and sample conversions (convert_engine.cpp; the exported functions in convert_api.cpp):
// progress reports, where the converted samples go, and a conversion's job from its input to
// its output.
#pragma once

#include <cstdint>

#include "kaltrane.h"
#include "options.h"

namespace kt {

// The caller's progress callback; report(f) is -1 with "Cancelled" set when it asks to stop.
struct progress_state {
    kaltrane_progress_fn fn;
    void *user;
    int report(double fraction);
};

// Whether this thread is inside a progress callback: kaltrane_init and kaltrane_cleanup there
// would wait for the very conversion that called it, so they refuse.
bool in_progress_callback();

// Where a conversion's samples at the output rate go, in order, as they are produced.
class output_sink {
public:
    virtual ~output_sink() = default;
    virtual int append(const float *samples, int count) = 0;  // -1 with the last error set
    virtual int64_t written() const = 0;
    // How many samples will come in all, told before the first; a sink may make room for them.
    virtual void expect(int64_t count) { (void)count; }
    // Called once the output is about to come, before expect; -1 with the last error set.
    virtual int prepare() { return 0; }
};

struct conversion_job {
    const float *target;  // the target embedding, a copy that no clone changes meanwhile
    bool robot;           // the tremolo of "robot"
    const convert_options &options;
    progress_state *progress;
};

// The first gates of kaltrane_convert_file and kaltrane_convert_file_ex, right after their
// call_in_flight: the library admits the call and both paths are given. -1 with the message set.
class call_in_flight;
int admit_file_conversion(const call_in_flight &in_flight, const char *in_path, const char *out_path);
// With strict, an unknown name or "custom" before a clone fails with "Unknown voice: ...";
// otherwise as get_voice_embedding. Copies the embedding into embedding (256 floats).
int resolve_voice(const char *voice, bool strict, float *embedding);
// Converts count samples of model audio into sink; *segments receives the number of pieces.
// Inputs of one segment or less (or with "segment_s" 0) take convert_voice whole.
struct model_view;
int convert_model_audio(const model_view &audio, const conversion_job &job, output_sink &sink, int *segments);

// A conversion's reply up to its times: "status" "ok", "voice" (the name asked for, or
// "default"), "in_path" and "out_path" unless null (a conversion in memory), then "duration_s"
// (out_count samples at out_rate Hz), "elapsed_ms" since start_ms (monotonic_ms) and "rtf", the
// one over the other.
class reply_builder;
void add_conversion_reply(reply_builder &reply, const char *voice, const char *in_path, const char *out_path,
                          double start_ms, int64_t out_count, int out_rate);

// convert_model_audio into out_path (written as produced, renamed into place when complete);
// reports progress 1.0 before the file is completed. *out_count: samples written. With late,
// the file is created only when the output is about to come.
int convert_to_file(const model_view &audio, const char *out_path, const conversion_job &job, int64_t *out_count,
                    int *segments, bool late = false);

// What a conversion gives beside its samples.
struct file_result {
    int64_t out_count = 0;    // samples written at the output rate
    int segments = 0;
    int64_t bad_samples = 0;  // input samples silenced as faults
};
// A file conversion: in_path read by the reader job.options asks for ("wav": "any" or the strict
// one), converted into out_path. with_options gives the messages of the conversions with options
// (a rate of 0 or beyond INT_MAX and a strict refusal of an extensible file explained, an input
// shorter than one analysis frame refused in words of its own), the progress report 0.02 once the
// input is read, and the output created before the work; without it (kaltrane_convert_file) the
// pipeline's own words, and the output created once the converted samples come.
int convert_file_path(const char *in_path, const char *out_path, const conversion_job &job, bool with_options,
                      file_result *result);
// count samples at sample_rate Hz (faults silenced in a copy, resampled to 22 050 Hz) converted
// into a fresh malloc'ed array *out of result->out_count samples; -1 with the last error set.
int convert_in_memory(const float *in, int count, int sample_rate, const conversion_job &job, float **out,
                      file_result *result);

}  // namespace kt
