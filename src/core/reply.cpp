// JSON replies: built as a yyjson mutable document, serialised compactly into reply_buffer().
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <yyjson.h>

#include "heap_ptr.h"
#include "reply.h"

namespace kt {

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

reply_builder::reply_builder() : doc_(yyjson_mut_doc_new(nullptr)), root_(nullptr), target_(nullptr) {
    if (doc_) {
        root_ = yyjson_mut_obj(doc_);
        if (root_) yyjson_mut_doc_set_root(doc_, root_);
    }
    target_ = root_;
}

void reply_builder::begin_object(const char *key) {
    if (!root_ || target_ != root_) return;
    yyjson_mut_val *obj = yyjson_mut_obj(doc_);
    // Without room for the object its members are left out, as any member that cannot be had.
    target_ = obj && yyjson_mut_obj_add_val(doc_, root_, key, obj) ? obj : nullptr;
}

void reply_builder::end_object() { target_ = root_; }

void reply_builder::add_uint(const char *key, uint64_t value) {
    if (target_) yyjson_mut_obj_add_uint(doc_, target_, key, value);
}

reply_builder::~reply_builder() { yyjson_mut_doc_free(doc_); }

void reply_builder::note_text(yyjson_mut_val *val) {
    if (text_count_ < static_cast<int>(sizeof texts_ / sizeof texts_[0]))
        texts_[text_count_++] = {val, yyjson_mut_get_str(val), yyjson_mut_get_len(val)};
}

void reply_builder::add_str(const char *key, const char *value) {
    if (!target_) return;
    yyjson_mut_val *v = text_value(doc_, value);
    if (v && yyjson_mut_obj_add(target_, yyjson_mut_str(doc_, key), v)) note_text(v);
}

void reply_builder::add_bool(const char *key, bool value) {
    if (target_) yyjson_mut_obj_add_bool(doc_, target_, key, value);
}

void reply_builder::add_real(const char *key, double value) {
    if (target_) yyjson_mut_obj_add_real(doc_, target_, key, value);
}

void reply_builder::add_int(const char *key, int64_t value) {
    if (target_) yyjson_mut_obj_add_sint(doc_, target_, key, value);
}

void reply_builder::add_str_array(const char *key, const char *const *values, int count) {
    if (!target_) return;
    yyjson_mut_val *arr = yyjson_mut_arr(doc_);
    if (!arr) return;
    for (int i = 0; i < count; ++i) {
        yyjson_mut_val *v = text_value(doc_, values[i]);
        if (v && yyjson_mut_arr_append(arr, v)) note_text(v);
    }
    yyjson_mut_obj_add_val(doc_, target_, key, arr);
}

// The reply's text, or null when the document cannot be written (out of memory). A real that is
// not finite is the one thing left that the strict writer refuses; it becomes null rather than
// an earlier call's reply being handed out as this one's.
static char *write_reply(yyjson_mut_doc *doc, size_t *len) {
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, len, nullptr);
    if (!text) text = yyjson_mut_write_opts(doc, YYJSON_WRITE_INF_AND_NAN_AS_NULL, nullptr, len, nullptr);
    return text;
}

static bool utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Shortens every text longer than max_bytes to at most max_bytes: its start, "..." and its end,
// cut between characters so that it stays valid UTF-8.
void reply_builder::shorten_texts(size_t max_bytes) {
    static const char ELLIPSIS[] = "...";
    const size_t keep = max_bytes - (sizeof ELLIPSIS - 1);
    for (int i = 0; i < text_count_; ++i) {
        const text_value_ref &t = texts_[i];
        if (t.len <= max_bytes) {
            yyjson_mut_set_strn(t.val, t.text, t.len);
            continue;
        }
        size_t head = keep - keep / 2;
        while (head > 0 && utf8_continuation(t.text[head])) --head;
        size_t tail = t.len - keep / 2;
        while (tail < t.len && utf8_continuation(t.text[tail])) ++tail;
        heap_ptr<char> buf(static_cast<char *>(malloc(max_bytes + 1)));
        if (!buf) continue;
        memcpy(buf.get(), t.text, head);
        memcpy(buf.get() + head, ELLIPSIS, sizeof ELLIPSIS - 1);
        memcpy(buf.get() + head + sizeof ELLIPSIS - 1, t.text + tail, t.len - tail);
        const size_t n = head + sizeof ELLIPSIS - 1 + (t.len - tail);
        yyjson_mut_val *copy = yyjson_mut_strncpy(doc_, buf.get(), n);
        if (copy) yyjson_mut_set_strn(t.val, yyjson_mut_get_str(copy), n);
    }
}

int reply_builder::hand_out(const char **out_json) {
    constexpr size_t CAPACITY = REPLY_BUFFER_BYTES - 1;  // bytes of text, without the terminator
    char *buffer = reply_buffer();
    size_t len = 0;
    char *text = root_ ? write_reply(doc_, &len) : nullptr;
    if (text && len > CAPACITY) {
        // Cut short, the text would not parse. The largest limit on every text's length that
        // lets the reply fit, found by halving: the longest texts lose their middles, the
        // others stay whole.
        size_t longest = 0;
        for (int i = 0; i < text_count_; ++i) longest = std::max(longest, texts_[i].len);
        size_t lo = 16, hi = longest;  // lo: a limit that is tried last, hi: one known too long
        while (lo + 1 < hi) {
            const size_t mid = lo + (hi - lo) / 2;
            shorten_texts(mid);
            free(text);
            text = write_reply(doc_, &len);
            if (!text) break;
            if (len <= CAPACITY) lo = mid;
            else hi = mid;
        }
        if (text && len > CAPACITY) {
            shorten_texts(lo);
            free(text);
            text = write_reply(doc_, &len);
        }
    }
    if (text && len <= CAPACITY) {
        memcpy(buffer, text, len + 1);
    } else {
        // Out of memory, or more than texts too long: an empty reply, never a stale or broken one.
        snprintf(buffer, REPLY_BUFFER_BYTES, "{}");
    }
    free(text);
    if (out_json) *out_json = buffer;
    return 0;
}

}  // namespace kt
