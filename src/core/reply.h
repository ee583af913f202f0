// The JSON replies of the exported functions (reply.cpp) and the buffer they are handed out in.
#pragma once

#include <cstddef>
#include <cstdint>

struct yyjson_mut_doc;
struct yyjson_mut_val;

namespace kt {

// The reply text: one buffer per calling thread, so that callers on different threads never get
// each other's replies. What a function hands out stays valid until that thread's next reply.
// The buffers outlive their threads: a text handed out on a thread that has ended stays
// readable memory for the life of the process (a later thread may reuse the buffer, and its
// replies then replace the text), never freed stack or heap. (Defined in state.cpp.)
constexpr size_t REPLY_BUFFER_BYTES = 4096;
char *reply_buffer();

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
    void add_uint(const char *key, uint64_t value);
    // Members added between these two go into an object under key, one level deep.
    void begin_object(const char *key);
    void end_object();
    void add_str_array(const char *key, const char *const *values, int count);
    // Serialises compactly into this thread's reply_buffer(), stores its address through out_json
    // when that is not null, and returns 0. A reply that would not fit 4095 bytes has its
    // longest texts shortened (start, "...", end) until it fits, so it always parses.
    int hand_out(const char **out_json);

private:
    void shorten_texts(size_t max_bytes);

    yyjson_mut_doc *doc_;
    yyjson_mut_val *root_;
    yyjson_mut_val *target_;  // where members go: root_, or the object begun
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

}  // namespace kt
