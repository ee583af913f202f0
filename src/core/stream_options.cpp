// The options JSON of kaltrane_rt_start. Strict JSON; anything that is not an object, and any
// unusable value, leaves that option at its default without a message.
#include <strings.h>

#include <cstring>

#include <yyjson.h>

#include "options.h"
#include "sizes.h"
#include "stream_options.h"

static constexpr int DSP_CHUNK_SAMPLES = 20 * STREAM_SAMPLES_PER_MS;  // 20 ms

// A number (integer or real) within [low, high] replaces *value; anything else leaves it.
static void number_in_range(yyjson_val *root, const char *key, double low, double high, double *value) {
    yyjson_val *v = yyjson_obj_get(root, key);
    if (!yyjson_is_num(v)) return;
    const double x = yyjson_get_num(v);
    if (x >= low && x <= high) *value = x;
}

static void flag(yyjson_val *root, const char *key, bool *value) {
    yyjson_val *v = yyjson_obj_get(root, key);
    if (yyjson_is_bool(v)) *value = yyjson_get_bool(v);
}

void parse_rt_options(const char *text, rt_options *options) {
    *options = rt_options{};
    if (!text || !text[0]) return;
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    if (!doc) return;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
        yyjson_val *mode = yyjson_obj_get(root, "mode");
        // The length test keeps "dsp\u0000..." from passing as "dsp".
        if (yyjson_is_str(mode) && yyjson_get_len(mode) == 3 && strcasecmp(yyjson_get_str(mode), "dsp") == 0) {
            options->mode_dsp = 1;
            options->chunk_samples = DSP_CHUNK_SAMPLES;
        }
        // Only integers written as such: 100.0 and 1e2 are reals to the parser and do not count.
        yyjson_val *latency = yyjson_obj_get(root, "latency_ms");
        if (yyjson_is_uint(latency)) {
            const uint64_t ms = yyjson_get_uint(latency);
            if (ms >= 20 && ms <= 1000) options->chunk_samples = STREAM_SAMPLES_PER_MS * static_cast<int>(ms);
        } else if (yyjson_is_sint(latency)) {
            const int64_t ms = yyjson_get_sint(latency);
            if (ms >= 20 && ms <= 1000) options->chunk_samples = STREAM_SAMPLES_PER_MS * static_cast<int>(ms);
        }

        // The seamless set: "seamless": true turns it on with its defaults, which the keys
        // after it tune; "flush" follows "seamless" unless given itself.
        flag(root, "seamless", &options->seamless);
        options->flush = options->seamless;
        flag(root, "flush", &options->flush);
        number_in_range(root, "context_ms", 0.0, 1000.0, &options->context_ms);
        number_in_range(root, "crossfade_ms", 0.0, 50.0, &options->crossfade_ms);
        number_in_range(root, "sola_ms", 0.0, 20.0, &options->sola_ms);
        double semitones = 0.0;
        yyjson_val *pitch = yyjson_obj_get(root, "pitch_semitones");
        if (yyjson_is_num(pitch)) {
            semitones = yyjson_get_num(pitch);
            if (semitones >= -12.0 && semitones <= 12.0) {
                options->has_pitch = true;
                options->pitch_semitones = semitones;
            }
        }
        // Drawn noise for the converter ("tau" 0-1, "noise_seed"); either key turns it on.
        if (yyjson_val *tau = yyjson_obj_get(root, "tau")) parse_tau(tau, &options->sampling);
        if (yyjson_val *seed = yyjson_obj_get(root, "noise_seed")) parse_noise_seed(seed, &options->sampling);
        yyjson_val *stats = yyjson_obj_get(root, "stats");
        options->stats_extended = yyjson_is_str(stats) && yyjson_get_len(stats) == 8 &&
                                  strcasecmp(yyjson_get_str(stats), "extended") == 0;
    }
    yyjson_doc_free(doc);
}
