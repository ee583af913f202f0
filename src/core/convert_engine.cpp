// The conversion engine behind kaltrane_convert_file, kaltrane_convert_file_ex and
// kaltrane_convert_samples (convert_api.cpp): model audio at 22 050 Hz in, converted samples at
// the output rate out, handed to a sink in order as they are produced.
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
#include "piece_resampler.h"
#include "pitch_shift.h"
#include "reply.h"
#include "resample.h"
#include "segments.h"
#include "sizes.h"
#include "state.h"
#include "voices.h"
#include "wav.h"

namespace kt {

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
// then the output rate (qx_piece_resampler: outputs near the end of a piece wait for the next
// one, and the results are those of resampling the whole output at once, to the bit).
class output_stage {
public:
    output_stage(const conversion_job &job, output_sink &sink, int64_t total)
        : job_(job), sink_(sink), total_(total) {
        rate_ok_ = rate_.open(MODEL_SAMPLE_RATE, job.options.out_rate, total) == 0;
        sink.expect(rate_.outputs());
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
        converted_.clear();
        if (!rate_ok_ || rate_.process(samples, static_cast<size_t>(count), converted_) != 0) {
            set_error(KALTRANE_ERR_INTERNAL, "Resampling to %d Hz failed", rate);
            return -1;
        }
        return sink_.append(converted_.data(), static_cast<int>(converted_.size()));
    }

    const conversion_job &job_;
    output_sink &sink_;
    int64_t total_;  // samples of the whole output at 22 050 Hz
    qx_piece_resampler rate_;  // to the output rate: the whole output's resampling, to the bit
    bool rate_ok_ = false;
    std::vector<float> converted_;
    pitch_shifter pitch_;
    int skip_ = 0;  // shifter outputs still to drop
};

}  // namespace

int convert_model_audio(const model_view &audio, const conversion_job &job, output_sink &sink, int *segments) {
    const int count = audio.count;
    const int segment_frames = segment_frames_for(job.options.segment_s);
    if (job.options.segment_s > 0.0 && count > static_cast<int64_t>(segment_frames) * HOP_LENGTH) {
        if (sink.prepare() != 0) return -1;
        output_stage stage(job, sink, static_cast<int64_t>(count / HOP_LENGTH) * HOP_LENGTH);
        if (stage.open() != 0) return -1;
        const int rc = convert_in_segments(audio, job, segment_frames, CONTEXT_FRAMES, output_stage::emit, &stage, segments);
        if (rc != SEGMENTS_UNSUITABLE) return rc;
        if (sink.written() > 0) {
            set_error(KALTRANE_ERR_MODEL_FAILURE, "Converter output is not 256 samples per frame: convert in one piece with {\"segment_s\":0}");
            return -1;
        }
        // A converter that cannot be cut converts the whole input.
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
    if (sink.prepare() != 0) return -1;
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
// samples collected and written in one piece. With late, the file is created only when the
// output is about to come (prepare): a conversion in one piece then reports a bad input before a
// bad output path, kaltrane_convert_file's order.
class file_sink : public output_sink {
public:
    ~file_sink() override { qx_wav_stream_abort(stream_); }

    int open(const char *path, int rate, bool late) {
        path_ = path;
        rate_ = rate;
        late_ = late;
        return late ? 0 : create();
    }
    int prepare() override { return created_ ? 0 : create(); }

private:
    int create() {
        created_ = true;
        struct stat st;
        const char *path = path_;
        const int rate = rate_;
        if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return 0;
        // An empty path: the whole-file writer's refusal, once there is something to write.
        if (late_ && !path[0]) return 0;
        char message[256];
        stream_ = qx_wav_stream_open(path, rate, message, sizeof message);
        if (!stream_) {
            set_error(KALTRANE_ERR_WRITE, "WAV write failed: %s", message);
            return -1;
        }
        return 0;
    }

public:
    int append(const float *samples, int count) override {
        if (!created_ && create() != 0) return -1;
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
        if (!created_ && create() != 0) return -1;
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
    bool created_ = false;
    bool late_ = false;
    int64_t written_ = 0;
    memory_sink memory_;
};

// The networks need one whole analysis frame; kaltrane_convert_file leaves the refusal to the
// pipeline's own words, the conversions with options say what is missing.
int check_long_enough(int count) {
    if (count >= N_FFT) return 0;
    set_error(KALTRANE_ERR_TOO_SHORT, "Input too short for conversion: %.1f ms (need at least 47 ms)",
              1000.0 * static_cast<double>(count) / MODEL_SAMPLE_RATE);
    return -1;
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
                    int *segments, bool late) {
    file_sink sink;
    if (sink.open(out_path, job.options.out_rate, late) != 0) return -1;
    if (convert_model_audio(audio, job, sink, segments) != 0) return -1;
    if (job.progress->report(1.0) != 0) return -1;
    *out_count = sink.written();
    return sink.finish();
}

int convert_file_path(const char *in_path, const char *out_path, const conversion_job &job, bool with_options,
                      file_result *result) {
    model_audio input;
    const qx_wav_mode mode = job.options.wav_any ? QX_AUDIO_ANY : QX_WAV_STRICT;
    if (load_conversion_input(in_path, &input, mode, with_options) != 0) return -1;
    if (with_options) {
        if (check_long_enough(input.count) != 0) return -1;
        if (job.progress->report(0.02) != 0) return -1;
    }
    result->bad_samples = input.bad_samples;
    return convert_to_file(input.view(), out_path, job, &result->out_count, &result->segments, !with_options);
}

int convert_in_memory(const float *in, int count, int sample_rate, const conversion_job &job, float **out,
                      file_result *result) {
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
    if (convert_model_audio(model_view::of(audio, n), job, sink, &result->segments) != 0) return -1;
    resampled.reset();
    mended.reset();
    result->out_count = sink.written();
    result->bad_samples = bad_samples;
    *out = sink.release();
    return 0;
}

}  // namespace kt
