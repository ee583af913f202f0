// WAV reader and writer. All multi-byte fields are little-endian and are
// assembled byte by byte, so nothing here depends on the host's byte order.
#include "wav.h"

#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The message goes into the caller's buffer, and only when there is one. A macro rather than a
// function so that every call is a plain snprintf with a literal format the compiler checks.
#define QX_WAV_MESSAGE(...)                           \
    do {                                              \
        if (err) snprintf(err, err_size, __VA_ARGS__); \
    } while (0)

namespace {

// The fields of the format record that the reader uses; the first 16 bytes of a fmt chunk.
constexpr size_t FMT_RECORD_BYTES = 16;
constexpr unsigned FORMAT_PCM = 1;
constexpr unsigned FORMAT_IEEE_FLOAT = 3;

// The writer's 44-byte header; RIFF size 36 + 2 * count must fit its u32 field.
constexpr size_t WAV_HEADER_BYTES = 44;
constexpr uint32_t MAX_WRITE_COUNT = (UINT32_MAX - 36u) / 2u;  // 2 147 483 629 samples
static_assert(MAX_WRITE_COUNT == 2147483629u);

// A reader frame count is data bytes / frame bytes with at least 2 bytes a frame, so it never
// exceeds UINT32_MAX / 2, which an int holds: no frame count of a valid header overflows.
static_assert(UINT32_MAX / 2u <= static_cast<uint32_t>(INT_MAX));

// Scale factors of the integer formats, exactly 2^-15, 2^-23 and 2^-31 as single precision.
constexpr float SCALE_16 = 3.0517578125e-05f;
constexpr float SCALE_24 = 1.1920928955078125e-07f;
constexpr float SCALE_32 = 4.656612873077393e-10f;
static_assert(SCALE_16 == 0x1p-15f && SCALE_24 == 0x1p-23f && SCALE_32 == 0x1p-31f);

uint16_t get_u16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t get_u32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

void put_u16(unsigned char *p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v & 0xFFu);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put_u32(unsigned char *p, uint32_t v) {
    put_u16(p, static_cast<uint16_t>(v & 0xFFFFu));
    put_u16(p + 2, static_cast<uint16_t>(v >> 16));
}

// One channel's value of each supported format, from its little-endian bytes.
struct decode_pcm16 {
    static constexpr size_t bytes = 2;
    static float value(const unsigned char *p) {
        return static_cast<float>(static_cast<int16_t>(get_u16(p))) * SCALE_16;
    }
};

struct decode_pcm24 {
    static constexpr size_t bytes = 3;
    static float value(const unsigned char *p) {
        uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16);
        if (u & 0x800000u) u |= 0xFF000000u;  // sign extension from bit 23
        return static_cast<float>(static_cast<int32_t>(u)) * SCALE_24;
    }
};

struct decode_pcm32 {
    static constexpr size_t bytes = 4;
    static float value(const unsigned char *p) {
        // int -> float rounds to nearest: 2147483647 becomes 2^31 and reads as exactly 1.0.
        return static_cast<float>(static_cast<int32_t>(get_u32(p))) * SCALE_32;
    }
};

struct decode_float32 {
    static constexpr size_t bytes = 4;
    static float value(const unsigned char *p) { return std::bit_cast<float>(get_u32(p)); }
};

// Averages the channels of every frame: a single-precision sum in channel order, divided by the
// channel count as a float.
template <typename Decode>
void convert_frames(const unsigned char *raw, size_t frames, unsigned channels, float *out) {
    const size_t frame_bytes = Decode::bytes * channels;
    const float divisor = static_cast<float>(channels);
    for (size_t f = 0; f < frames; ++f) {
        const unsigned char *p = raw + f * frame_bytes;
        float sum = 0.0f;
        for (unsigned c = 0; c < channels; ++c) sum += Decode::value(p + c * Decode::bytes);
        out[f] = sum / divisor;
    }
}

}  // namespace

int qx_wav_read(const char *path, qx_wav_t *record, char *err, size_t err_size) {
    if (!path || !record) {
        QX_WAV_MESSAGE("Invalid arguments");
        return -1;
    }
    *record = qx_wav_t{nullptr, 0, 0};

    FILE *f = fopen(path, "rb");
    if (!f) {
        QX_WAV_MESSAGE("Failed to open input file: %s", path);
        return -1;
    }

    unsigned char riff[12];
    if (fread(riff, 1, sizeof riff, f) != sizeof riff) {
        fclose(f);
        QX_WAV_MESSAGE("Failed to read RIFF header");
        return -1;
    }
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) {
        fclose(f);
        QX_WAV_MESSAGE("Not a valid RIFF/WAVE file");
        return -1;
    }

    // The chunk walk. Every chunk ends 8 + size bytes after its header begins, plus a pad byte
    // when size is odd. Skips are relative seeks whose result is not tested: a seek past the end
    // shows up as the short read of the next chunk header.
    unsigned char fmt[FMT_RECORD_BYTES] = {};
    bool have_fmt = false;
    uint32_t data_size = 0;
    long data_pos = -1;
    for (;;) {
        unsigned char header[8];
        if (fread(header, 1, sizeof header, f) != sizeof header) {
            fclose(f);
            QX_WAV_MESSAGE("Missing fmt or data chunk in WAV file");
            return -1;
        }
        const uint32_t size = get_u32(header + 4);
        const long pad = static_cast<long>(size & 1u);
        if (memcmp(header, "fmt ", 4) == 0) {
            // A fmt chunk must hold the whole 16-byte record: a shorter one would leave fields
            // without a value from the file (or with an earlier chunk's), so it is refused.
            if (size < FMT_RECORD_BYTES) {
                fclose(f);
                QX_WAV_MESSAGE("Invalid fmt chunk size: %u (at least 16 bytes required)", static_cast<unsigned>(size));
                return -1;
            }
            if (fread(fmt, 1, FMT_RECORD_BYTES, f) != FMT_RECORD_BYTES) {
                fclose(f);
                QX_WAV_MESSAGE("Truncated fmt chunk");
                return -1;
            }
            have_fmt = true;  // the last fmt chunk before the data wins
            (void)fseek(f, static_cast<long>(size - FMT_RECORD_BYTES) + pad, SEEK_CUR);
        } else if (memcmp(header, "data", 4) == 0) {
            if (!have_fmt || size == 0) {
                fclose(f);
                QX_WAV_MESSAGE("Missing fmt or data chunk in WAV file");
                return -1;
            }
            data_size = size;
            data_pos = ftell(f);
            break;  // nothing after the data chunk is read
        } else {
            (void)fseek(f, static_cast<long>(size) + pad, SEEK_CUR);
        }
    }

    const unsigned format = get_u16(fmt);
    const unsigned channels = get_u16(fmt + 2);
    const uint32_t rate = get_u32(fmt + 4);
    const unsigned bits = get_u16(fmt + 14);
    if (format != FORMAT_PCM && format != FORMAT_IEEE_FLOAT) {
        fclose(f);
        QX_WAV_MESSAGE("Unsupported WAV audio format: %d (only PCM or IEEE float supported)", static_cast<int>(format));
        return -1;
    }
    // IEEE float exists here in 32 bits only; a float file of 16 or 24 bits has no conversion.
    if ((bits != 16 && bits != 24 && bits != 32) || (format == FORMAT_IEEE_FLOAT && bits != 32)) {
        fclose(f);
        QX_WAV_MESSAGE("Unsupported bits per sample: %d", static_cast<int>(bits));
        return -1;
    }
    if (channels == 0) {
        fclose(f);
        QX_WAV_MESSAGE("Invalid WAV channels/bits");
        return -1;
    }
    const uint32_t frame_bytes = (bits / 8u) * channels;  // the block-align field plays no part
    const uint32_t declared_frames = data_size / frame_bytes;
    if (declared_frames == 0) {
        fclose(f);
        QX_WAV_MESSAGE("WAV data contains 0 frames");
        return -1;
    }

    // Read only what the file holds: a header that declares 4 GiB in a 60-byte file must not make
    // the reader ask for 4 GiB. The frames returned are the complete ones that arrived either way.
    long end = -1;
    if (data_pos >= 0 && fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    if (end < 0 || fseek(f, data_pos, SEEK_SET) != 0) {
        fclose(f);
        QX_WAV_MESSAGE("Failed to seek in input file: %s", path);
        return -1;
    }
    const uint64_t available = end > data_pos ? static_cast<uint64_t>(end - data_pos) : 0u;
    const uint32_t read_bytes = available < data_size ? static_cast<uint32_t>(available) : data_size;
    const uint32_t frames = read_bytes / frame_bytes;

    // At least one element each, so that a successful read never holds a null array and
    // malloc(0) is never asked for.
    float *out = static_cast<float *>(malloc((frames > 0 ? frames : 1u) * sizeof(float)));
    if (!out) {
        fclose(f);
        QX_WAV_MESSAGE("Memory allocation failed for %d samples", static_cast<int>(frames));
        return -1;
    }
    unsigned char *raw = static_cast<unsigned char *>(malloc(read_bytes > 0 ? read_bytes : 1u));
    if (!raw) {
        free(out);
        fclose(f);
        QX_WAV_MESSAGE("Memory allocation failed for %u raw bytes", static_cast<unsigned>(read_bytes));
        return -1;
    }
    const size_t got = fread(raw, 1, read_bytes, f);
    fclose(f);
    // The file may have shrunk since its size was taken: only complete frames that arrived count.
    const size_t arrived = got / frame_bytes;
    const size_t used = arrived < frames ? arrived : frames;

    if (format == FORMAT_IEEE_FLOAT) {
        convert_frames<decode_float32>(raw, used, channels, out);
    } else if (bits == 16) {
        convert_frames<decode_pcm16>(raw, used, channels, out);
    } else if (bits == 24) {
        convert_frames<decode_pcm24>(raw, used, channels, out);
    } else {
        convert_frames<decode_pcm32>(raw, used, channels, out);
    }
    free(raw);

    record->samples = out;
    record->num_frames = static_cast<int>(used);
    // Not validated: a rate beyond INT_MAX wraps to a negative int, which the resampler refuses.
    record->sample_rate = static_cast<int>(rate);
    return 0;
}

int qx_wav_write(const char *path, const float *samples, int count, int sample_rate, char *err, size_t err_size) {
    if (!path || !samples || count <= 0 || sample_rate <= 0) {
        QX_WAV_MESSAGE("Invalid WAV write arguments");
        return -1;
    }
    if (static_cast<uint32_t>(count) > MAX_WRITE_COUNT) {
        QX_WAV_MESSAGE("Too many samples for a WAV file: %d (at most 2147483629)", count);
        return -1;
    }

    FILE *f = fopen(path, "wb");
    if (!f) {
        QX_WAV_MESSAGE("Failed to create output WAV file: %s", path);
        return -1;
    }

    // Sizes in 32-bit arithmetic; none of them wraps for the counts accepted above.
    const uint32_t data_bytes = 2u * static_cast<uint32_t>(count);
    const uint32_t rate = static_cast<uint32_t>(sample_rate);
    unsigned char header[WAV_HEADER_BYTES];
    memcpy(header, "RIFF", 4);
    put_u32(header + 4, 36u + data_bytes);
    memcpy(header + 8, "WAVE", 4);
    memcpy(header + 12, "fmt ", 4);
    put_u32(header + 16, 16);
    put_u16(header + 20, 1);          // integer PCM
    put_u16(header + 22, 1);          // one channel
    put_u32(header + 24, rate);
    put_u32(header + 28, rate * 2u);  // byte rate
    put_u16(header + 32, 2);          // block align
    put_u16(header + 34, 16);         // bits per sample
    memcpy(header + 36, "data", 4);
    put_u32(header + 40, data_bytes);

    // Four writes: RIFF header, fmt chunk header, fmt body, data chunk header.
    static const size_t parts[][2] = {{0, 12}, {12, 8}, {20, 16}, {36, 8}};
    for (const auto &part : parts) {
        if (fwrite(header + part[0], 1, part[1], f) != part[1]) {
            fclose(f);
            QX_WAV_MESSAGE("Failed to write output WAV file: %s", path);
            return -1;
        }
    }

    unsigned char *pcm = static_cast<unsigned char *>(malloc(data_bytes));
    if (!pcm) {
        fclose(f);  // leaves the 44-byte header alone on disk
        QX_WAV_MESSAGE("Memory allocation failed for output PCM buffer");
        return -1;
    }
    for (size_t i = 0; i < static_cast<size_t>(count); ++i) {
        const float x = samples[i];
        int v;
        if (std::isnan(x)) {
            v = 0;
        } else if (x > 1.0f) {
            v = 32767;
        } else if (x < -1.0f) {
            v = -32767;
        } else {
            v = static_cast<int>(x * 32767.0f);  // truncation toward zero; -32768 is never written
        }
        put_u16(pcm + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(v)));
    }
    const bool written = fwrite(pcm, 1, data_bytes, f) == data_bytes;
    free(pcm);
    // fclose flushes what the stream still buffers: a full disk may show only here.
    const bool closed = fclose(f) == 0;
    if (!written || !closed) {
        QX_WAV_MESSAGE("Failed to write output WAV file: %s", path);
        return -1;
    }
    return 0;
}

void qx_wav_free(qx_wav_t *record) {
    if (!record || !record->samples) return;
    free(record->samples);
    *record = qx_wav_t{nullptr, 0, 0};
}
