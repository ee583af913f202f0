// kaltrane_rt_set's changes: strict, unlike the start's options (whose rules, read leniently,
// are options.cpp's stream table), yet through the same rules, so that a change takes exactly
// the values a start does.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "sizes.h"
#include "stream_options.h"

namespace kt {

namespace {

// The keys kaltrane_rt_set takes from the stream's table ("voice" is its own).
const char *const CHANGE_KEYS[] = {"pitch_semitones", "input_gain_db", "output_gain_db", "denoise", "gate_db", "bypass"};

}  // namespace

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
        const char *known = nullptr;
        for (const char *k : CHANGE_KEYS)
            if (strlen(k) == len && memcmp(k, name, len) == 0) known = k;
        const int applied = known ? apply_rt_option(name, len, v, &next) : -1;
        if (applied < 0) {
            snprintf(error, error_size, "Unknown stream change \"%.*s\"", static_cast<int>(std::min<size_t>(len, 64)), name);
            rc = KALTRANE_ERR_BAD_ARGUMENT;
        } else if (applied == 0) {
            snprintf(error, error_size, "Invalid value for stream change \"%s\"", known);
            rc = KALTRANE_ERR_BAD_ARGUMENT;
        } else if (known == CHANGE_KEYS[0]) {
            processor = true;  // the pitch: a converter of its own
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
