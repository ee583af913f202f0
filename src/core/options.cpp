// The options JSON of kaltrane_init_ex and of the conversions: one table of keys per function,
// each key with the rule its value must follow. Unknown keys and values outside their rule are
// refused with a message naming the key, so that a typo never passes for a default.
#include <sched.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "options.h"
#include "sampling.h"
#include "state.h"

namespace kt {

namespace {

template <class T>
struct option_rule {
    const char *key;
    const char *expect;  // what the value must be, for the message
    bool (*apply)(yyjson_val *value, T *out);
};

bool get_int(yyjson_val *v, int lo, int hi, int *out) {
    if (!yyjson_is_int(v)) return false;
    const int64_t n = yyjson_get_int(v);
    if (n < lo || n > hi) return false;
    *out = static_cast<int>(n);
    return true;
}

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
    if (!yyjson_is_uint(v) && !(yyjson_is_sint(v) && yyjson_get_sint(v) >= 0)) return false;
    out->seed = yyjson_get_uint(v);
    out->draw = true;
    return true;
}

namespace {

template <class T, size_t N>
int parse_options(const char *json, const option_rule<T> (&rules)[N], T *out) {
    if (!json || !json[0]) return 0;
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        set_error(KALTRANE_ERR_BAD_ARGUMENT, "Invalid options: not a JSON object");
        return -1;
    }
    bool seen[N] = {};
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
        size_t index = N;
        for (size_t r = 0; r < N; ++r)
            if (strcmp(rules[r].key, name) == 0) index = r;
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

const option_rule<convert_options> CONVERT_RULES[] = {
    {"wav", "\"any\" or \"strict\"",
     [](yyjson_val *v, convert_options *o) { return get_either(v, "any", "strict", &o->wav_any); }},
    {"strict_voice", "true or false",
     [](yyjson_val *v, convert_options *o) { return get_bool(v, &o->strict_voice); }},
    {"segment_s", "0 (the whole input in one piece) or a number of seconds from 5 to 3600",
     [](yyjson_val *v, convert_options *o) {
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

}  // namespace

int usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? n : 1;
}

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

}  // namespace kt
