// WAV reader and writer. All multi-byte fields are little-endian and are
// assembled byte by byte, so nothing here depends on the host's byte order.
#include "wav.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "pcm16.h"
#include "qx_message.h"
#include "regular_file.h"
#include "safe_output.h"
#include "sound_file.h"


namespace {

// The fields of the format record that the reader uses; the first 16 bytes of a fmt chunk.
constexpr size_t FMT_RECORD_BYTES = 16;
constexpr unsigned FORMAT_PCM = 1;
constexpr unsigned FORMAT_IEEE_FLOAT = 3;

// RIFF size 36 + 2 * count must fit the header's u32 field.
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

struct decode_pcm8 {
    static constexpr size_t bytes = 1;
    // Unsigned, with 128 as silence: 0 reads as -1.0, 255 as 127/128.
    static float value(const unsigned char *p) { return static_cast<float>(static_cast<int>(p[0]) - 128) * 0x1p-7f; }
};

struct decode_float64 {
    static constexpr size_t bytes = 8;
    static float value(const unsigned char *p) {
        const uint64_t u = static_cast<uint64_t>(get_u32(p)) | (static_cast<uint64_t>(get_u32(p + 4)) << 32);
        return static_cast<float>(std::bit_cast<double>(u));
    }
};

// G.711 expansions to the 16-bit scale (A-law up to 32256, mu-law up to 32124), then 2^-15.
struct decode_alaw {
    static constexpr size_t bytes = 1;
    static float value(const unsigned char *p) {
        const unsigned a = p[0] ^ 0x55u;
        int t = static_cast<int>((a & 0x0Fu) << 4);
        const unsigned segment = (a & 0x70u) >> 4;
        if (segment == 0) {
            t += 8;
        } else {
            t += 0x108;
            if (segment > 1) t <<= segment - 1;
        }
        return static_cast<float>((a & 0x80u) ? t : -t) * SCALE_16;
    }
};

struct decode_mulaw {
    static constexpr size_t bytes = 1;
    static float value(const unsigned char *p) {
        const unsigned u = ~static_cast<unsigned>(p[0]) & 0xFFu;
        int t = static_cast<int>(((u & 0x0Fu) << 3) + 0x84u);
        t <<= (u & 0x70u) >> 4;
        return static_cast<float>((u & 0x80u) ? 0x84 - t : t - 0x84) * SCALE_16;
    }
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

// WAVE_FORMAT_EXTENSIBLE: the fmt chunk is 40 bytes; bytes 24..39 hold the sub-format GUID,
// whose first two bytes are the plain format tag and whose other 14 are the same for every
// format of this family.
constexpr unsigned FORMAT_EXTENSIBLE = 0xFFFE;
constexpr size_t FMT_EXTENSIBLE_BYTES = 40;
constexpr unsigned char GUID_TAIL[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                         0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// The plain format tag of an extensible fmt chunk's sub-format, 0 when it is none of this family.
unsigned extensible_subformat(const unsigned char *fmt, size_t fmt_bytes) {
    if (fmt_bytes < FMT_EXTENSIBLE_BYTES || memcmp(fmt + 26, GUID_TAIL, sizeof GUID_TAIL) != 0) return 0;
    return get_u16(fmt + 24);
}

// Data sizes that recorders write before they know the length.
constexpr uint32_t STREAMED_SIZE = 0xFFFFFFFFu;

// Samples are decoded in pieces of about this many bytes, so that no second copy of the data is
// ever held.
constexpr size_t BLOCK_BYTES = size_t{1} << 20;

// How the frames of a RIFF/WAVE file are decoded.
enum class decoder { pcm8, pcm16, pcm24, pcm32, float32, float64, alaw, mulaw };

void decode(decoder kind, const unsigned char *raw, size_t frames, unsigned channels, float *out) {
    switch (kind) {
    case decoder::pcm8: convert_frames<decode_pcm8>(raw, frames, channels, out); break;
    case decoder::pcm16: convert_frames<decode_pcm16>(raw, frames, channels, out); break;
    case decoder::pcm24: convert_frames<decode_pcm24>(raw, frames, channels, out); break;
    case decoder::pcm32: convert_frames<decode_pcm32>(raw, frames, channels, out); break;
    case decoder::float32: convert_frames<decode_float32>(raw, frames, channels, out); break;
    case decoder::float64: convert_frames<decode_float64>(raw, frames, channels, out); break;
    case decoder::alaw: convert_frames<decode_alaw>(raw, frames, channels, out); break;
    case decoder::mulaw: convert_frames<decode_mulaw>(raw, frames, channels, out); break;
    }
}

decoder decoder_for(unsigned encoding, unsigned bits) {
    if (encoding == QX_WAV_FLOAT) return bits == 32 ? decoder::float32 : decoder::float64;
    if (encoding == QX_WAV_ALAW) return decoder::alaw;
    if (encoding == QX_WAV_MULAW) return decoder::mulaw;
    return bits == 8 ? decoder::pcm8 : bits == 16 ? decoder::pcm16 : bits == 24 ? decoder::pcm24 : decoder::pcm32;
}

// What one walk over the chunks found, read two ways. The tolerant reading takes the last fmt
// chunk before the data whole (or the first one after it) and refuses one shorter than the
// record. The strict reading ends at the first data chunk and lets a fmt chunk shorter than the
// record fill the fields it covers, the others keeping an earlier chunk's values; fields that no
// chunk covered are refused at the data.
enum walk_outcome { WALK_PENDING, WALK_MISSING, WALK_TRUNCATED, WALK_SHORT_FMT, WALK_DATA };

struct chunk_walk {
    walk_outcome tolerant = WALK_PENDING;
    uint32_t tolerant_short_size = 0;
    unsigned char fmt[FMT_EXTENSIBLE_BYTES] = {};
    size_t fmt_bytes = 0;
    bool have_fmt = false, have_data = false;
    uint64_t data_pos = 0, data_size = 0;  // data_size: what the file holds of the data

    walk_outcome strict = WALK_PENDING;
    unsigned char strict_fmt[FMT_RECORD_BYTES] = {};
    bool strict_have_fmt = false;
    size_t strict_covered = 0;      // bytes of the record that some fmt chunk has given a value
    uint32_t strict_short_size = 0;  // the size of a fmt chunk that left bytes without one
    unsigned strict_subformat = 0;   // of an extensible fmt chunk, only to say what was refused
    uint64_t strict_data_pos = 0;
    uint32_t strict_data_size = 0;   // as declared
};

// Every chunk ends 8 + size bytes after its header begins, plus a pad byte when size is odd; a
// chunk header that does not fit the file ends the walk.
void walk_chunks(FILE *f, uint64_t end, chunk_walk &w) {
    for (uint64_t pos = 12; w.tolerant == WALK_PENDING || w.strict == WALK_PENDING;) {
        unsigned char header[8];
        if (pos + 8 > end || fseek(f, static_cast<long>(pos), SEEK_SET) != 0 ||
            fread(header, 1, sizeof header, f) != sizeof header)
            break;
        const uint32_t size = get_u32(header + 4);
        const uint64_t body = pos + 8;
        if (memcmp(header, "fmt ", 4) == 0) {
            unsigned char chunk[FMT_EXTENSIBLE_BYTES] = {};
            const size_t got = fread(chunk, 1, size < FMT_EXTENSIBLE_BYTES ? size : FMT_EXTENSIBLE_BYTES, f);
            if (w.strict == WALK_PENDING) {
                const size_t want = size < FMT_RECORD_BYTES ? size : FMT_RECORD_BYTES;
                if (got < want) {
                    w.strict = WALK_TRUNCATED;
                } else {
                    memcpy(w.strict_fmt, chunk, want);
                    w.strict_have_fmt = true;  // the last fmt chunk before the data wins
                    w.strict_covered = std::max(w.strict_covered, want);
                    if (w.strict_covered < FMT_RECORD_BYTES) w.strict_short_size = size;
                    w.strict_subformat = get_u16(w.strict_fmt) == FORMAT_EXTENSIBLE && size >= FMT_EXTENSIBLE_BYTES
                                             ? extensible_subformat(chunk, got)
                                             : 0;
                }
            }
            if (w.tolerant == WALK_PENDING) {
                if (size < FMT_RECORD_BYTES) {
                    w.tolerant = WALK_SHORT_FMT;
                    w.tolerant_short_size = size;
                } else if (got < FMT_RECORD_BYTES) {
                    w.tolerant = WALK_TRUNCATED;
                } else {
                    memcpy(w.fmt, chunk, sizeof w.fmt);
                    w.fmt_bytes = got;
                    w.have_fmt = true;
                    if (w.have_data) w.tolerant = WALK_DATA;
                }
            }
        } else if (memcmp(header, "data", 4) == 0) {
            if (w.strict == WALK_PENDING) {
                if (!w.strict_have_fmt || size == 0) {
                    w.strict = WALK_MISSING;
                } else if (w.strict_covered < FMT_RECORD_BYTES) {
                    w.strict = WALK_SHORT_FMT;
                } else {
                    w.strict = WALK_DATA;
                    w.strict_data_pos = body;
                    w.strict_data_size = size;
                }
            }
            if (w.tolerant == WALK_PENDING && !w.have_data) {
                w.have_data = true;
                w.data_pos = body;
                const uint64_t remaining = end - body;
                if (size == 0 || size == STREAMED_SIZE || size > remaining) {
                    // Streamed or cut short: the data runs to the end, and nothing after it counts.
                    w.data_size = remaining;
                    w.tolerant = w.have_fmt ? WALK_DATA : WALK_MISSING;
                } else {
                    w.data_size = size;
                    if (w.have_fmt) w.tolerant = WALK_DATA;
                }
            }
        }
        pos = body + size + (size & 1u);
    }
    if (w.strict == WALK_PENDING) w.strict = WALK_MISSING;
    if (w.tolerant == WALK_PENDING) w.tolerant = WALK_MISSING;
}

// The frames of a RIFF/WAVE file as a reading mode takes them.
struct wav_plan {
    decoder kind = decoder::pcm16;
    unsigned channels = 1;
    size_t frame_bytes = 2;
    uint64_t data_pos = 0;
    int64_t frames = 0;  // complete frames the file holds of the data
    uint32_t rate = 0;
    qx_wav_format format{};
};

// The refusals the two readings share, for a walk that found no usable fmt and data.
int walk_refusal(walk_outcome outcome, uint32_t short_size, char *err, size_t err_size) {
    if (outcome == WALK_TRUNCATED) QX_MESSAGE(QX_FAULT_FORMAT, "Truncated fmt chunk");
    else if (outcome == WALK_SHORT_FMT)
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid fmt chunk size: %u (at least 16 bytes required)", static_cast<unsigned>(short_size));
    else QX_MESSAGE(QX_FAULT_FORMAT, "Missing fmt or data chunk in WAV file");
    return -1;
}

// The strict check of what the walk found: integer PCM of 16, 24 or 32 bits and IEEE float of
// 32 bits (format tags 1 and 3), with the strict reading's refusals and messages. An extensible
// PCM or float file is refused as any other format; format_out then says what it holds, so that
// a caller can name the reader that takes it.
int strict_plan(const chunk_walk &w, uint64_t end, wav_plan &plan, qx_wav_format *format_out, char *err,
                size_t err_size) {
    if (w.strict != WALK_DATA) return walk_refusal(w.strict, w.strict_short_size, err, err_size);
    const unsigned format = get_u16(w.strict_fmt);
    const unsigned channels = get_u16(w.strict_fmt + 2);
    const unsigned bits = get_u16(w.strict_fmt + 14);
    if (format != FORMAT_PCM && format != FORMAT_IEEE_FLOAT) {
        const unsigned sub = w.strict_subformat;
        if (format_out && (sub == FORMAT_PCM || sub == FORMAT_IEEE_FLOAT))
            *format_out = qx_wav_format{static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(sub), 1};
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported WAV audio format: %d (only PCM or IEEE float supported)", static_cast<int>(format));
        return -1;
    }
    // IEEE float exists here in 32 bits only; a float file of 16 or 24 bits has no conversion.
    if ((bits != 16 && bits != 24 && bits != 32) || (format == FORMAT_IEEE_FLOAT && bits != 32)) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported bits per sample: %d", static_cast<int>(bits));
        return -1;
    }
    if (channels == 0) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid WAV channels/bits");
        return -1;
    }
    const uint32_t frame_bytes = (bits / 8u) * channels;  // the block-align field plays no part
    if (w.strict_data_size / frame_bytes == 0) {
        QX_MESSAGE(QX_FAULT_TOO_SHORT, "WAV data contains 0 frames");
        return -1;
    }
    // Only what the file holds: a header that declares 4 GiB in a 60-byte file gives what is there,
    // which may be no frame at all.
    const uint64_t available = end > w.strict_data_pos ? end - w.strict_data_pos : 0u;
    const uint64_t bytes = std::min<uint64_t>(available, w.strict_data_size);
    plan = wav_plan{decoder_for(format, bits), channels, frame_bytes, w.strict_data_pos,
                    static_cast<int64_t>(bytes / frame_bytes), get_u32(w.strict_fmt + 4),
                    qx_wav_format{static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(format), 0}};
    return 0;
}

// The tolerant check: also WAVE_FORMAT_EXTENSIBLE with the PCM or IEEE-float sub-format, 8-bit
// PCM, 64-bit float, A-law and mu-law.
int tolerant_plan(const chunk_walk &w, wav_plan &plan, char *err, size_t err_size) {
    if (w.tolerant != WALK_DATA) return walk_refusal(w.tolerant, w.tolerant_short_size, err, err_size);
    unsigned encoding = get_u16(w.fmt);
    const unsigned channels = get_u16(w.fmt + 2);
    const unsigned bits = get_u16(w.fmt + 14);
    const bool extensible = encoding == FORMAT_EXTENSIBLE;
    if (extensible) {
        encoding = extensible_subformat(w.fmt, w.fmt_bytes);
        if (encoding != FORMAT_PCM && encoding != FORMAT_IEEE_FLOAT) {
            QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported WAVE_FORMAT_EXTENSIBLE sub-format (only PCM or IEEE float supported)");
            return -1;
        }
    }
    if (encoding != QX_WAV_PCM && encoding != QX_WAV_FLOAT && encoding != QX_WAV_ALAW && encoding != QX_WAV_MULAW) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported WAV audio format: %d (only PCM, IEEE float, A-law or mu-law supported)",
                   static_cast<int>(encoding));
        return -1;
    }
    const bool bits_ok = encoding == QX_WAV_PCM     ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                         : encoding == QX_WAV_FLOAT ? (bits == 32 || bits == 64)
                                                    : bits == 8;
    if (!bits_ok) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported bits per sample: %d", static_cast<int>(bits));
        return -1;
    }
    if (channels == 0) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid WAV channels/bits");
        return -1;
    }
    const size_t frame_bytes = static_cast<size_t>(bits / 8u) * channels;
    const uint64_t frames = w.data_size / frame_bytes;
    if (frames == 0) {
        QX_MESSAGE(QX_FAULT_TOO_SHORT, "WAV data contains 0 frames");
        return -1;
    }
    if (frames > static_cast<uint64_t>(INT_MAX)) {
        QX_MESSAGE(QX_FAULT_TOO_LONG, "WAV data too long: %llu frames (at most %d)", static_cast<unsigned long long>(frames), INT_MAX);
        return -1;
    }
    plan = wav_plan{decoder_for(encoding, bits), channels, frame_bytes, w.data_pos, static_cast<int64_t>(frames),
                    get_u32(w.fmt + 4),
                    qx_wav_format{static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(encoding),
                                  extensible ? 1 : 0}};
    return 0;
}

// Decodes n frames from frame first of the plan's data into out, read with pread (so that
// readers on several threads share the descriptor); returns the complete frames that arrived.
int64_t read_wav_frames(int fd, const wav_plan &plan, int64_t first, int64_t n, float *out) {
    const size_t block_frames = plan.frame_bytes >= BLOCK_BYTES ? 1 : BLOCK_BYTES / plan.frame_bytes;
    const size_t block_bytes = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(block_frames))) * plan.frame_bytes;
    unsigned char *block = static_cast<unsigned char *>(malloc(block_bytes > 0 ? block_bytes : 1));
    if (!block) return -1;
    int64_t done = 0;
    while (done < n) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(n - done, static_cast<int64_t>(block_frames)));
        const uint64_t at = plan.data_pos + static_cast<uint64_t>(first + done) * plan.frame_bytes;
        size_t bytes = 0;
        while (bytes < want * plan.frame_bytes) {
            const ssize_t r = pread(fd, block + bytes, want * plan.frame_bytes - bytes, static_cast<off_t>(at + bytes));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            bytes += static_cast<size_t>(r);
        }
        const size_t got = bytes / plan.frame_bytes;
        decode(plan.kind, block, got, plan.channels, out + done);
        done += static_cast<int64_t>(got);
        if (got < want) break;
    }
    free(block);
    return done;
}

// An opened input: a RIFF/WAVE file with the plan of its mode, or (QX_AUDIO_ANY) a file for
// libsndfile. 0 with *f open (its FILE kept for the caller), or -1 with *f closed and the message.
enum opened_kind { OPENED_WAV, OPENED_CODED };
int open_input(const char *path, qx_wav_mode mode, FILE **out, opened_kind *kind, wav_plan *plan,
               qx_wav_format *format_out, char *err, size_t err_size) {
    FILE *f = nullptr;
    const int opened = qx_open_regular(path, &f);
    if (opened == QX_OPEN_NOT_REGULAR) {
        QX_MESSAGE(QX_FAULT_READ, "Not a regular file: %s", path);
        return -1;
    }
    if (opened != QX_OPEN_OK) {
        QX_MESSAGE(errno == ENOENT || errno == ENOTDIR ? QX_FAULT_NOT_FOUND : QX_FAULT_READ, "Failed to open input file: %s", path);
        return -1;
    }
    unsigned char riff[12];
    if (fread(riff, 1, sizeof riff, f) != sizeof riff) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Failed to read RIFF header");
        return -1;
    }
    if (memcmp(riff, "RIFF", 4) != 0 || memcmp(riff + 8, "WAVE", 4) != 0) {
        if (mode == QX_AUDIO_ANY) {
            *out = f;
            *kind = OPENED_CODED;
            return 0;
        }
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Not a valid RIFF/WAVE file");
        return -1;
    }
    long file_end = -1;
    if (fseek(f, 0, SEEK_END) == 0) file_end = ftell(f);
    if (file_end < 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_READ, "Failed to seek in input file: %s", path);
        return -1;
    }
    chunk_walk walk;
    walk_chunks(f, static_cast<uint64_t>(file_end), walk);
    const int planned = mode == QX_WAV_STRICT ? strict_plan(walk, static_cast<uint64_t>(file_end), *plan, format_out, err, err_size)
                                              : tolerant_plan(walk, *plan, err, err_size);
    if (planned != 0) {
        fclose(f);
        return -1;
    }
    *out = f;
    *kind = OPENED_WAV;
    return 0;
}

// The writer's samples (pcm16_truncated), little-endian.
void encode_pcm16(const float *samples, size_t count, unsigned char *pcm) {
    for (size_t i = 0; i < count; ++i) put_u16(pcm + 2 * i, static_cast<uint16_t>(pcm16_truncated(samples[i])));
}

}  // namespace

void qx_wav_header16(unsigned char *header, uint32_t count, uint32_t rate) {
    const uint32_t data_bytes = 2u * count;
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
}

void qx_wav_pcm16_bytes(const int16_t *samples, size_t count, unsigned char *out) {
    for (size_t i = 0; i < count; ++i) put_u16(out + 2 * i, static_cast<uint16_t>(samples[i]));
}

int qx_wav_read(const char *path, qx_wav_t *record, char *err, size_t err_size) {
    return qx_wav_read_mode(path, record, QX_WAV_STRICT, nullptr, err, err_size);
}

int qx_wav_read_mode(const char *path, qx_wav_t *record, qx_wav_mode mode, qx_wav_format *format_out, char *err,
                     size_t err_size) {
    return qx_wav_read_head(path, record, mode, format_out, nullptr, nullptr, err, err_size);
}

int qx_wav_read_head(const char *path, qx_wav_t *record, qx_wav_mode mode, qx_wav_format *format_out,
                     qx_frame_limit limit, void *user, char *err, size_t err_size) {
    if (!path || !record) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid arguments");
        return -1;
    }
    *record = qx_wav_t{nullptr, 0, 0};
    FILE *f = nullptr;
    opened_kind kind = OPENED_WAV;
    wav_plan plan;
    if (open_input(path, mode, &f, &kind, &plan, format_out, err, err_size) != 0) return -1;
    // The coded formats state their rate before any sample: the limit is asked inside.
    if (kind == OPENED_CODED) return qx_sound_file_read(f, path, record, format_out, limit, user, err, err_size);

    int64_t frames = plan.frames;
    if (limit) {
        // A caller that needs the start only: no more is read or allocated (a sparse 1 GiB file
        // for a 30 s clip reads 30 s).
        const int64_t wanted = std::max<int64_t>(limit(static_cast<int>(plan.rate), user), 1);
        frames = std::min(frames, wanted);
    }
    // At least one element, so that a successful read never holds a null array and malloc(0)
    // is never asked for.
    float *out = static_cast<float *>(malloc(static_cast<size_t>(frames > 0 ? frames : 1) * sizeof(float)));
    const int64_t used = out ? read_wav_frames(fileno(f), plan, 0, frames, out) : -1;
    fclose(f);
    if (used < 0) {
        free(out);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %d samples", static_cast<int>(frames));
        return -1;
    }
    // The file may have shrunk since its size was taken: only complete frames that arrived count.
    record->samples = out;
    record->num_frames = static_cast<int>(used);
    // Not validated: a rate beyond INT_MAX wraps to a negative int, which the resampler refuses.
    record->sample_rate = static_cast<int>(plan.rate);
    if (format_out) *format_out = plan.format;
    return 0;
}

struct qx_audio_source {
    FILE *file = nullptr;
    wav_plan plan;                     // a RIFF/WAVE file
    qx_sound_source *coded = nullptr;  // any other (QX_AUDIO_ANY)
};

qx_audio_source *qx_audio_open(const char *path, qx_wav_mode mode, qx_wav_format *format_out, char *err,
                               size_t err_size) {
    if (!path) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid arguments");
        return nullptr;
    }
    FILE *f = nullptr;
    opened_kind kind = OPENED_WAV;
    wav_plan plan;
    if (open_input(path, mode, &f, &kind, &plan, format_out, err, err_size) != 0) return nullptr;
    auto *source = new (std::nothrow) qx_audio_source;
    if (!source) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %s", path);
        return nullptr;
    }
    if (kind == OPENED_CODED) {
        source->coded = qx_sound_open(f, path, format_out, err, err_size);
        if (!source->coded) {
            delete source;
            return nullptr;
        }
        return source;
    }
    source->file = f;
    source->plan = plan;
    if (format_out) *format_out = plan.format;
    return source;
}

int qx_audio_rate(const qx_audio_source *source) {
    return source->coded ? qx_sound_rate(source->coded) : static_cast<int>(source->plan.rate);
}

int64_t qx_audio_frames(const qx_audio_source *source) {
    return source->coded ? qx_sound_frames(source->coded) : source->plan.frames;
}

int64_t qx_audio_read(qx_audio_source *source, int64_t first, int n, float *out, char *err, size_t err_size) {
    if (!source || first < 0 || n < 0 || (!out && n > 0)) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid arguments");
        return -1;
    }
    if (source->coded) return qx_sound_read(source->coded, first, n, out, err, err_size);
    const int64_t wanted = std::min<int64_t>(n, std::max<int64_t>(source->plan.frames - first, 0));
    const int64_t got = wanted > 0 ? read_wav_frames(fileno(source->file), source->plan, first, wanted, out) : 0;
    if (got < 0) QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %d samples", n);
    return got;
}

int64_t qx_audio_scan(qx_audio_source *source, qx_audio_visit visit, void *user, char *err, size_t err_size) {
    constexpr int SCAN_FRAMES = 1 << 16;
    float *block = static_cast<float *>(malloc(SCAN_FRAMES * sizeof(float)));
    if (!block) {
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %d samples", SCAN_FRAMES);
        return -1;
    }
    int64_t done = 0;
    for (;;) {
        const int64_t got = qx_audio_read(source, done, SCAN_FRAMES, block, err, err_size);
        if (got < 0) {
            free(block);
            return -1;
        }
        if (got > 0 && visit) visit(block, static_cast<int>(got), user);
        done += got;
        if (got < SCAN_FRAMES) break;
        if (source->coded && done > INT_MAX) break;
    }
    free(block);
    if (source->coded) {
        // The refusals of a whole read of the file.
        if (done > INT_MAX) {
            QX_MESSAGE(QX_FAULT_TOO_LONG, "Audio data too long (at most %d frames)", INT_MAX);
            return -1;
        }
        if (done == 0) {
            QX_MESSAGE(QX_FAULT_TOO_SHORT, "Audio data contains 0 frames");
            return -1;
        }
    } else {
        // The file may have shrunk since its size was taken: only complete frames that arrived count.
        source->plan.frames = done;
    }
    return done;
}

void qx_audio_close(qx_audio_source *source) {
    if (!source) return;
    qx_sound_close(source->coded);
    if (source->file) fclose(source->file);
    delete source;
}

int qx_wav_write(const char *path, const float *samples, int count, int sample_rate, char *err, size_t err_size) {
    if (!path || !samples || count <= 0 || sample_rate <= 0) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid WAV write arguments");
        return -1;
    }
    if (static_cast<uint32_t>(count) > MAX_WRITE_COUNT) {
        QX_MESSAGE(QX_FAULT_TOO_LONG, "Too many samples for a WAV file: %d (at most 2147483629)", count);
        return -1;
    }

    // Written beside the target and renamed into place: a failure leaves the path as it was.
    qx_output_file output;
    if (qx_output_open(&output, path) != 0) {
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to create output WAV file: %s", path);
        return -1;
    }
    FILE *f = output.stream;

    // Sizes in 32-bit arithmetic; none of them wraps for the counts accepted above.
    const uint32_t data_bytes = 2u * static_cast<uint32_t>(count);
    unsigned char header[QX_WAV_HEADER_BYTES];
    qx_wav_header16(header, static_cast<uint32_t>(count), static_cast<uint32_t>(sample_rate));

    // Four writes: RIFF header, fmt chunk header, fmt body, data chunk header.
    static const size_t parts[][2] = {{0, 12}, {12, 8}, {20, 16}, {36, 8}};
    for (const auto &part : parts) {
        if (fwrite(header + part[0], 1, part[1], f) != part[1]) {
            qx_output_discard(&output);
            QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s: %s", path, strerror(errno));
            return -1;
        }
    }

    unsigned char *pcm = static_cast<unsigned char *>(malloc(data_bytes));
    if (!pcm) {
        qx_output_discard(&output);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for output PCM buffer");
        return -1;
    }
    encode_pcm16(samples, static_cast<size_t>(count), pcm);
    const bool written = fwrite(pcm, 1, data_bytes, f) == data_bytes;
    const int write_errno = errno;
    free(pcm);
    if (!written) {
        qx_output_discard(&output);
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s: %s", path, strerror(write_errno));
        return -1;
    }
    // The commit flushes what the stream still buffers: a full disk may show only here.
    if (qx_output_commit(&output) != 0) {
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s: %s", path, strerror(errno));
        return -1;
    }
    return 0;
}

void qx_wav_free(qx_wav_t *record) {
    if (!record || !record->samples) return;
    free(record->samples);
    *record = qx_wav_t{nullptr, 0, 0};
}

struct qx_wav_stream {
    std::string path;
    qx_output_file output;  // the temporary file beside the target (safe_output.h)
    uint32_t rate = 0;
    uint64_t count = 0;
    bool failed = false;
};

qx_wav_stream *qx_wav_stream_open(const char *path, int sample_rate, char *err, size_t err_size) {
    if (!path || !path[0] || sample_rate <= 0) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid WAV write arguments");
        return nullptr;
    }
    // The header is filled in at the end, by a seek that a device or a pipe does not allow.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to create output WAV file: %s (not a regular file)", path);
        return nullptr;
    }
    auto *stream = new (std::nothrow) qx_wav_stream;
    if (!stream) {
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for output PCM buffer");
        return nullptr;
    }
    stream->path = path;
    stream->rate = static_cast<uint32_t>(sample_rate);
    if (qx_output_open(&stream->output, path) != 0) {
        delete stream;
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to create output WAV file: %s", path);
        return nullptr;
    }
    unsigned char header[QX_WAV_HEADER_BYTES];
    qx_wav_header16(header, 0, stream->rate);
    if (fwrite(header, 1, sizeof header, stream->output.stream) != sizeof header) {
        qx_wav_stream_abort(stream);
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to create output WAV file: %s", path);
        return nullptr;
    }
    return stream;
}

int qx_wav_stream_write(qx_wav_stream *stream, const float *samples, int count, char *err, size_t err_size) {
    if (!stream || stream->failed || (!samples && count > 0) || count < 0) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid WAV write arguments");
        return -1;
    }
    if (stream->count + static_cast<uint64_t>(count) > MAX_WRITE_COUNT) {
        stream->failed = true;
        QX_MESSAGE(QX_FAULT_TOO_LONG, "Too many samples for a WAV file: %llu (at most 2147483629)",
                       static_cast<unsigned long long>(stream->count + static_cast<uint64_t>(count)));
        return -1;
    }
    unsigned char pcm[8192];
    for (int done = 0; done < count;) {
        const int n = count - done < 4096 ? count - done : 4096;
        encode_pcm16(samples + done, static_cast<size_t>(n), pcm);
        if (fwrite(pcm, 1, 2u * static_cast<size_t>(n), stream->output.stream) != 2u * static_cast<size_t>(n)) {
            stream->failed = true;
            QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s: %s", stream->path.c_str(), strerror(errno));
            return -1;
        }
        done += n;
    }
    stream->count += static_cast<uint64_t>(count);
    return 0;
}

int qx_wav_stream_finish(qx_wav_stream *stream, char *err, size_t err_size) {
    if (!stream) {
        QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid WAV write arguments");
        return -1;
    }
    if (stream->failed || stream->count == 0) {
        const bool empty = !stream->failed;
        const std::string path = stream->path;
        qx_wav_stream_abort(stream);
        if (empty) QX_MESSAGE(QX_FAULT_ARGUMENT, "Invalid WAV write arguments");
        else QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s", path.c_str());
        return -1;
    }
    unsigned char header[QX_WAV_HEADER_BYTES];
    qx_wav_header16(header, static_cast<uint32_t>(stream->count), stream->rate);
    // The sizes, then everything to the disk before the name changes (the commit): a crash
    // leaves either the old file or the whole new one.
    FILE *f = stream->output.stream;
    if (fseek(f, 0, SEEK_SET) != 0 || fwrite(header, 1, sizeof header, f) != sizeof header) {
        const std::string path = stream->path;
        const int saved = errno;
        qx_wav_stream_abort(stream);
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s: %s", path.c_str(), strerror(saved));
        return -1;
    }
    if (qx_output_commit(&stream->output) != 0) {
        const int saved = errno;
        QX_MESSAGE(QX_FAULT_WRITE, "Failed to write output WAV file: %s: %s", stream->path.c_str(), strerror(saved));
        delete stream;
        return -1;
    }
    delete stream;
    return 0;
}

void qx_wav_stream_abort(qx_wav_stream *stream) {
    if (!stream) return;
    qx_output_discard(&stream->output);
    delete stream;
}
