// Internal state and helpers shared by the files of kt_core. The library is one process-wide
// instance: one models folder, one runtime with two sessions, one voice table, one custom voice
// and at most one live stream. Nothing in here is exported from libkaltrane.so.
#pragma once

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include <onnxruntime_c_api.h>

#include "kaltrane.h"
#include "sampling.h"
#include "wav.h"

inline constexpr int EMBEDDING_DIM = 256;
inline constexpr int NOISE_CHANNELS = 192;
inline constexpr int MODEL_SAMPLE_RATE = 22050;
inline constexpr int STREAM_SAMPLE_RATE = 16000;
inline constexpr int RING_CAPACITY = 160000;  // samples per ring: 10 s at 16 kHz
inline constexpr int MAX_VOICES = 16;
// The public header publishes the stream's sizes; they are these.
static_assert(STREAM_SAMPLE_RATE == KALTRANE_STREAM_RATE && RING_CAPACITY == KALTRANE_RING_SAMPLES);
// The shortest neural chunk at 16 kHz that resamples to the networks' 1024 samples at 22 050 Hz.
static_assert(KALTRANE_MIN_NEURAL_CHUNK * MODEL_SAMPLE_RATE / STREAM_SAMPLE_RATE >= 1024 &&
              (KALTRANE_MIN_NEURAL_CHUNK - 1) * MODEL_SAMPLE_RATE / STREAM_SAMPLE_RATE < 1024);
inline constexpr int ORT_API_LEVEL = 27;      // the runtime table this library is written against

// --- state (state.cpp, init.cpp, voices.cpp) ---------------------------------------------------
struct voice_entry_t {
    char name[64];
    float embedding[EMBEDDING_DIM];
};

// Atomic: calls on other threads test it while init and cleanup change it (see call_in_flight).
extern std::atomic<int> g_initialized;
extern char g_models_dir[1024];
extern const OrtApi *g_ort;
extern OrtEnv *g_env;
extern OrtMemoryInfo *g_mem;
extern OrtSession *g_sess_converter;
extern OrtSession *g_sess_speaker;
extern voice_entry_t g_voices[MAX_VOICES];
extern int g_voice_count;
extern float g_custom_emb[EMBEDDING_DIM];
extern std::atomic<int> g_custom_loaded;
extern char g_last_error[2048];
// The reply text: one buffer per calling thread, so that callers on different threads never get
// each other's replies. What a function hands out stays valid until that thread's next reply.
extern thread_local char g_json_buf[4096];

// --- calls in flight (state.cpp) ---------------------------------------------------------------
// File conversion and cloning run the sessions on the caller's thread without a lock of the
// library's. kaltrane_init and kaltrane_cleanup release those sessions, so they first wait until
// no such call is in progress: a cleanup during a conversion (which callers must not do) costs a
// wait, not a crash.
//
// Every exported function that uses the sessions, the voice table or the custom voice outside
// the stream takes one guard for its whole call, as its first statement, and lets the guard's
// admitted() stand for the initialisation gate:
//
//     call_in_flight in_flight;
//     if (!in_flight.admitted()) { set_error("kaltrane is not initialized"); return -1; }
//
// A cleanup first marks the library as closing, then waits for the count: a call either is
// counted before that and runs to its end on an initialised library (g_initialized stays 1
// until the sessions are released), or sees the mark and refuses.
class call_in_flight {
public:
    call_in_flight();
    ~call_in_flight();
    call_in_flight(const call_in_flight &) = delete;
    call_in_flight &operator=(const call_in_flight &) = delete;
    // The library is initialised and no cleanup has begun; tested after the call is counted.
    bool admitted() const;
};
// Marks the library as closing (new calls are not admitted) and returns once no call_in_flight
// guard is held on any thread. end_closing() lifts the mark.
void wait_for_calls_in_flight();
void end_closing();

// The stream lock and its two signals live for the whole process (statically initialised and
// never destroyed): kaltrane_rt_read takes the lock before the first kaltrane_init and after
// kaltrane_cleanup, so it must never meet a destroyed mutex.
extern pthread_mutex_t g_rt_mutex;
extern pthread_cond_t g_rt_cond_in;
extern pthread_cond_t g_rt_cond_out;
extern std::atomic<int> g_rt_running;
// Values of g_rt_running. RT_STARTING is a start's claim while it prepares the stream: no worker
// exists yet, so writes refuse and stops find no stream, as when idle.
inline constexpr int RT_IDLE = 0;
inline constexpr int RT_RUNNING = 1;
inline constexpr int RT_STARTING = 2;

// --- errors and the runtime table (state.cpp) --------------------------------------------------
// Replaces the last-error text (at most 2047 characters). Writers are serialised, so a message
// from the streaming worker never interleaves with a caller's.
void set_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// snprintf into a fixed buffer, cut without notice when the text is longer (paths, names).
void format_bounded(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
const OrtApi *ort_api();
// Reports a failed runtime call as "label: message" and releases the status; null is success.
void ort_fail(const char *label, OrtStatus *status);
// Releases a status whose failure the library tolerates, without a message.
void ort_ignore(OrtStatus *status);

// --- initialisation (init.cpp) -----------------------------------------------------------------
OrtSession *create_session(const char *path, OrtSessionOptions *options);

// --- options of the newer functions (options.cpp) ---------------------------------------------
inline constexpr int DEFAULT_THREADS = 4;  // the runtime's intra-op threads of kaltrane_init
inline constexpr int MAX_THREADS = 64;
inline constexpr double DEFAULT_SEGMENT_S = 30.0;
inline constexpr double MIN_SEGMENT_S = 5.0;
inline constexpr double MAX_SEGMENT_S = 3600.0;
inline constexpr int MIN_OUT_RATE = 8000;
inline constexpr int MAX_OUT_RATE = 192000;
inline constexpr double MAX_PITCH_SEMITONES = 12.0;

struct init_options {
    int threads = DEFAULT_THREADS;
    bool spinning = true;  // the runtime's default: idle intra-op threads spin before they sleep
    bool lean = false;     // "memory": "lean"
};

// Options of kaltrane_convert_file_ex and kaltrane_convert_samples; the defaults are what
// kaltrane_convert_file does.
struct convert_options {
    bool wav_any = false;       // "wav": "any": the tolerant reader
    bool strict_voice = false;  // unknown names (and "custom" before a clone) are refused
    double segment_s = DEFAULT_SEGMENT_S;  // 0: the whole input in one piece
    int out_rate = MODEL_SAMPLE_RATE;
    double pitch_semitones = 0.0;
    int parallel = 0;           // segments converted at once; 0: cores / threads, at least 1
    sampling_noise sampling;    // "tau", "noise_seed": drawn noise instead of zeros
};

// Parse an options JSON (null or "" gives the defaults) into out; -1 with the message set.
int parse_init_options(const char *json, init_options *out);
int parse_convert_options(const char *json, convert_options *out);
// The sampling keys "tau" (0 to 1) and "noise_seed" (a whole number of 64 bits) of a parsed
// options object, shared by the conversions and the stream; false for a value out of rule.
struct yyjson_val;
bool parse_tau(yyjson_val *v, sampling_noise *out);
bool parse_noise_seed(yyjson_val *v, sampling_noise *out);
// Cores this process may run on (its affinity mask), at least 1.
int usable_cores();
// "threads": "auto": min(DEFAULT_THREADS, usable_cores()).
int auto_thread_count();
// The intra-op threads of the sessions of the current initialisation.
extern int g_intra_threads;
// Run options of every model run: null (the runtime's defaults) unless "memory": "lean".
extern OrtRunOptions *g_run_options;

// --- voices (voices.cpp) -----------------------------------------------------------------------
void register_voices();
// The embedding a name selects, in place. Only for callers that cannot meet a concurrent clone
// (registration, tests); conversions and stream starts take a snapshot instead.
const float *get_voice_embedding(const char *name);
// Copies the embedding that name selects (as get_voice_embedding decides) into dst, whole: a
// clone publishing a new custom voice at the same time is seen entirely or not at all. A
// conversion takes its target this way once, at its start, and then works on its copy.
void snapshot_voice_embedding(const char *name, float dst[EMBEDDING_DIM]);
// Makes emb the custom voice and marks it loaded, as one step for snapshot_voice_embedding.
void publish_custom_embedding(const float emb[EMBEDDING_DIM]);

// --- conversion (pipeline.cpp) -----------------------------------------------------------------
// Converts mono audio at 22 050 Hz (at least 1024 samples) into the voice of target_emb (256
// values, read in place for the whole call). On success *out_audio is a new malloc'ed array of
// *out_num_samples samples at 22 050 Hz that the caller frees; on failure -1 with the last error
// set and the out-parameters untouched. Thread-safe once initialised. The converter gets zero
// noise and tau 0.3 unless sampling asks for draws; those of the input's first frame are the
// draws of frame first_frame of the whole conversion (see sampling.h).
int run_openvoice_inference(const float *audio, int num_samples, const float *target_emb, float **out_audio,
                            int *out_num_samples, const sampling_noise &sampling = sampling_noise{},
                            int64_t first_frame = 0);

// The same conversion with a say in the source embedding: once the speaker encoder has measured
// the input's embedding (256 values), hook(src_emb, ctx) may replace it in place before the
// converter runs. A null hook is run_openvoice_inference.
using source_embedding_hook = void (*)(float *src_emb, void *ctx);
int run_openvoice_inference_with(const float *audio, int num_samples, const float *target_emb,
                                 source_embedding_hook hook, void *ctx, float **out_audio, int *out_num_samples,
                                 const sampling_noise &sampling = sampling_noise{}, int64_t first_frame = 0);

// Helpers of the pipeline that cloning shares.
// A tensor over library memory of the given element type; the runtime never owns the buffer.
OrtStatus *make_tensor(void *data, size_t bytes, const int64_t *shape, size_t rank, ONNXTensorElementDataType type,
                       OrtValue **out);
// Copies the first EMBEDDING_DIM values of a speaker-encoder output into dst. Refuses (with a
// message, dst untouched) an output without data, of another type or with fewer values.
int read_speaker_embedding(OrtValue *speaker_output, float *dst);

// --- audio for the models (model_audio.cpp) ----------------------------------------------------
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
model_audio_result load_model_audio(const char *path, model_audio *audio, qx_wav_mode mode, char *err, size_t err_size,
                                    int max_samples = INT_MAX);
// load_model_audio with the file conversions' messages ("WAV read failed: %s" with the reader's
// message, "Resampling to 22050 Hz failed"); -1 with the last error set.
int load_conversion_input(const char *path, model_audio *audio, qx_wav_mode mode);

// --- voice effects (effects.cpp) ---------------------------------------------------------------
// Turns count int16 samples of a DSP-mode chunk into count samples of the voice's effect.
void rt_apply_effect(const char *voice_name, const int16_t *in, int16_t *out, int count);

// --- streaming (stream.cpp) --------------------------------------------------------------------
// Called by kaltrane_cleanup: stops a running stream (its statistics go to g_json_buf).
void rt_stop_for_cleanup();

// ----- stream state (stream.cpp), also read by the stream tests and the benchmark -----
// g_rt_mutex guards the rings (storage, heads, tails, counts) and the statistics. Voice name,
// mode, chunk size and embedding are written by kaltrane_rt_start before the worker exists and
// only read while it runs. Both ring stores (RING_CAPACITY samples each) are allocated at the
// first start and kept for the life of the process.
void *rt_worker_thread(void *arg);
extern pthread_t g_rt_thread;
extern int16_t *g_rt_in_buf;
extern int g_rt_in_head, g_rt_in_tail, g_rt_in_count;
extern int16_t *g_rt_out_buf;
extern int g_rt_out_head, g_rt_out_tail, g_rt_out_count;
extern int g_rt_chunk_samples;  // 16 kHz samples per chunk
extern int g_rt_mode_dsp;
extern char g_rt_voice_name[64];
extern float g_rt_target_emb[EMBEDDING_DIM];
extern int64_t g_rt_total_in_frames;
extern int64_t g_rt_total_out_frames;
extern int64_t g_rt_dropped_frames;
extern double g_rt_total_latency_ms;  // sum of the chunks' conversion times
extern int g_rt_latency_samples;      // chunks converted
extern double g_rt_start_time;        // ms on the monotonic clock
// Where the stream's buffers come from (ring stores, worker scratch, per-chunk arrays): malloc.
// The tests put a failing allocator in its place before a start.
extern void *(*g_rt_alloc)(size_t bytes);
// ----- end of stream state -----

// --- replies (reply.cpp) -----------------------------------------------------------------------
struct yyjson_mut_doc;
struct yyjson_mut_val;

// One JSON reply under construction. Members are added in the order the reply defines; a member
// that cannot be allocated is left out. Texts from the caller that are not valid UTF-8 are added
// with each invalid byte replaced by U+FFFD, so the reply always serialises.
class reply_builder {
public:
    reply_builder();
    ~reply_builder();
    reply_builder(const reply_builder &) = delete;
    reply_builder &operator=(const reply_builder &) = delete;

    void add_str(const char *key, const char *value);
    void add_bool(const char *key, bool value);
    void add_real(const char *key, double value);
    void add_int(const char *key, int64_t value);
    void add_str_array(const char *key, const char *const *values, int count);
    // Serialises compactly into this thread's g_json_buf, stores its address through out_json
    // when that is not null, and returns 0. A reply that would not fit 4095 bytes has its
    // longest texts shortened (start, "...", end) until it fits, so it always parses.
    int hand_out(const char **out_json);

private:
    void shorten_texts(size_t max_bytes);

    yyjson_mut_doc *doc_;
    yyjson_mut_val *root_;
    // The text values added so far (object members and array elements), with the caller's
    // texts, for shortening; texts beyond the table's size are never shortened.
    struct text_value_ref {
        yyjson_mut_val *val;
        const char *text;
        size_t len;
    };
    text_value_ref texts_[32];
    int text_count_ = 0;
    void note_text(yyjson_mut_val *val);
};

// --- RAII over heap buffers and runtime handles -------------------------------------------------
struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
template <class T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

struct ort_deleter {
    void operator()(OrtStatus *p) const { ort_api()->ReleaseStatus(p); }
    void operator()(OrtValue *p) const { ort_api()->ReleaseValue(p); }
    void operator()(OrtTensorTypeAndShapeInfo *p) const { ort_api()->ReleaseTensorTypeAndShapeInfo(p); }
    void operator()(OrtSessionOptions *p) const { ort_api()->ReleaseSessionOptions(p); }
};
template <class T>
using ort_ptr = std::unique_ptr<T, ort_deleter>;

// --- the pipeline in two halves (pipeline.cpp) -------------------------------------------------
// The two halves of the pipeline, for conversions that measure the source once and convert in
// pieces. measure_speaker runs the speaker encoder on a spectrogram of frames frames (bin-major,
// N_BINS x frames) and stores the first 256 values of its output in src_emb. run_converter runs
// the converter on a spectrogram, which it releases right after the run, with the two
// embeddings (read in place); its result is as for run_openvoice_inference. Both -1 with the
// last error set.
int measure_speaker(float *spectrogram, int frames, float *src_emb);
int run_converter(heap_ptr<float> &spectrogram, int frames, const float *src_emb, const float *target_emb,
                  float **out_audio, int *out_num_samples, const sampling_noise &sampling = sampling_noise{},
                  int64_t first_frame = 0);

// --- conversions (convert.cpp, convert_ex.cpp) ---------------------------------------------------
inline constexpr int MIN_INPUT_RATE = 1000;  // Hz, the lowest rate of input audio, in files or memory

double monotonic_ms();
// The "robot" voice's 180 Hz tremolo on count samples at 22 050 Hz that start at output sample
// `first` of the whole conversion (the phase is computed from the index, not accumulated).
void apply_robot_tremolo(float *samples, int count, int64_t first = 0);

// The caller's progress callback; report(f) is -1 with "Cancelled" set when it asks to stop.
struct progress_state {
    kaltrane_progress_fn fn;
    void *user;
    int report(double fraction);
};

// Where a conversion's samples at the output rate go, in order, as they are produced.
class output_sink {
public:
    virtual ~output_sink() = default;
    virtual int append(const float *samples, int count) = 0;  // -1 with the last error set
    virtual int64_t written() const = 0;
    // How many samples will come in all, told before the first; a sink may make room for them.
    virtual void expect(int64_t count) { (void)count; }
};

struct conversion_job {
    const float *target;  // the target embedding, a copy that no clone changes meanwhile
    bool robot;           // the tremolo of "robot"
    const convert_options &options;
    progress_state *progress;
};

// With strict, an unknown name or "custom" before a clone fails with "Unknown voice: ...";
// otherwise as get_voice_embedding. Copies the embedding into embedding (256 floats).
int resolve_voice(const char *voice, bool strict, float *embedding);
// Converts count samples of model audio into sink; *segments receives the number of pieces.
// Inputs of one segment or less (or with "segment_s" 0) take run_openvoice_inference whole.
int convert_model_audio(const float *audio, int count, const conversion_job &job, output_sink &sink, int *segments);

// convert_model_audio into out_path (written as produced, renamed into place when complete);
// reports progress 1.0 before the file is completed. *out_count: samples written.
int convert_to_file(const float *audio, int count, const char *out_path, const conversion_job &job, int64_t *out_count,
                    int *segments);

// --- long inputs in segments (segments.cpp) -------------------------------------------------------
// The speaker encoder measures the source on at most this many samples (its memory grows with
// its input): the whole input up to it, SOURCE_EXCERPTS excerpts spread over longer ones.
inline constexpr int SOURCE_MAX_SAMPLES = 60 * MODEL_SAMPLE_RATE;
inline constexpr int SOURCE_EXCERPTS = 6;
// Context on each side of a segment, in frames of HOP_LENGTH samples, beyond the converter's
// receptive field.
inline constexpr int CONTEXT_FRAMES = 104;
// Progress of a segmented conversion: the source measured, every segment converted.
inline constexpr double PROGRESS_SOURCE = 0.05;
inline constexpr double PROGRESS_CONVERTED = 0.98;
// convert_in_segments's result when the converter does not give HOP_LENGTH samples per frame.
inline constexpr int SEGMENTS_UNSUITABLE = -2;

// Receives the kept samples of each segment in order: count samples at 22 050 Hz that start at
// output sample `first`; may change them in place. -1 (with the last error set) stops.
using piece_fn = int (*)(float *samples, int count, int64_t first, void *user);
// Segments of segment_frames frames with context_frames on each side; the converter runs on up
// to job.options.parallel segments at once (0: default_parallel()). 0 on success with the
// number of segments in *segments; -1 with the last error set; SEGMENTS_UNSUITABLE (no message)
// when the first results show that the converter cannot be cut.
int convert_in_segments(const float *audio, int count, const conversion_job &job, int segment_frames,
                        int context_frames, piece_fn emit, void *emit_user, int *segments);
// "segment_s" in frames.
int segment_frames_for(double segment_s);
// Cores this process may run on / the runtime's threads, at least 1.
int default_parallel();

// --- sample queue (sample_queue.cpp) -----------------------------------------------------------
// A growable first-in first-out run of float samples, contiguous from its front, so that a
// window of it can go to a function that takes a plain array. Never throws: a failed growth
// returns -1 and changes nothing.
class sample_queue {
public:
    sample_queue() = default;
    ~sample_queue() { std::free(data_); }
    sample_queue(const sample_queue &) = delete;
    sample_queue &operator=(const sample_queue &) = delete;

    int reserve(int capacity);           // room for capacity samples without growing
    int push(const float *src, int n);   // null src appends n zeros
    // Room for n more samples at the back: write up to n there, then commit what was written.
    float *back_room(int n);
    void commit(int n) { size_ += n; }
    void drop(int n);                    // from the front; n is at most size()
    void clear() { head_ = size_ = 0; }
    const float *front() const { return data_ + head_; }
    int size() const { return size_; }

private:
    float *data_ = nullptr;
    int head_ = 0, size_ = 0, capacity_ = 0;
};

// --- continuous resampling (stream_resampler.cpp) ---------------------------------------------
// One direction of a resampling with state across calls (libsoxr, its "high quality" recipe,
// one thread): consecutive calls give the output of one long signal, with no edge at a call.
// The output is time-aligned with the input (output sample k lies at input time k / out_rate)
// but is released in blocks: it runs behind the input by a varying amount, at most
// max_lag(in_rate, out_rate) output samples, measured for the two rates of the stream.
class stream_resampler {
public:
    stream_resampler() = default;
    ~stream_resampler();
    stream_resampler(const stream_resampler &) = delete;
    stream_resampler &operator=(const stream_resampler &) = delete;

    int open(int in_rate, int out_rate);             // 0, or -1 when the library refuses
    int process(const float *in, int n, sample_queue *out);  // appends what is ready; 0 or -1
    static int max_lag(int in_rate, int out_rate);

private:
    struct soxr *soxr_ = nullptr;
    double ratio_ = 1.0;
};

// --- continuous pitch shifting (pitch_shift.cpp) ------------------------------------------------
// A two-tap delay-line pitch shifter: two read taps sweep through a short delay line at the
// speed that gives the wanted pitch ratio, each faded in and out with sin^2 windows half a
// sweep apart, so that the two gains always add up to 1. Works on an endless signal piece by
// piece with no join between pieces; a ratio of 1 is an exact copy.
inline constexpr double PITCH_WINDOW_MS = 40.0;  // delay sweep: shorter flutters, longer echoes
class pitch_shifter {
public:
    pitch_shifter() = default;
    ~pitch_shifter() { std::free(line_); }
    pitch_shifter(const pitch_shifter &) = delete;
    pitch_shifter &operator=(const pitch_shifter &) = delete;

    // ratio: output pitch / input pitch (2^(semitones / 12)); 0, or -1 when out of memory.
    int open(double ratio, int sample_rate);
    void process(const float *in, float *out, int n);  // in and out may be the same array
    // Mean delay the shifter adds to the content, in samples (0 for a ratio of 1).
    int delay() const;
    bool active() const { return line_ != nullptr; }

private:
    float *line_ = nullptr;
    int mask_ = 0;       // line length - 1 (a power of two)
    int write_ = 0;      // where the next input sample goes
    double window_ = 0;  // sweep length, samples
    double phase_ = 0;   // position in the sweep, [0, 1)
    double step_ = 0;    // phase change per sample: (1 - ratio) / window
};
// Pitch-shifts a whole buffer by semitones (-24..24) at any rate: *out is a new malloc'ed array
// of n samples, time-aligned with the input (the shifter's delay is taken out), which the
// caller frees. 0, or -1 (nothing allocated) for bad arguments or no memory.
int pitch_shift_buffer(const float *in, int n, int sample_rate, double semitones, float **out);

// --- stream options (stream_options.cpp) -------------------------------------------------------
// What kaltrane_rt_start read from its options JSON. Absent keys keep the defaults below, which
// are the stream of the plain chunked engine.
struct rt_options {
    int mode_dsp = 0;
    int chunk_samples = 3200;
    bool seamless = false;      // continuous output, exact sample accounting
    double context_ms = 100;    // seamless neural: earlier input in each window
    double crossfade_ms = 20;   // seamless neural: overlap of consecutive windows
    double sola_ms = 5;         // seamless neural: alignment search before the crossfade
    bool flush = false;         // stop converts what is left in the input ring
    bool has_pitch = false;     // "pitch_semitones" given
    double pitch_semitones = 0;
    bool stats_extended = false;
    sampling_noise sampling;    // "tau", "noise_seed": drawn noise for the converter
};
void parse_rt_options(const char *text, rt_options *options);
extern rt_options g_rt_options;  // written by kaltrane_rt_start before the worker exists

// --- seamless neural stream (seamless.cpp) ------------------------------------------------------
// Turns consecutive 16 kHz chunks into one continuous converted signal: a streaming resampler to
// 22 050 Hz, overlapping windows (context before, crossfade after) through the networks with
// the running-mean source embedding, SOLA-aligned sin^2 crossfades at the joins, a streaming
// resampler back. Exactly one output sample per input sample after a fixed delay.
struct seamless_source_mean {
    double sum[EMBEDDING_DIM] = {};
    int windows = 0;    // windows loud enough to count
    bool loud = false;  // the window being converted
};
// The running-mean rule on its own: a loud window's embedding joins the mean, and the mean (or,
// before any loud window, the window's own embedding) becomes the source embedding.
void seamless_source_hook(float *src_emb, void *ctx);
inline constexpr double SEAMLESS_QUIET_DBFS = -45.0;  // windows below this do not count
// SOLA: the offset in [-sola, sola] at which length samples from centre + offset correlate best
// (normalised) with tail; centre must be readable from -sola to length + sola. Keeps previous
// unless another offset is strictly better, so silence leaves the alignment alone.
int sola_offset(const float *tail, int length, const float *centre, int sola, int previous);
// The equal-gain sin^2 crossfade of length samples from a (fading out) to b into out.
void crossfade(const float *a, const float *b, int length, float *out);
// Whether a window's mean power (dB relative to full scale 1.0) reaches SEAMLESS_QUIET_DBFS.
bool seamless_window_counts(const float *window, int n);

class seamless_neural {
public:
    seamless_neural() = default;
    seamless_neural(const seamless_neural &) = delete;
    seamless_neural &operator=(const seamless_neural &) = delete;

    int open(const rt_options &options, const float *target_emb);  // 0, or -1 out of memory
    // n new samples (16 kHz, [-1, 1]) in; writes the output now due (n once the start-up delay
    // is over) to out and returns its count.
    int process(const float *in, int n, int16_t *out);
    // Pushes silence through until every sample written so far is out; returns that count.
    int finish(int16_t *out);
    int delay() const { return delay_; }  // start-up delay, 16 kHz samples
    int max_output() const;               // what one process or finish call can write
    int64_t padded() const { return padded_; }

private:
    int feed(const float *in16, int n);
    void convert_window();
    int emit(int64_t due, int16_t *out);

    const float *target_ = nullptr;
    sampling_noise sampling_;
    int chunk_ = 0, context_ = 0, crossfade_ = 0, sola_ = 0, keep_ = 0, delay_ = 0;
    stream_resampler up_, down_;
    sample_queue history_;   // 22 050 Hz input from absolute index history_base_
    sample_queue window_out_;  // scratch: the window's converted audio, padded or cut to its length
    sample_queue joined_;    // scratch: what a join hands to the down resampler
    sample_queue tail_;      // the last window's output past its part, for the next crossfade
    sample_queue ready_;     // 16 kHz output not yet due
    int64_t history_base_ = 0, received_ = 0, committed_ = 0;
    int offset_ = 0;         // SOLA offset of the last window
    bool have_tail_ = false;
    seamless_source_mean mean_;
    int64_t in_total_ = 0, out_total_ = 0, padded_ = 0, owed_ = 0;
};

// A converted sample in [-1, 1] as int16, as every neural stream path rounds it: clipped to
// +-32767, truncated toward zero, and 0 for a value that is not a number.
inline int16_t float_to_stream_sample(float v) {
    if (v > 1.0f) return 32767;
    if (v < -1.0f) return -32767;
    if (v != v) return 0;
    return static_cast<int16_t>(v * 32767.0f);
}

// --- the stream's processing state (stream_engine.cpp) --------------------------------------------
// What one stream carries from chunk to chunk besides the rings: the seamless neural chain, the
// pitch shifter and its scratch. Made by kaltrane_rt_start (so that running out of memory
// refuses the start), owned and used by the worker alone.
class rt_engine {
public:
    int open(const rt_options &options, const char *voice_name, const float *target_emb);
    int out_capacity() const;  // output samples one chunk (or the final flush) can make
    bool seamless_neural_mode() const { return seamless_; }
    // A DSP chunk: the voice's effect, continuous when the options ask for it. Writes n samples.
    void dsp_chunk(const int16_t *in, int n, int16_t *out);
    // The input of a plain neural chunk: the pitch-shifted chunk, or in itself.
    const int16_t *neural_input(const int16_t *in, int n);
    // A seamless neural chunk of n samples; returns the samples written.
    int seamless_chunk(const int16_t *in, int n, int16_t *out);
    // Seamless: releases everything still held (after the last chunk); returns the count.
    int seamless_finish(int16_t *out) { return neural_.finish(out); }
    int delay() const { return seamless_ ? neural_.delay() : 0; }
    int64_t padded() const { return seamless_ ? neural_.padded() : 0; }

private:
    void shift(const int16_t *in, int n, int16_t *out);

    bool seamless_ = false;
    int chunk_ = 0;
    const char *voice_ = nullptr;
    bool robot_ = false;
    pitch_shifter shifter_;
    seamless_neural neural_;
    heap_ptr<float> work_;       // chunk_ floats
    heap_ptr<int16_t> shifted_;  // chunk_ samples
};

// --- stream statistics (stream_stats.cpp) --------------------------------------------------------
// Counters beyond the default reply, guarded by g_rt_mutex like the others. The per-chunk
// times are kept only when the extended statistics were asked for.
extern int64_t g_rt_late_chunks;          // conversions that took longer than their chunk lasts
extern int64_t g_rt_lost_output_frames;   // output the output ring had no room for
extern int64_t g_rt_short_reads;          // reads that returned less than asked while running
void rt_stats_reset(bool keep_times);     // at start, under the lock
void rt_stats_chunk(double ms, double chunk_ms, int64_t lost);  // per chunk, under the lock
// What the extended reply reports beside the per-chunk times, taken under the lock.
struct rt_stats_counts {
    int64_t late_chunks, lost_output_frames, short_reads;
    int delay;       // seamless start-up delay, samples
    int64_t padded;  // seamless output that went out as silence
};
// The extended members of the statistics reply. After the worker is joined (the per-chunk times
// are its alone), outside the lock: sorting a long stream's times takes a while.
void rt_stats_add_extended(reply_builder &reply, double chunk_ms, const rt_stats_counts &counts);
