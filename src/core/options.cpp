// The options JSON of kaltrane_init_ex, of the conversions and of the stream: one table of keys
// per function, each key with the rule its value must follow. Unknown keys and values outside
// their rule are refused with a message naming the key, so that a typo never passes for a
// default; only the stream's start reads its table leniently, as it always has (it never
// refuses its options), and says in its reply what it ignored instead.
#include <sched.h>
#include <strings.h>

#include <cmath>
#include <iterator>
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "options.h"
#include "sampling.h"
#include "state.h"
#include "stream_options.h"

namespace kt {

namespace {

// One accepted key of an options object of type T. apply checks the value and stores it in one go,
// returning false to refuse it; expect completes the sentence "must be ..." in parse_options.
template <class T>
struct option_rule {
    const char *key;
    const char *expect;  // what the value must be, for the message
    bool (*apply)(yyjson_val *value, T *out);
};

// Only JSON integers pass: 4.0 is a real to yyjson and is refused even where 4 is allowed. The
// bounds are inclusive, and out keeps its value on refusal.
bool get_int(yyjson_val *v, int lo, int hi, int *out) {
    if (!yyjson_is_int(v)) return false;
    const int64_t n = yyjson_get_int(v);
    if (n < lo || n > hi) return false;
    *out = static_cast<int>(n);
    return true;
}

// Takes integers as well as reals, so 30 and 30.0 are equal here. The range test is negated as a
// whole so that a NaN, for which both comparisons are false, is refused too.
bool get_real(yyjson_val *v, double lo, double hi, double *out) {
    if (!yyjson_is_num(v)) return false;
    const double x = yyjson_get_num(v);
    if (!(x >= lo && x <= hi)) return false;
    *out = x;
    return true;
}

// The whole string: "any\u0000junk" is not "any".
bool is_text(yyjson_val *v, const char *text) {
    return yyjson_is_str(v) && yyjson_get_len(v) == strlen(text) && strcmp(yyjson_get_str(v), text) == 0;
}

// The stream's words are taken in any case ("DSP"), as its first options always were.
bool is_word(yyjson_val *v, const char *word) {
    return yyjson_is_str(v) && yyjson_get_len(v) == strlen(word) && strcasecmp(yyjson_get_str(v), word) == 0;
}

bool get_bool(yyjson_val *v, bool *out) {
    if (!yyjson_is_bool(v)) return false;
    *out = yyjson_get_bool(v);
    return true;
}

// A switch written as one of two words: *out is whether it is on_text.
bool get_either(yyjson_val *v, const char *on_text, const char *off_text, bool *out) {
    if (is_text(v, on_text)) *out = true;
    else if (is_text(v, off_text)) *out = false;
    else return false;
    return true;
}

}  // namespace

// Either key asks for drawn noise; the other keeps its default (tau 0.3, seed 0).
bool parse_tau(yyjson_val *v, sampling_noise *out) {
    double tau = 0.0;
    if (!get_real(v, 0.0, KALTRANE_MAX_TAU, &tau)) return false;
    out->tau = static_cast<float>(tau);
    out->draw = true;
    return true;
}

bool parse_noise_seed(yyjson_val *v, sampling_noise *out) {
    // The signed branch admits a non-negative integer stored as signed. An integer too large for
    // 64 bits is read by yyjson as a real, so it is refused instead of wrapping.
    if (!yyjson_is_uint(v) && !(yyjson_is_sint(v) && yyjson_get_sint(v) >= 0)) return false;
    out->seed = yyjson_get_uint(v);
    out->draw = true;
    return true;
}

namespace {

template <class T, size_t N>
size_t find_rule(const option_rule<T> (&rules)[N], const char *name, size_t len) {
    for (size_t r = 0; r < N; ++r)
        if (strlen(rules[r].key) == len && memcmp(rules[r].key, name, len) == 0) return r;
    return N;
}

// At most this many keys of each kind are listed, so that a reply that lists them stays short.
constexpr size_t MAX_LISTED_KEYS = 16;

void list_key(std::vector<std::string> &keys, yyjson_val *key) {
    if (keys.size() < MAX_LISTED_KEYS) keys.emplace_back(yyjson_get_str(key), yyjson_get_len(key));
}

// Strict (lenient null): the first unknown key, duplicate or value outside its rule refuses the
// whole text with a message. Lenient: nothing is refused and nothing is said; a text that is not
// an object leaves every default, each rule takes the first member of its key and a value outside
// the rule leaves that default, and *lenient lists the members that had no effect. The lenient
// rules run in table order rather than text order, so that a rule may build on an earlier one's
// effect ("latency_ms" on "mode") wherever the two stand in the text.
template <class T, size_t N>
int parse_options(const char *json, const option_rule<T> (&rules)[N], T *out, rt_option_report *lenient = nullptr) {
    if (!json || !json[0]) return 0;
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        if (lenient) {
            lenient->parsed = false;
            return 0;
        }
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: not a JSON object");
        return -1;
    }
    bool seen[N] = {};
    if (lenient) {
        bool refused[N] = {};
        for (size_t r = 0; r < N; ++r) {
            yyjson_val *v = yyjson_obj_get(root, rules[r].key);
            if (v && !rules[r].apply(v, out)) refused[r] = true;
        }
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        for (yyjson_val *key = yyjson_obj_iter_next(&it); key; key = yyjson_obj_iter_next(&it)) {
            const size_t index = find_rule(rules, yyjson_get_str(key), yyjson_get_len(key));
            if (index == N) {
                list_key(lenient->unknown_keys, key);
                continue;
            }
            if (seen[index] || refused[index]) list_key(lenient->ignored_keys, key);
            seen[index] = true;
        }
        yyjson_doc_free(doc);
        return 0;
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    for (yyjson_val *key = yyjson_obj_iter_next(&it); key; key = yyjson_obj_iter_next(&it)) {
        const char *name = yyjson_get_str(key);
        yyjson_val *value = yyjson_obj_iter_get_val(key);
        // A key with a NUL inside would be read as its start alone.
        if (yyjson_get_len(key) != strlen(name)) {
            set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: key \"%s...\" holds a NUL character", name);
            yyjson_doc_free(doc);
            return -1;
        }
        const size_t index = find_rule(rules, name, yyjson_get_len(key));
        if (index == N) {
            set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: unknown key \"%s\"", name);
            yyjson_doc_free(doc);
            return -1;
        }
        // Which of two values would win is no rule a caller should have to know.
        if (seen[index]) {
            set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: duplicate key \"%s\"", name);
            yyjson_doc_free(doc);
            return -1;
        }
        seen[index] = true;
        const option_rule<T> *rule = &rules[index];
        if (!rule->apply(value, out)) {
            set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: \"%s\" must be %s", name, rule->expect);
            yyjson_doc_free(doc);
            return -1;
        }
    }
    yyjson_doc_free(doc);
    return 0;
}

const option_rule<init_options> INIT_RULES[] = {
    {"threads", "an integer 1-64 or \"auto\"",
     [](yyjson_val *v, init_options *o) {
         o->threads_auto = is_text(v, "auto");
         if (o->threads_auto) {
             o->threads = auto_thread_count();
             return true;
         }
         return get_int(v, 1, MAX_THREADS, &o->threads);
     }},
    {"spinning", "true or false",
     [](yyjson_val *v, init_options *o) {
         o->spinning_given = true;
         return get_bool(v, &o->spinning);
     }},
    {"precision", "\"int8\" or \"fp32\"",
     [](yyjson_val *v, init_options *o) { return get_either(v, "int8", "fp32", &o->int8); }},
    {"thread_pool", "\"shared\" or \"per_model\"",
     [](yyjson_val *v, init_options *o) { return get_either(v, "shared", "per_model", &o->shared_pool); }},
    {"memory", "\"lean\" or \"default\"",
     [](yyjson_val *v, init_options *o) { return get_either(v, "lean", "default", &o->lean); }},
    {"voices_dir", "a folder path of 1 to 1000 bytes",
     [](yyjson_val *v, init_options *o) {
         // 1000: room for "/<63-byte name>.bin" in a 1024-byte path.
         if (!yyjson_is_str(v) || yyjson_get_len(v) == 0 || yyjson_get_len(v) > 1000) return false;
         snprintf(o->voices_dir, sizeof o->voices_dir, "%s", yyjson_get_str(v));
         return true;
     }},
};

// No rule accepts 0 for "parallel": the automatic choice is had by leaving the key out.
const option_rule<convert_options> CONVERT_RULES[] = {
    {"wav", "\"any\" or \"strict\"",
     [](yyjson_val *v, convert_options *o) { return get_either(v, "any", "strict", &o->wav_any); }},
    {"strict_voice", "true or false",
     [](yyjson_val *v, convert_options *o) { return get_bool(v, &o->strict_voice); }},
    {"segment_s", "0 (the whole input in one piece) or a number of seconds from 5 to 3600",
     [](yyjson_val *v, convert_options *o) {
         // get_real stores its result before the lower limit is tested, so it goes to a local: 3
         // passes the 0 to 3600 range, then fails as non-zero and below 5, with segment_s
         // unchanged.
         double s = 0.0;
         if (!get_real(v, 0.0, MAX_SEGMENT_S, &s) || (s != 0.0 && s < MIN_SEGMENT_S)) return false;
         o->segment_s = s;
         return true;
     }},
    {"out_rate", "an integer rate in Hz from 8000 to 192000",
     [](yyjson_val *v, convert_options *o) { return get_int(v, MIN_OUT_RATE, MAX_OUT_RATE, &o->out_rate); }},
    {"pitch_semitones", "a number from -12 to 12",
     [](yyjson_val *v, convert_options *o) {
         return get_real(v, -MAX_PITCH_SEMITONES, MAX_PITCH_SEMITONES, &o->pitch_semitones);
     }},
    {"parallel", "an integer 1-64",
     [](yyjson_val *v, convert_options *o) { return get_int(v, 1, MAX_THREADS, &o->parallel); }},
    {"tau", "a number from 0 to 1", [](yyjson_val *v, convert_options *o) { return parse_tau(v, &o->sampling); }},
    {"noise_seed", "a whole number from 0 to 18446744073709551615",
     [](yyjson_val *v, convert_options *o) { return parse_noise_seed(v, &o->sampling); }},
};

const option_rule<voice_options> VOICE_RULES[] = {
    {"wav", "\"any\" or \"strict\"",
     [](yyjson_val *v, voice_options *o) { return get_either(v, "any", "strict", &o->wav_any); }},
};

// The stream's options: read leniently (parse_rt_options), so that kaltrane_rt_start never
// refuses them. Rules run in this order: "latency_ms" sets the chunk after "mode" has, and
// "flush" overrides what "seamless" implies, wherever they stand in the text.
const option_rule<rt_options> STREAM_RULES[] = {
    {"mode", "\"neural\" or \"dsp\"",
     [](yyjson_val *v, rt_options *o) {
         if (is_word(v, "dsp")) {
             o->mode_dsp = 1;
             o->chunk_samples = DSP_CHUNK_SAMPLES;
             return true;
         }
         return is_word(v, "neural");
     }},
    // Only integers written as such: 100.0 and 1e2 are reals to the parser and do not count.
    {"latency_ms", "an integer 20-1000",
     [](yyjson_val *v, rt_options *o) {
         int ms = 0;
         if (!get_int(v, KALTRANE_MIN_CHUNK_MS, KALTRANE_MAX_CHUNK_MS, &ms)) return false;
         o->chunk_samples = STREAM_SAMPLES_PER_MS * ms;
         return true;
     }},
    // "seamless": true turns the set on with its defaults, which the keys after it tune.
    {"seamless", "true or false",
     [](yyjson_val *v, rt_options *o) {
         if (!get_bool(v, &o->seamless)) return false;
         o->flush = o->seamless;
         return true;
     }},
    {"flush", "true or false", [](yyjson_val *v, rt_options *o) { return get_bool(v, &o->flush); }},
    {"context_ms", "a number from 0 to 1000",
     [](yyjson_val *v, rt_options *o) { return get_real(v, 0.0, 1000.0, &o->context_ms); }},
    {"crossfade_ms", "a number from 0 to 50",
     [](yyjson_val *v, rt_options *o) { return get_real(v, 0.0, 50.0, &o->crossfade_ms); }},
    {"sola_ms", "a number from 0 to 20",
     [](yyjson_val *v, rt_options *o) { return get_real(v, 0.0, 20.0, &o->sola_ms); }},
    {"pitch_semitones", "a number from -12 to 12",
     [](yyjson_val *v, rt_options *o) {
         if (!get_real(v, -MAX_PITCH_SEMITONES, MAX_PITCH_SEMITONES, &o->pitch_semitones)) return false;
         o->has_pitch = true;
         return true;
     }},
    // Drawn noise for the converter ("tau" 0-1, "noise_seed"); either key turns it on.
    {"tau", "a number from 0 to 1", [](yyjson_val *v, rt_options *o) { return parse_tau(v, &o->sampling); }},
    {"noise_seed", "a whole number from 0 to 18446744073709551615",
     [](yyjson_val *v, rt_options *o) { return parse_noise_seed(v, &o->sampling); }},
    {"stats", "\"default\" or \"extended\"",
     [](yyjson_val *v, rt_options *o) {
         o->stats_extended = is_word(v, "extended");
         return o->stats_extended || is_word(v, "default");
     }},
    {"read_wait_ms", "an integer 0-20",
     [](yyjson_val *v, rt_options *o) { return get_int(v, 0, DEFAULT_READ_WAIT_MS, &o->read_wait_ms); }},
    // The stages around the converter, which kaltrane_rt_set changes with the same rules.
    {"input_gain_db", "a number from -40 to 40",
     [](yyjson_val *v, rt_options *o) { return get_real(v, -MAX_GAIN_DB, MAX_GAIN_DB, &o->live.input_gain_db); }},
    {"output_gain_db", "a number from -40 to 40",
     [](yyjson_val *v, rt_options *o) { return get_real(v, -MAX_GAIN_DB, MAX_GAIN_DB, &o->live.output_gain_db); }},
    {"denoise", "true or false", [](yyjson_val *v, rt_options *o) { return get_bool(v, &o->live.denoise); }},
    // A threshold turns the gate on; false turns it off.
    {"gate_db", "false or a number from -100 to 0",
     [](yyjson_val *v, rt_options *o) {
         if (yyjson_is_false(v)) {
             o->live.gate = false;
             return true;
         }
         if (!get_real(v, MIN_GATE_DB, MAX_GATE_DB, &o->live.gate_db)) return false;
         o->live.gate = true;
         return true;
     }},
    {"bypass", "true or false", [](yyjson_val *v, rt_options *o) { return get_bool(v, &o->live.bypass); }},
};

}  // namespace

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread. If the mask cannot be read, one core is assumed.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

// With 2 usable cores this gives 2, with 16 it gives 4.
int auto_thread_count() {
    const int cores = usable_cores();
    return cores < DEFAULT_THREADS ? cores : DEFAULT_THREADS;
}

int parse_init_options(const char *json, init_options *out) {
    if (parse_options(json, INIT_RULES, out) != 0) return -1;
    // "auto" takes every core up to 4, so on a machine of 4 cores or fewer the runtime's threads
    // share all of them with the stream's worker and the host's audio thread; spinning threads
    // then hold the cores those need. Full-size network on 2 cores (taskset -c 0,1): a 200 ms
    // chunk's runs took 171 ms with spinning and 101 ms without; 4 spinning threads were 2.7
    // times slower than 4 sleeping ones. With a core to spare beyond them, spinning stays on
    // (the runtime's default), unless "spinning" says otherwise.
    if (out->threads_auto && !out->spinning_given && out->threads >= usable_cores()) out->spinning = false;
    return 0;
}

int parse_convert_options(const char *json, convert_options *out) { return parse_options(json, CONVERT_RULES, out); }

int parse_voice_options(const char *json, voice_options *out) { return parse_options(json, VOICE_RULES, out); }

void parse_rt_options(const char *text, rt_options *options, rt_option_report *report) {
    // Options of an earlier stream never carry over: absent keys are the defaults.
    *options = rt_options{};
    rt_option_report unused;
    rt_option_report &r = report ? *report : unused;
    r = rt_option_report{};
    parse_options(text, STREAM_RULES, options, &r);
}

int apply_rt_option(const char *key, size_t len, yyjson_val *value, rt_options *options) {
    const size_t index = find_rule(STREAM_RULES, key, len);
    if (index == std::size(STREAM_RULES)) return -1;
    return STREAM_RULES[index].apply(value, options) ? 1 : 0;
}

}  // namespace kt
