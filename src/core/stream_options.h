// The options JSON of kaltrane_rt_start (stream_options.cpp).
#pragma once

#include <string>
#include <vector>

#include "sampling.h"
#include "sizes.h"

struct yyjson_val;

namespace kt {

// The neural stream's chunk unless "latency_ms" says otherwise: 200 ms.
inline constexpr int NEURAL_CHUNK_SAMPLES = 200 * STREAM_SAMPLES_PER_MS;
inline constexpr int DSP_CHUNK_SAMPLES = 20 * STREAM_SAMPLES_PER_MS;  // 20 ms
// How long a read waits, at most, when fewer samples are ready than it asks for.
inline constexpr int DEFAULT_READ_WAIT_MS = 20;

// What kaltrane_rt_set can change while the stream runs, beside the voice and the pitch: the
// stages around the converter. Their defaults leave the stream's samples untouched.
inline constexpr double MAX_GAIN_DB = KALTRANE_MAX_GAIN_DB;
inline constexpr double MIN_GATE_DB = KALTRANE_MIN_GATE_DB;
inline constexpr double MAX_GATE_DB = KALTRANE_MAX_GATE_DB;
struct rt_live {
    double input_gain_db = 0;   // before everything else
    double output_gain_db = 0;  // after everything else
    bool denoise = false;       // noise suppression of the input
    bool gate = false;          // the gate, with its threshold:
    double gate_db = -50;       //   input below this (dBFS) is silenced
    bool bypass = false;        // the converter is left out: its input passes, delayed as its output
    bool any() const { return input_gain_db != 0 || output_gain_db != 0 || denoise || gate || bypass; }
};

// What kaltrane_rt_start read from its options JSON. Absent keys keep the defaults below, which
// are the stream of the plain chunked engine.
struct rt_options {
    int mode_dsp = 0;
    int chunk_samples = NEURAL_CHUNK_SAMPLES;
    bool seamless = false;      // continuous output, exact sample accounting
    double context_ms = 100;    // seamless neural: earlier input in each window
    double crossfade_ms = 20;   // seamless neural: overlap of consecutive windows
    double sola_ms = 5;         // seamless neural: alignment search before the crossfade
    bool flush = false;         // stop converts what is left in the input ring
    bool has_pitch = false;     // "pitch_semitones" given
    double pitch_semitones = 0;
    bool stats_extended = false;
    sampling_noise sampling;    // "tau", "noise_seed": drawn noise for the converter
    int read_wait_ms = DEFAULT_READ_WAIT_MS;
    rt_live live;               // "input_gain_db", "output_gain_db", "denoise", "gate_db", "bypass"
};

// How the text was read: whether it was a JSON object at all, and the members that had no
// effect, by name: keys the stream does not know, and known keys whose value was unusable or
// that came again after the one that counts (the first).
struct rt_option_report {
    bool parsed = true;  // false: text that is not a JSON object, ignored whole
    std::vector<std::string> unknown_keys, ignored_keys;
};

// Never refuses: anything that is not an object, and any unusable value, leaves that option at
// its default without a message. report, when not null, says what was ignored. The rules are a
// table of options.cpp, read by the conversions' parser in its lenient way.
void parse_rt_options(const char *text, rt_options *options, rt_option_report *report = nullptr);
// One member through the start's rule for key (len bytes): 1 applied, 0 a value outside the
// rule (nothing changed), -1 no such key.
int apply_rt_option(const char *key, size_t len, yyjson_val *value, rt_options *options);

// One kaltrane_rt_set: strict, unlike the start's options. Applies the changes of text to
// *options and *voice (the stream's settings as last asked for) and says in *changed_processor
// whether the voice or the pitch changed, which needs a new chunk processor. voice_known says
// whether a name may be taken. 0, or the failure's kaltrane_error code with the reason in error
// (nothing written then).
int parse_rt_changes(const char *text, rt_options *options, char *voice, size_t voice_size,
                     bool (*voice_known)(const char *name), bool *changed_processor, char *error,
                     size_t error_size);

}  // namespace kt
