// Conversions with options: kaltrane_convert_file_ex (a file, with progress and cancelling) and
// kaltrane_convert_samples (audio held in memory). Both share one engine with
// kaltrane_convert_file: model audio at 22 050 Hz in, converted samples at the output rate out,
// handed to a sink in order as they are produced.
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "convert.h"
#include "effects.h"
#include "fft.h"
#include "heap_ptr.h"
#include "kaltrane.h"
#include "model_audio.h"
#include "options.h"
#include "pipeline.h"
#include "pitch_shift.h"
#include "reply.h"
#include "resample.h"
#include "segments.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"
#include "wav.h"

using namespace kt;

namespace {
thread_local int t_callback_depth = 0;
}  // namespace

bool in_progress_callback() { return t_callback_depth > 0; }

int progress_state::report(double fraction) {
    if (!fn) return 0;
    if (fraction > 1.0) fraction = 1.0;
    ++t_callback_depth;
    const int answer = fn(fraction, user);
    --t_callback_depth;
    if (answer == 0) return 0;
    set_error(KALTRANE_ERR_CANCELLED, "Cancelled");
    return -1;
}

int admit_file_conversion(const call_in_flight &in_flight, const char *in_path, const char *out_path) {
    if (in_flight.admit() != 0) return -1;
    if (!in_path || !out_path) {
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Input or output file path is NULL");
        return -1;
    }
    return 0;
}

int resolve_voice(const char *voice, bool strict, float *embedding) {
    if (strict && voice && voice[0]) {
        bool known = g_custom_loaded && strcasecmp(voice, "custom") == 0;
        for (int i = 0; i < g_voice_count && !known; ++i) known = strcasecmp(voice, g_voices[i].name) == 0;
        if (!known) {
            char names[MAX_VOICES * 66 + 16] = "";
            size_t used = 0;
            for (int i = 0; i < g_voice_count; ++i)
                used += static_cast<size_t>(snprintf(names + used, sizeof names - used, "%s%s", i ? ", " : "", g_voices[i].name));
            if (g_custom_loaded) snprintf(names + used, sizeof names - used, ", custom");
            set_error(KALTRANE_ERR_UNKNOWN_VOICE, "Unknown voice: %s (known: %s)", voice, names);
            return -1;
        }
    }
    // A copy for the whole conversion: a clone that lands meanwhile cannot change it half-way.
    snapshot_voice_embedding(voice, embedding);
    return 0;
}

namespace {

// What happens to the converted samples at 22 050 Hz before they reach the sink, piece by
// piece in order: the robot tremolo (its phase counted from the start of the whole output),
// then the output rate. The resampler's outputs near the end of a piece need samples of the
// next one, so those wait for it; the results are those of resampling the whole output at once,
// to the bit.
class output_stage {
public:
    output_stage(const conversion_job &job, output_sink &sink, int64_t total)
        : job_(job), sink_(sink), total_(total),
          outputs_(static_cast<int64_t>(std::floor(
              static_cast<double>(total) * (static_cast<double>(job.options.out_rate) / MODEL_SAMPLE_RATE)))) {
        sink.expect(outputs_);
    }

    static int emit(float *samples, int count, int64_t first, void *user) {
        return static_cast<output_stage *>(user)->piece(samples, count, first);
    }

    // Opens the pitch shifter when the job asks for one; -1 with the last error set.
    int open() {
        if (job_.options.pitch_semitones == 0.0) return 0;
        if (pitch_.open(std::pow(2.0, job_.options.pitch_semitones / 12.0), MODEL_SAMPLE_RATE) != 0) {
            set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Memory allocation failed for the pitch shifter");
            return -1;
        }
        skip_ = pitch_.delay();
        return 0;
    }

    int piece(float *samples, int count, int64_t first) {
        if (job_.robot) apply_robot_tremolo(samples, count, first);
        if (!pitch_.active()) return rate_stage(samples, count);
        // The shifter's first outputs come before the content (its delay): they are dropped, and
        // as much silence after the last piece brings the content's end out, so that the output
        // keeps the input's length and timing.
        if (shift(samples, count) != 0) return -1;
        if (first + count < total_) return 0;
        std::vector<float> tail(static_cast<size_t>(pitch_.delay()), 0.0f);
        return shift(tail.data(), static_cast<int>(tail.size()));
    }

private:
    int shift(float *samples, int count) {
        pitch_.process(samples, samples, count);
        const int from = std::min(skip_, count);
        skip_ -= from;
        return rate_stage(samples + from, count - from);
    }

    int rate_stage(float *samples, int count) {
        const int rate = job_.options.out_rate;
        if (rate == MODEL_SAMPLE_RATE) return sink_.append(samples, count);
        if (total_ > INT32_MAX) {
            set_error(KALTRANE_ERR_INTERNAL, "Resampling to %d Hz failed", rate);
            return -1;
        }
        held_.insert(held_.end(), samples, samples + count);
        const int64_t held_end = held_first_ + static_cast<int64_t>(held_.size());
        const double ratio = static_cast<double>(rate) / MODEL_SAMPLE_RATE;
        const double step = 1.0 / ratio;  // as the resampler forms it
        // The outputs whose taps (up to SINC_HALF_WIDTH samples past their position) are all held.
        int64_t end = outputs_;
        if (held_end < total_) {
            end = static_cast<int64_t>(static_cast<double>(held_end - SINC_HALF_WIDTH - 1) * ratio);
            while (end > next_ && static_cast<int64_t>(std::floor(static_cast<double>(end - 1) * step)) + SINC_HALF_WIDTH >= held_end)
                --end;
            while (end < outputs_ && static_cast<int64_t>(std::floor(static_cast<double>(end) * step)) + SINC_HALF_WIDTH < held_end)
                ++end;
        }
        if (end > next_) {
            std::vector<float> out(static_cast<size_t>(end - next_));
            if (qx_resample_range(held_.data(), static_cast<int>(held_first_), static_cast<int>(held_.size()),
                                  static_cast<int>(total_), MODEL_SAMPLE_RATE, rate, static_cast<int>(next_),
                                  static_cast<int>(end - next_), out.data()) != 0) {
                set_error(KALTRANE_ERR_INTERNAL, "Resampling to %d Hz failed", rate);
                return -1;
            }
            if (sink_.append(out.data(), static_cast<int>(out.size())) != 0) return -1;
            next_ = end;
        }
        // Keep what the next outputs' taps reach back to.
        const int64_t keep_from = std::max<int64_t>(
            held_first_, static_cast<int64_t>(std::floor(static_cast<double>(next_) * step)) - SINC_HALF_WIDTH - 1);
        held_.erase(held_.begin(), held_.begin() + (keep_from - held_first_));
        held_first_ = keep_from;
        return 0;
    }

    const conversion_job &job_;
    output_sink &sink_;
    int64_t total_;    // samples of the whole output at 22 050 Hz
    int64_t outputs_;  // samples of the whole output at the output rate
    std::vector<float> held_;
    int64_t held_first_ = 0;
    int64_t next_ = 0;  // the next output at the output rate
    pitch_shifter pitch_;
    int skip_ = 0;  // shifter outputs still to drop
};

}  // namespace

int convert_model_audio(const model_view &audio, const conversion_job &job, output_sink &sink, int *segments) {
    const int count = audio.count;
    const int segment_frames = segment_frames_for(job.options.segment_s);
    if (job.options.segment_s > 0.0 && count > static_cast<int64_t>(segment_frames) * HOP_LENGTH) {
        output_stage stage(job, sink, static_cast<int64_t>(count / HOP_LENGTH) * HOP_LENGTH);
        if (stage.open() != 0) return -1;
        const int rc = convert_in_segments(audio, job, segment_frames, CONTEXT_FRAMES, output_stage::emit, &stage, segments);
        if (rc != SEGMENTS_UNSUITABLE) return rc;
        if (sink.written() > 0) {
            set_error(KALTRANE_ERR_MODEL_FAILURE, "Converter output is not 256 samples per frame: convert in one piece with {\"segment_s\":0}");
            return -1;
        }
        // A converter that cannot be cut converts the whole input, as kaltrane_convert_file does.
    }
    // In one piece: the whole input at 22 050 Hz, made now if it is not held.
    std::vector<float> whole;
    const float *samples = audio.whole;
    if (!samples && count > 0) {
        whole.resize(static_cast<size_t>(count));
        if (audio.read(0, count, whole.data()) != 0) return -1;
        samples = whole.data();
    }
    float *raw = nullptr;
    int n = 0;
    if (convert_voice(samples, count, job.target, &raw, &n, job.options.sampling) != 0) return -1;
    whole = std::vector<float>();
    heap_ptr<float> converted(raw);
    if (job.progress->report(PROGRESS_CONVERTED) != 0) return -1;
    *segments = 1;
    output_stage stage(job, sink, n);
    if (stage.open() != 0) return -1;
    return stage.piece(converted.get(), n, 0);
}

namespace {

// Collects the output in one growing heap array, handed to the caller at the end.
class memory_sink : public output_sink {
public:
    ~memory_sink() override { free(data_); }
    int append(const float *samples, int count) override {
        if (count <= 0) return 0;
        if (static_cast<int64_t>(size_) + count > INT32_MAX) {
            set_error(KALTRANE_ERR_TOO_LONG, "Converted audio is too long");
            return -1;
        }
        const size_t need = size_ + static_cast<size_t>(count);
        if (need > capacity_) {
            size_t cap = capacity_ ? capacity_ : 1;
            while (cap < need) cap *= 2;
            auto *grown = static_cast<float *>(realloc(data_, cap * sizeof(float)));
            if (!grown) {
                set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Memory allocation failed for output audio");
                return -1;
            }
            data_ = grown;
            capacity_ = cap;
        }
        memcpy(data_ + size_, samples, sizeof(float) * static_cast<size_t>(count));
        size_ = need;
        return 0;
    }
    int64_t written() const override { return static_cast<int64_t>(size_); }
    void expect(int64_t count) override {
        // One allocation of the final size instead of doublings (which would briefly hold the
        // output one and a half times over); a failure here is only a missed shortcut.
        if (count <= 0 || count > INT32_MAX || static_cast<size_t>(count) <= capacity_) return;
        if (auto *grown = static_cast<float *>(realloc(data_, static_cast<size_t>(count) * sizeof(float)))) {
            data_ = grown;
            capacity_ = static_cast<size_t>(count);
        }
    }
    // The array (at least one element, so that it can always be freed), now the caller's.
    float *release() {
        if (!data_) data_ = static_cast<float *>(malloc(sizeof(float)));
        float *out = data_;
        data_ = nullptr;
        size_ = capacity_ = 0;
        return out;
    }

private:
    float *data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The output file, written as the samples come (qx_wav_stream: a temporary file renamed into
// place once complete). A target that exists but is no regular file (a device, say) gets the
// samples collected and written in one piece, as kaltrane_convert_file does.
class file_sink : public output_sink {
public:
    ~file_sink() override { qx_wav_stream_abort(stream_); }

    int open(const char *path, int rate) {
        path_ = path;
        rate_ = rate;
        struct stat st;
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
        char message[256];
        stream_ = qx_wav_stream_open(path, rate, message, sizeof message);
        if (!stream_) {
            set_error(KALTRANE_ERR_WRITE, "WAV write failed: %s", message);
            return -1;
        }
        return 0;
    }
    int append(const float *samples, int count) override {
        if (!stream_) return memory_.append(samples, count);
        char message[256];
        if (qx_wav_stream_write(stream_, samples, count, message, sizeof message) != 0) {
            set_error(KALTRANE_ERR_WRITE, "WAV write failed: %s", message);
            return -1;
        }
        written_ += count;
        return 0;
    }
    int64_t written() const override { return stream_ ? written_ : memory_.written(); }
    int finish() {
        char message[256];
        if (stream_) {
            qx_wav_stream *stream = stream_;
            stream_ = nullptr;
            if (qx_wav_stream_finish(stream, message, sizeof message) != 0) {
                set_error(KALTRANE_ERR_WRITE, "WAV write failed: %s", message);
                return -1;
            }
            return 0;
        }
        const int count = static_cast<int>(memory_.written());
        heap_ptr<float> samples(memory_.release());
        if (qx_wav_write(path_, samples.get(), count, rate_, message, sizeof message) != 0) {
            set_error(KALTRANE_ERR_WRITE, "WAV write failed: %s", message);
            return -1;
        }
        return 0;
    }

private:
    const char *path_ = nullptr;
    int rate_ = 0;
    qx_wav_stream *stream_ = nullptr;
    int64_t written_ = 0;
    memory_sink memory_;
};

// What both conversions with options settle before any work, in this order: the options, the
// target voice (a copy for the whole conversion), the progress callback with its first report
// (0) and the start of the time the reply gives. -1 with the last error set.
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

// The networks need one whole analysis frame; kaltrane_convert_file leaves the refusal to the
// pipeline's own words, the conversions with options say what is missing.
int check_long_enough(int count) {
    if (count >= N_FFT) return 0;
    set_error(KALTRANE_ERR_TOO_SHORT, "Input too short for conversion: %.1f ms (need at least 47 ms)",
              1000.0 * static_cast<double>(count) / MODEL_SAMPLE_RATE);
    return -1;
}

// The reply of a conversion with options: add_conversion_reply, then the output rate, the
// segments and the input samples that were silenced as faults.
void add_conversion_report(reply_builder &reply, const conversion_setup &setup, const char *voice, const char *in_path,
                           const char *out_path, int64_t out_count, int segments, int64_t bad_samples) {
    add_conversion_reply(reply, voice, in_path, out_path, setup.start_ms, out_count, setup.options.out_rate);
    reply.add_int("out_rate", setup.options.out_rate);
    reply.add_int("segments", segments);
    reply.add_int("bad_samples", bad_samples);
}

}  // namespace

void add_conversion_reply(reply_builder &reply, const char *voice, const char *in_path, const char *out_path,
                          double start_ms, int64_t out_count, int out_rate) {
    const double elapsed_ms = monotonic_ms() - start_ms;
    const double duration_s = static_cast<double>(out_count) / out_rate;
    reply.add_str("status", "ok");
    reply.add_str("voice", voice ? voice : "default");
    if (in_path) reply.add_str("in_path", in_path);
    if (out_path) reply.add_str("out_path", out_path);
    reply.add_real("duration_s", duration_s);
    reply.add_real("elapsed_ms", elapsed_ms);
    reply.add_real("rtf", elapsed_ms / 1000.0 / duration_s);
}

int convert_to_file(const model_view &audio, const char *out_path, const conversion_job &job, int64_t *out_count,
                    int *segments) {
    file_sink sink;
    if (sink.open(out_path, job.options.out_rate) != 0) return -1;
    if (convert_model_audio(audio, job, sink, segments) != 0) return -1;
    if (job.progress->report(1.0) != 0) return -1;
    *out_count = sink.written();
    return sink.finish();
}

extern "C" KALTRANE_API int kaltrane_convert_file_ex(const char *in_path, const char *out_path, const char *voice,
                                                     const char *options_json, kaltrane_progress_fn progress,
                                                     void *user, const char **out_json) {
    call_in_flight in_flight;
    if (admit_file_conversion(in_flight, in_path, out_path) != 0) return -1;
    conversion_setup setup;
    if (setup.begin(voice, options_json, progress, user) != 0) return -1;

    int segments = 0;
    int64_t out_count = 0;
    int64_t bad_samples = 0;
    {
        model_audio input;
        if (load_conversion_input(in_path, &input, setup.options.wav_any ? QX_AUDIO_ANY : QX_WAV_STRICT, true) != 0)
            return -1;
        if (check_long_enough(input.count) != 0) return -1;
        bad_samples = input.bad_samples;
        if (setup.progress.report(0.02) != 0) return -1;
        if (convert_to_file(input.view(), out_path, setup.job(voice), &out_count, &segments) != 0)
            return -1;
    }

    reply_builder reply;
    add_conversion_report(reply, setup, voice, in_path, out_path, out_count, segments, bad_samples);
    return reply.hand_out(out_json);
}

extern "C" KALTRANE_API int kaltrane_convert_samples(const float *in, int count, int sample_rate, const char *voice,
                                                     const char *options_json, float **out, int *out_count,
                                                     const char **out_json) {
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

    // The caller's samples are only read: faults are silenced in a copy, made only when there are some.
    heap_ptr<float> mended;
    int64_t bad_samples = 0;
    for (int i = 0; i < count && bad_samples == 0; ++i) bad_samples = is_bad_sample(in[i]) ? 1 : 0;
    if (bad_samples > 0) {
        mended.reset(static_cast<float *>(malloc(sizeof(float) * static_cast<size_t>(count))));
        if (!mended) {
            set_error(KALTRANE_ERR_OUT_OF_MEMORY, "Memory allocation failed for %d samples", count);
            return -1;
        }
        memcpy(mended.get(), in, sizeof(float) * static_cast<size_t>(count));
        bad_samples = silence_bad_samples(mended.get(), count);
        in = mended.get();
    }
    heap_ptr<float> resampled;
    const float *audio = in;
    int n = count;
    if (sample_rate != MODEL_SAMPLE_RATE) {
        float *raw = nullptr;
        if (qx_resample(in, count, sample_rate, &raw, &n, MODEL_SAMPLE_RATE) != 0) {
            set_error(KALTRANE_ERR_INTERNAL, "Resampling to 22050 Hz failed");
            return -1;
        }
        resampled.reset(raw);
        audio = raw;
    }
    if (check_long_enough(n) != 0) return -1;
    memory_sink sink;
    int segments = 0;
    if (convert_model_audio(model_view::of(audio, n), setup.job(voice), sink, &segments) != 0) return -1;
    resampled.reset();
    mended.reset();

    const int64_t produced = sink.written();
    reply_builder reply;
    add_conversion_report(reply, setup, voice, nullptr, nullptr, produced, segments, bad_samples);
    *out = sink.release();
    *out_count = static_cast<int>(produced);
    return reply.hand_out(out_json);
}

extern "C" KALTRANE_API void kaltrane_free(void *p) { free(p); }
