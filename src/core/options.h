// The options JSON of the functions that take one (options.cpp): kaltrane_init_ex and the
// conversions' options, their limits and defaults, and the cores the process may use.
#pragma once

#include "sampling.h"
#include "sizes.h"

struct yyjson_val;

namespace kt {

inline constexpr int DEFAULT_THREADS = 4;  // the runtime's intra-op threads of kaltrane_init (why: init.cpp)
inline constexpr int MAX_THREADS = KALTRANE_MAX_THREADS;
inline constexpr double DEFAULT_SEGMENT_S = 30.0;
inline constexpr double MIN_SEGMENT_S = 5.0;
inline constexpr double MAX_SEGMENT_S = 3600.0;
inline constexpr int MIN_OUT_RATE = KALTRANE_MIN_OUT_RATE;
inline constexpr int MAX_OUT_RATE = KALTRANE_MAX_OUT_RATE;
inline constexpr double MAX_PITCH_SEMITONES = KALTRANE_MAX_PITCH_SEMITONES;

struct init_options {
    int threads = DEFAULT_THREADS;
    bool spinning = true;  // the runtime's default: idle intra-op threads spin before they sleep
    bool lean = false;     // "memory": "lean"
    bool int8 = false;     // "precision": "int8": the converter's int8 model
    bool shared_pool = false;  // "thread_pool": "shared": one pool of runtime threads for both models
    bool threads_auto = false, spinning_given = false;  // for the "auto" rule of parse_init_options
    char voices_dir[1024] = "";  // "voices_dir": saved voices to register; empty: none
};

// Options of kaltrane_convert_file_ex and kaltrane_convert_samples; the defaults are what
// kaltrane_convert_file does.
struct convert_options {
    bool wav_any = false;       // "wav": "any": the tolerant reader, other audio formats too
    bool strict_voice = false;  // unknown names (and "custom" before a clone) are refused
    double segment_s = DEFAULT_SEGMENT_S;  // 0: the whole input in one piece
    int out_rate = MODEL_SAMPLE_RATE;
    double pitch_semitones = 0.0;
    int parallel = 0;           // segments converted at once; 0: cores / threads, at least 1
    sampling_noise sampling;    // "tau", "noise_seed": drawn noise instead of zeros
};

// Options of kaltrane_load_voice_ex; the defaults are what kaltrane_load_voice does.
struct voice_options {
    bool wav_any = false;  // "wav": "any": the reader of kaltrane_convert_file_ex's "wav": "any"
};

// Parse an options JSON (null or "" gives the defaults) into out; -1 with the message set.
int parse_init_options(const char *json, init_options *out);
int parse_convert_options(const char *json, convert_options *out);
int parse_voice_options(const char *json, voice_options *out);
// The sampling keys "tau" (0 to 1) and "noise_seed" (a whole number of 64 bits) of a parsed
// options object, shared by the conversions and the stream; false for a value out of rule.
bool parse_tau(yyjson_val *v, sampling_noise *out);
bool parse_noise_seed(yyjson_val *v, sampling_noise *out);
// Cores this process may run on (its affinity mask), at least 1.
int usable_cores();
// "threads": "auto": min(DEFAULT_THREADS, usable_cores()).
int auto_thread_count();

}  // namespace kt
