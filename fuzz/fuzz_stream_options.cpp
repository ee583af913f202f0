// The stream options JSON through kaltrane_rt_start and kaltrane_rt_stop, on the library
// initialised once with the test models. Any text must start the stream (options never refuse
// a start) with the mode and chunk size that an independent reading of the text gives; a DSP
// stream is then fed one chunk, and every stream is stopped at once, its statistics parsed. A
// neural stream gets no input, so no input costs a network run. The same text then starts the
// stream through kaltrane_rt_start_ex, whose reply must say the same mode and chunk size, and
// is handed to kaltrane_rt_set as changes to that stream.
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <yyjson.h>

#include "kaltrane.h"
#include "reply.h"
#include "stream.h"

using namespace kt;

namespace {

[[noreturn]] void fail(const char *what, const std::string &text) {
    fprintf(stderr, "fuzz_stream_options: %s\noptions: %s\nlast error: %s\n", what, text.c_str(), kaltrane_last_error());
    abort();
}

// The first member whose key is exactly `key`, found by walking the members in order.
yyjson_val *first_member(yyjson_val *obj, const char *key) {
    const size_t key_len = strlen(key);
    yyjson_obj_iter it;
    yyjson_obj_iter_init(obj, &it);
    for (yyjson_val *k; (k = yyjson_obj_iter_next(&it));) {
        if (yyjson_get_len(k) == key_len && memcmp(yyjson_get_str(k), key, key_len) == 0) return yyjson_obj_iter_get_val(k);
    }
    return nullptr;
}

bool is_dsp(yyjson_val *mode) {
    if (!yyjson_is_str(mode) || yyjson_get_len(mode) != 3) return false;
    const char *s = yyjson_get_str(mode);
    for (int i = 0; i < 3; ++i) {
        const char c = static_cast<char>(s[i] >= 'A' && s[i] <= 'Z' ? s[i] - 'A' + 'a' : s[i]);
        if (c != "dsp"[i]) return false;
    }
    return true;
}

// Mode and chunk size the text asks for: defaults unless it parses strictly as an object.
void expected(const std::string &text, int *dsp, int *chunk) {
    *dsp = 0;
    *chunk = 3200;
    if (text.empty()) return;
    yyjson_doc *doc = yyjson_read(text.c_str(), strlen(text.c_str()), 0);
    if (!doc) return;
    yyjson_val *root = yyjson_doc_get_root(doc);
    if (yyjson_is_obj(root)) {
        if (is_dsp(first_member(root, "mode"))) {
            *dsp = 1;
            *chunk = 320;
        }
        yyjson_val *latency = first_member(root, "latency_ms");
        if (yyjson_is_uint(latency) && yyjson_get_uint(latency) >= 20 && yyjson_get_uint(latency) <= 1000)
            *chunk = 16 * static_cast<int>(yyjson_get_uint(latency));
        else if (yyjson_is_sint(latency) && yyjson_get_sint(latency) >= 20 && yyjson_get_sint(latency) <= 1000)
            *chunk = 16 * static_cast<int>(yyjson_get_sint(latency));
    }
    yyjson_doc_free(doc);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    if (kaltrane_init(KT_FUZZ_MODELS_DIR, nullptr) != 0) {
        fprintf(stderr, "fuzz_stream_options: kaltrane_init(%s) failed: %s\n", KT_FUZZ_MODELS_DIR, kaltrane_last_error());
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The library reads the text up to its first NUL, as a C caller's string.
    const std::string text(reinterpret_cast<const char *>(data), size);
    if (kaltrane_rt_start("female", text.c_str()) != 0) fail("the start was refused", text);

    int want_dsp = 0, want_chunk = 0;
    expected(text, &want_dsp, &want_chunk);
    if (live_stream().options().mode_dsp != want_dsp) fail("wrong mode", text);
    if (live_stream().options().chunk_samples != want_chunk) fail("wrong chunk size", text);

    int64_t written = 0;
    if (live_stream().options().mode_dsp) {
        const int n = live_stream().options().chunk_samples;
        std::vector<int16_t> chunk(static_cast<size_t>(n), 1000);
        if (kaltrane_rt_write(chunk.data(), n) != 0) fail("a write to the running stream failed", text);
        written = n;
    }

    const char *reply = nullptr;
    if (kaltrane_rt_stop(&reply) != 0 || reply != reply_buffer()) fail("the stop handed out no reply", text);
    yyjson_doc *doc = yyjson_read(reply, strlen(reply), 0);
    yyjson_val *root = yyjson_doc_get_root(doc);
    static const char *const keys[] = {"processed_ms", "total_time_ms", "avg_latency_ms", "dropped_frames",
                                       "total_in_frames", "total_out_frames", "realtime"};
    if (!yyjson_is_obj(root) || yyjson_obj_size(root) != 7) fail("the statistics are not an object of 7 members", text);
    for (const char *key : keys)
        if (!yyjson_obj_get(root, key)) fail("a statistics member is missing", text);
    const int64_t in = yyjson_get_sint(yyjson_obj_get(root, "total_in_frames"));
    const int64_t out = yyjson_get_sint(yyjson_obj_get(root, "total_out_frames"));
    if (in != written || yyjson_get_sint(yyjson_obj_get(root, "dropped_frames")) != 0)
        fail("the input was not counted exactly", text);
    // The worker may or may not have converted the one chunk before the stop.
    if (out != 0 && out != written) fail("the output count is neither nothing nor the chunk", text);
    if (want_dsp && !yyjson_get_bool(yyjson_obj_get(root, "realtime"))) fail("a DSP stream did not count as real-time", text);
    yyjson_doc_free(doc);

    // The same text through kaltrane_rt_start_ex: a reply that parses and says what the stream is.
    const char *facts = nullptr;
    if (kaltrane_rt_start_ex("female", text.c_str(), &facts) != 0 || !facts) fail("the _ex start was refused", text);
    doc = yyjson_read(facts, strlen(facts), 0);
    root = yyjson_doc_get_root(doc);
    if (!yyjson_is_obj(root)) fail("the _ex start's reply is not an object", text);
    if (yyjson_get_sint(yyjson_obj_get(root, "chunk_samples")) != want_chunk) fail("the _ex reply's chunk is wrong", text);
    const char *mode = yyjson_get_str(yyjson_obj_get(root, "mode"));
    if (!mode || strcmp(mode, want_dsp ? "dsp" : "neural") != 0) fail("the _ex reply's mode is wrong", text);
    yyjson_doc_free(doc);

    // The same text as changes to the running stream: taken or refused with a message, and the
    // stream goes on either way (a DSP chunk written after it comes out whole).
    const int set = kaltrane_rt_set(text.c_str());
    if (set != 0 && (set != -1 || !kaltrane_last_error()[0])) fail("a change was refused without a message", text);
    if (live_stream().options().mode_dsp) {
        const int n = live_stream().options().chunk_samples;
        std::vector<int16_t> chunk(static_cast<size_t>(n), 1000);
        if (kaltrane_rt_write(chunk.data(), n) != 0) fail("a write after a change failed", text);
    }
    kaltrane_rt_stop(nullptr);
    return 0;
}
