// The resampler over arbitrary lengths and rates, bit for bit against the direct evaluation of
// the windowed sinc at every output (tests/reference/resample_reference.h, which the unit tests
// use too).
//
// Input: the source rate and the destination rate (any 32-bit values: zero, negative and huge
// included), a 16-bit capacity, a flags byte, then the signal, as 16-bit samples or (flag 1) as
// raw float bits, NaN and infinities included (not in long calls). qx_resample_buffer writes into an array of
// exactly that capacity (at most 4096, so that a write past it is caught), or, when the flags'
// high nibble is 0xA, of 65 536 and more, so that long calls split over threads (rarely: such a
// call costs some 50 ms here); there every 61st output and those around the split points are
// compared, the others only counted. qx_resample runs when its
// result stays small (at most 2^14 samples) or it must refuse. No input takes long.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "reference/resample_reference.h"
#include "resample.h"

namespace {

constexpr int MAX_CAPACITY = 4096;
constexpr int LARGE_CAPACITY = 65536;
constexpr double MAX_ALLOCATED = 1 << 14;
constexpr double COUNT_LIMIT = 2147483648.0;  // counts are ints

[[noreturn]] void fail(const char *what, int len, int src_rate, int dst_rate, int at = -1) {
    fprintf(stderr, "fuzz_resample: %s (%d samples, %d Hz -> %d Hz, output %d)\n", what, len, src_rate, dst_rate, at);
    abort();
}

bool same_bits(float a, float b) { return memcmp(&a, &b, sizeof a) == 0; }

// Bit for bit, signed zeros included; a NaN matches any NaN, since IEEE 754 leaves open which
// operand's NaN an operation returns and compilers swap the operands of + and * freely.
bool same_result(float a, float b) { return same_bits(a, b) || (std::isnan(a) && std::isnan(b)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 11) return 0;
    int32_t src_rate, dst_rate;
    int16_t cap_raw;
    memcpy(&src_rate, data, 4);
    memcpy(&dst_rate, data + 4, 4);
    memcpy(&cap_raw, data + 8, 2);
    const uint8_t flags = data[10];
    data += 11;
    size -= 11;
    const bool large = (flags & 0xF0) == 0xA0;
    const bool raw_floats = (flags & 1) && !large;  // a long call over them takes the slow direct path throughout
    // Negative capacities are kept: they must be refused.
    const int capacity = cap_raw < 0 ? cap_raw
                         : large     ? LARGE_CAPACITY + cap_raw % 16384
                                     : cap_raw % (MAX_CAPACITY + 1);
    const int len = static_cast<int>(raw_floats ? size / 4 : size / 2);
    std::vector<float> src(static_cast<size_t>(len) + 1);  // never empty, so data() is never null
    for (int i = 0; i < len; ++i) {
        float &x = src[static_cast<size_t>(i)];
        if (raw_floats) {
            memcpy(&x, data + 4 * i, 4);
        } else {
            int16_t s;
            memcpy(&s, data + 2 * i, 2);
            x = static_cast<float>(s) / 32768.0f;
        }
    }

    const bool valid = len > 0 && src_rate > 0 && dst_rate > 0;
    const double ratio = valid ? static_cast<double>(dst_rate) / static_cast<double>(src_rate) : 0.0;
    const double scaled = static_cast<double>(len) * ratio;
    const bool equal = src_rate == dst_rate;
    const bool too_long = !equal && !(scaled < COUNT_LIMIT);
    const int full = !valid ? 0 : equal ? len : too_long ? 0 : static_cast<int>(std::floor(scaled));
    const double step = 1.0 / ratio;
    const double cutoff = ratio < 1.0 ? ratio : 1.0;

    std::vector<float> dst(static_cast<size_t>(capacity > 0 ? capacity : 0));
    float spare;  // a valid address when the capacity is 0
    float *dst_ptr = dst.empty() ? &spare : dst.data();
    int out_len = -7;
    const int rc = qx_resample_buffer(src.data(), len, src_rate, dst_ptr, capacity, &out_len, dst_rate);
    if (!valid || capacity < 0 || too_long) {
        if (rc != -1 || out_len != -7) fail("insane arguments not refused cleanly", len, src_rate, dst_rate);
    } else {
        if (rc != 0) fail("valid arguments refused", len, src_rate, dst_rate);
        const int want = full < capacity ? full : capacity;
        if (out_len != want) fail("wrong count", len, src_rate, dst_rate);
        // The long calls split into at most 4 ranges of equal length (the last takes the rest).
        auto near_split = [&](int i) {
            for (int parts = 2; parts <= 4; ++parts)
                for (int k = 1; k < parts; ++k)
                    if (std::abs(i - k * (out_len / parts)) <= 2) return true;
            return false;
        };
        for (int i = 0; i < out_len; ++i) {
            const float v = dst[static_cast<size_t>(i)];
            if (!raw_floats && !std::isfinite(v)) fail("non-finite output from bounded input", len, src_rate, dst_rate, i);
            if (equal) {
                if (!same_bits(v, src[static_cast<size_t>(i)])) fail("equal rates did not copy", len, src_rate, dst_rate, i);
            } else if (!large || i % 61 == 0 || i + 1 == out_len || near_split(i)) {
                const float ref = reference::resample_at(src.data(), len, static_cast<double>(i) * step, cutoff);
                if (!same_result(v, ref)) {
                    fprintf(stderr, "output %d: got %a, direct evaluation %a\n", i, static_cast<double>(v), static_cast<double>(ref));
                    fail("differs from the direct evaluation", len, src_rate, dst_rate, i);
                }
            }
        }
    }

    const double allocated = valid ? std::ceil(ratio * len) + 16.0 : 0.0;
    if (valid && !too_long && allocated > MAX_ALLOCATED) return 0;
    float *out = reinterpret_cast<float *>(0x1);
    int count = -7;
    const int rc2 = qx_resample(src.data(), len, src_rate, &out, &count, dst_rate);
    if (!valid || too_long) {
        if (rc2 != -1 || out != reinterpret_cast<float *>(0x1) || count != -7)
            fail("qx_resample did not refuse cleanly", len, src_rate, dst_rate);
        return 0;
    }
    if (rc2 != 0) fail("qx_resample refused valid arguments", len, src_rate, dst_rate);
    if (count != full) fail("qx_resample: wrong count", len, src_rate, dst_rate);
    // Every sample handed out lies inside the allocation, and agrees with the call above.
    volatile float sink = 0.0f;
    for (int i = 0; i < count; ++i) sink = sink + out[i];
    (void)sink;
    const int common = count < out_len ? count : out_len;
    for (int i = 0; i < common && capacity >= 0; ++i)
        if (!same_result(out[i], dst[static_cast<size_t>(i)]))
            fail("qx_resample and qx_resample_buffer disagree", len, src_rate, dst_rate, i);
    free(out);
    return 0;
}
