// The options JSON of kaltrane_rt_start: one rule per key, in the manner of the conversions'
// tables (options.cpp), but lenient: strict JSON, yet a text that is not an object, an unknown
// key or a value outside its rule leaves the defaults without a message, and of duplicate keys
// the first decides. The rules run in table order, so that "latency_ms" sets the chunk after
// "mode" has, and "flush" overrides what "seamless" implies, wherever they stand in the text.
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "options.h"
#include "sizes.h"
#include "stream_options.h"

namespace kt {

namespace {

// A number (integer or real) within [low, high] replaces *value; false for anything else.
bool number_in_range(yyjson_val *v, double low, double high, double *value) {
    if (!yyjson_is_num(v)) return false;
    const double x = yyjson_get_num(v);
    if (!(x >= low && x <= high)) return false;
    *value = x;
    return true;
}

bool flag(yyjson_val *v, bool *value) {
    if (!yyjson_is_bool(v)) return false;
    *value = yyjson_get_bool(v);
    return true;
}

// Only integers written as such: 100.0 and 1e2 are reals to the parser and do not count.
bool integer_in_range(yyjson_val *v, int64_t low, int64_t high, int *value) {
    int64_t x = 0;
    if (yyjson_is_uint(v)) {
        if (yyjson_get_uint(v) > static_cast<uint64_t>(high)) return false;
        x = static_cast<int64_t>(yyjson_get_uint(v));
    } else if (yyjson_is_sint(v)) {
        x = yyjson_get_sint(v);
    } else {
        return false;
    }
    if (x < low || x > high) return false;
    *value = static_cast<int>(x);
    return true;
}

// The length test keeps "dsp\u0000..." from passing as "dsp".
bool is_word(yyjson_val *v, const char *word) {
    return yyjson_is_str(v) && yyjson_get_len(v) == strlen(word) && strcasecmp(yyjson_get_str(v), word) == 0;
}

struct stream_rule {
    const char *key;
    bool (*apply)(yyjson_val *value, rt_options *out);  // false: the value had no effect
};

const stream_rule STREAM_RULES[] = {
    {"mode",
     [](yyjson_val *v, rt_options *o) {
         if (is_word(v, "dsp")) {
             o->mode_dsp = 1;
             o->chunk_samples = DSP_CHUNK_SAMPLES;
             return true;
         }
         return is_word(v, "neural");
     }},
    {"latency_ms",
     [](yyjson_val *v, rt_options *o) {
         int ms = 0;
         if (!integer_in_range(v, KALTRANE_MIN_CHUNK_MS, KALTRANE_MAX_CHUNK_MS, &ms)) return false;
         o->chunk_samples = STREAM_SAMPLES_PER_MS * ms;
         return true;
     }},
    // "seamless": true turns the set on with its defaults, which the keys after it tune.
    {"seamless",
     [](yyjson_val *v, rt_options *o) {
         if (!flag(v, &o->seamless)) return false;
         o->flush = o->seamless;
         return true;
     }},
    {"flush", [](yyjson_val *v, rt_options *o) { return flag(v, &o->flush); }},
    {"context_ms", [](yyjson_val *v, rt_options *o) { return number_in_range(v, 0.0, 1000.0, &o->context_ms); }},
    {"crossfade_ms", [](yyjson_val *v, rt_options *o) { return number_in_range(v, 0.0, 50.0, &o->crossfade_ms); }},
    {"sola_ms", [](yyjson_val *v, rt_options *o) { return number_in_range(v, 0.0, 20.0, &o->sola_ms); }},
    {"pitch_semitones",
     [](yyjson_val *v, rt_options *o) {
         if (!number_in_range(v, -MAX_PITCH_SEMITONES, MAX_PITCH_SEMITONES, &o->pitch_semitones)) return false;
         o->has_pitch = true;
         return true;
     }},
    // Drawn noise for the converter ("tau" 0-1, "noise_seed"); either key turns it on.
    {"tau", [](yyjson_val *v, rt_options *o) { return parse_tau(v, &o->sampling); }},
    {"noise_seed", [](yyjson_val *v, rt_options *o) { return parse_noise_seed(v, &o->sampling); }},
    {"stats",
     [](yyjson_val *v, rt_options *o) {
         o->stats_extended = is_word(v, "extended");
         return o->stats_extended || is_word(v, "default");
     }},
    {"read_wait_ms",
     [](yyjson_val *v, rt_options *o) { return integer_in_range(v, 0, DEFAULT_READ_WAIT_MS, &o->read_wait_ms); }},
    // The stages around the converter, which kaltrane_rt_set changes with the same rules.
    {"input_gain_db",
     [](yyjson_val *v, rt_options *o) { return number_in_range(v, -MAX_GAIN_DB, MAX_GAIN_DB, &o->live.input_gain_db); }},
    {"output_gain_db",
     [](yyjson_val *v, rt_options *o) { return number_in_range(v, -MAX_GAIN_DB, MAX_GAIN_DB, &o->live.output_gain_db); }},
    {"denoise", [](yyjson_val *v, rt_options *o) { return flag(v, &o->live.denoise); }},
    // A threshold turns the gate on; false turns it off.
    {"gate_db",
     [](yyjson_val *v, rt_options *o) {
         if (yyjson_is_false(v)) {
             o->live.gate = false;
             return true;
         }
         if (!number_in_range(v, MIN_GATE_DB, MAX_GATE_DB, &o->live.gate_db)) return false;
         o->live.gate = true;
         return true;
     }},
    {"bypass", [](yyjson_val *v, rt_options *o) { return flag(v, &o->live.bypass); }},
};

// The keys kaltrane_rt_set takes from the table above ("voice" is its own).
const char *const CHANGE_KEYS[] = {"pitch_semitones", "input_gain_db", "output_gain_db", "denoise", "gate_db", "bypass"};

const stream_rule *rule_for(const char *key, size_t len) {
    for (const stream_rule &r : STREAM_RULES)
        if (strlen(r.key) == len && memcmp(r.key, key, len) == 0) return &r;
    return nullptr;
}

// At most this many keys of each kind are listed, so that the start's reply stays short.
constexpr size_t MAX_LISTED_KEYS = 16;

void list(std::vector<std::string> &keys, yyjson_val *key) {
    if (keys.size() < MAX_LISTED_KEYS) keys.emplace_back(yyjson_get_str(key), yyjson_get_len(key));
}

}  // namespace

void parse_rt_options(const char *text, rt_options *options, rt_option_report *report) {
    *options = rt_options{};
    rt_option_report unused;
    rt_option_report &r = report ? *report : unused;
    r = rt_option_report{};
    if (!text || !text[0]) return;
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        r.parsed = false;
        yyjson_doc_free(doc);
        return;
    }
    // Each rule sees the first member of its key (yyjson_obj_get), and only that one.
    const stream_rule *refused[sizeof STREAM_RULES / sizeof STREAM_RULES[0]] = {};
    int refused_count = 0;
    for (const stream_rule &rule : STREAM_RULES) {
        yyjson_val *v = yyjson_obj_get(root, rule.key);
        if (v && !rule.apply(v, options)) refused[refused_count++] = &rule;
    }
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    bool seen[sizeof STREAM_RULES / sizeof STREAM_RULES[0]] = {};
    for (yyjson_val *key = yyjson_obj_iter_next(&it); key; key = yyjson_obj_iter_next(&it)) {
        const stream_rule *rule = rule_for(yyjson_get_str(key), yyjson_get_len(key));
        if (!rule) {
            list(r.unknown_keys, key);
            continue;
        }
        bool &first_seen = seen[rule - STREAM_RULES];
        bool had_effect = !first_seen;
        for (int i = 0; i < refused_count && had_effect; ++i) had_effect = refused[i] != rule;
        first_seen = true;
        if (!had_effect) list(r.ignored_keys, key);
    }
    yyjson_doc_free(doc);
}

int parse_rt_changes(const char *text, rt_options *options, char *voice, size_t voice_size,
                     bool (*voice_known)(const char *name), bool *changed_processor, char *error,
                     size_t error_size) {
    const auto refuse = [&](const char *what, const char *key) {
        snprintf(error, error_size, what, key);
        return static_cast<int>(KALTRANE_ERR_BAD_ARGUMENT);
    };
    if (!text) return refuse("%s", "Stream changes are missing");
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) {
        yyjson_doc_free(doc);
        return refuse("%s", "Stream changes are not a JSON object");
    }
    // Everything is checked on copies first: a refused change applies nothing.
    rt_options next = *options;
    char next_voice[64];
    snprintf(next_voice, sizeof next_voice, "%s", voice);
    bool processor = false;
    int rc = 0;
    yyjson_obj_iter it = yyjson_obj_iter_with(root);
    for (yyjson_val *key = yyjson_obj_iter_next(&it); key && rc == 0; key = yyjson_obj_iter_next(&it)) {
        yyjson_val *v = yyjson_obj_iter_get_val(key);
        const char *name = yyjson_get_str(key);
        const size_t len = yyjson_get_len(key);
        if (len == 5 && memcmp(name, "voice", 5) == 0) {
            if (!yyjson_is_str(v) || yyjson_get_len(v) == 0 || yyjson_get_len(v) >= sizeof next_voice ||
                strlen(yyjson_get_str(v)) != yyjson_get_len(v)) {
                rc = refuse("Invalid value for stream change \"%s\"", "voice");
            } else if (!voice_known(yyjson_get_str(v))) {
                snprintf(error, error_size, "Unknown voice: %s", yyjson_get_str(v));
                rc = KALTRANE_ERR_UNKNOWN_VOICE;
            } else {
                snprintf(next_voice, sizeof next_voice, "%s", yyjson_get_str(v));
                processor = true;
            }
            continue;
        }
        bool known = false;
        for (const char *k : CHANGE_KEYS) known = known || (strlen(k) == len && memcmp(k, name, len) == 0);
        const stream_rule *rule = known ? rule_for(name, len) : nullptr;
        if (!rule) {
            snprintf(error, error_size, "Unknown stream change \"%.*s\"", static_cast<int>(std::min<size_t>(len, 64)), name);
            rc = KALTRANE_ERR_BAD_ARGUMENT;
        } else if (!rule->apply(v, &next)) {
            snprintf(error, error_size, "Invalid value for stream change \"%s\"", rule->key);
            rc = KALTRANE_ERR_BAD_ARGUMENT;
        } else if (rule->key == CHANGE_KEYS[0]) {
            processor = true;
        }
    }
    yyjson_doc_free(doc);
    if (rc != 0) return rc;
    *options = next;
    snprintf(voice, voice_size, "%s", next_voice);
    *changed_processor = processor;
    return 0;
}

}  // namespace kt
