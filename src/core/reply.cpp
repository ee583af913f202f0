// JSON replies: built as a yyjson mutable document, serialised compactly into g_json_buf.
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "kt_internal.h"

// Length of the valid UTF-8 sequence at s (1 to 4), or 0 when the bytes there are not one
// (stray continuation, overlong form, surrogate, beyond U+10FFFF, or cut short).
static int utf8_sequence_length(const unsigned char *s) {
    const unsigned char c = s[0];
    if (c < 0x80) return 1;
    int n;
    unsigned cp;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1Fu; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0Fu; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07u; }
    else return 0;
    for (int i = 1; i < n; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;  // also stops at the terminator
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

static bool utf8_valid(const char *text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s) {
        const int n = utf8_sequence_length(s);
        if (n == 0) return false;
        s += n;
    }
    return true;
}

// Copies text into the document with every invalid byte replaced by U+FFFD.
static yyjson_mut_val *utf8_repaired_copy(yyjson_mut_doc *doc, const char *text) {
    static const char replacement[] = "\xEF\xBF\xBD";
    const size_t len = strlen(text);
    heap_ptr<char> out(static_cast<char *>(malloc(len * 3 + 1)));
    if (!out) return nullptr;
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t o = 0;
    while (*s) {
        const int n = utf8_sequence_length(s);
        if (n == 0) {
            memcpy(out.get() + o, replacement, 3);
            o += 3;
            s += 1;
        } else {
            memcpy(out.get() + o, s, static_cast<size_t>(n));
            o += static_cast<size_t>(n);
            s += n;
        }
    }
    return yyjson_mut_strncpy(doc, out.get(), o);
}

// Valid texts go in by reference, as they are; only broken ones are copied and repaired.
static yyjson_mut_val *text_value(yyjson_mut_doc *doc, const char *text) {
    return utf8_valid(text) ? yyjson_mut_str(doc, text) : utf8_repaired_copy(doc, text);
}

reply_builder::reply_builder() : doc_(yyjson_mut_doc_new(nullptr)), root_(nullptr) {
    if (doc_) {
        root_ = yyjson_mut_obj(doc_);
        if (root_) yyjson_mut_doc_set_root(doc_, root_);
    }
}

reply_builder::~reply_builder() { yyjson_mut_doc_free(doc_); }

void reply_builder::add_str(const char *key, const char *value) {
    if (!root_) return;
    yyjson_mut_val *v = text_value(doc_, value);
    if (v) yyjson_mut_obj_add(root_, yyjson_mut_str(doc_, key), v);
}

void reply_builder::add_bool(const char *key, bool value) {
    if (root_) yyjson_mut_obj_add_bool(doc_, root_, key, value);
}

void reply_builder::add_real(const char *key, double value) {
    if (root_) yyjson_mut_obj_add_real(doc_, root_, key, value);
}

void reply_builder::add_int(const char *key, int64_t value) {
    if (root_) yyjson_mut_obj_add_sint(doc_, root_, key, value);
}

void reply_builder::add_str_array(const char *key, const char *const *values, int count) {
    if (!root_) return;
    yyjson_mut_val *arr = yyjson_mut_arr(doc_);
    if (!arr) return;
    for (int i = 0; i < count; ++i) {
        yyjson_mut_val *v = text_value(doc_, values[i]);
        if (v) yyjson_mut_arr_append(arr, v);
    }
    yyjson_mut_obj_add_val(doc_, root_, key, arr);
}

int reply_builder::hand_out(const char **out_json) {
    char *text = root_ ? yyjson_mut_write_opts(doc_, 0, nullptr, nullptr, nullptr) : nullptr;
    // A real that is not finite is the one thing left that the strict writer refuses; say null
    // for it rather than hand out an earlier call's reply as this one's.
    if (!text && root_) text = yyjson_mut_write_opts(doc_, YYJSON_WRITE_INF_AND_NAN_AS_NULL, nullptr, nullptr, nullptr);
    if (text) {
        snprintf(g_json_buf, sizeof g_json_buf, "%s", text);
        free(text);
    } else {
        snprintf(g_json_buf, sizeof g_json_buf, "{}");  // out of memory: an empty reply, never a stale one
    }
    if (out_json) *out_json = g_json_buf;
    return 0;
}
