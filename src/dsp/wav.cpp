// WAV reader and writer. All multi-byte fields are little-endian and are
// assembled byte by byte, so nothing here depends on the host's byte order.
#include "wav.h"

#include <sys/stat.h>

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

#include "qx_message.h"
#include "regular_file.h"
#include "safe_output.h"
#include "sound_file.h"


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

// Samples are converted in pieces of about this many bytes, so that no second copy of the whole
// data is ever held.
constexpr size_t BLOCK_BYTES = size_t{1} << 20;

// Reads frames of frame_bytes each from f in blocks and decodes them into out; returns the
// number of complete frames that arrived.
template <typename Decode>
size_t read_blocks(FILE *f, size_t frames, unsigned channels, unsigned char *block, size_t block_frames, float *out) {
    const size_t frame_bytes = Decode::bytes * channels;
    size_t done = 0;
    while (done < frames) {
        const size_t want = frames - done < block_frames ? frames - done : block_frames;
        const size_t got = fread(block, 1, want * frame_bytes, f) / frame_bytes;
        convert_frames<Decode>(block, got, channels, out + done);
        done += got;
        if (got < want) break;
    }
    return done;
}

// The tolerant reader, from just after the RIFF header; closes f on every path.
int read_any(FILE *f, const char *path, qx_wav_t *record, qx_wav_format *format, qx_frame_limit limit, void *user,
             char *err, size_t err_size) {
    long file_end = -1;
    if (fseek(f, 0, SEEK_END) == 0) file_end = ftell(f);
    if (file_end < 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_READ, "Failed to seek in input file: %s", path);
        return -1;
    }
    const uint64_t end = static_cast<uint64_t>(file_end);

    // The walk visits every chunk, so that a fmt chunk after the data is found. The last fmt
    // chunk before the data wins (as in the strict walk); after the data only a first one counts.
    unsigned char fmt[FMT_EXTENSIBLE_BYTES] = {};
    size_t fmt_bytes = 0;
    bool have_fmt = false, have_data = false;
    uint64_t data_pos = 0, data_size = 0;
    for (uint64_t pos = 12; pos + 8 <= end;) {
        unsigned char header[8];
        if (fseek(f, static_cast<long>(pos), SEEK_SET) != 0 || fread(header, 1, sizeof header, f) != sizeof header) break;
        const uint32_t size = get_u32(header + 4);
        const uint64_t body = pos + 8;
        if (memcmp(header, "fmt ", 4) == 0 && !(have_fmt && have_data)) {
            if (size < FMT_RECORD_BYTES) {
                fclose(f);
                QX_MESSAGE(QX_FAULT_FORMAT, "Invalid fmt chunk size: %u (at least 16 bytes required)", static_cast<unsigned>(size));
                return -1;
            }
            const size_t want = size < FMT_EXTENSIBLE_BYTES ? size : FMT_EXTENSIBLE_BYTES;
            memset(fmt, 0, sizeof fmt);
            fmt_bytes = fread(fmt, 1, want, f);
            if (fmt_bytes < FMT_RECORD_BYTES) {
                fclose(f);
                QX_MESSAGE(QX_FAULT_FORMAT, "Truncated fmt chunk");
                return -1;
            }
            have_fmt = true;
        } else if (memcmp(header, "data", 4) == 0 && !have_data) {
            have_data = true;
            data_pos = body;
            const uint64_t remaining = end - body;
            if (size == 0 || size == STREAMED_SIZE || size > remaining) {
                data_size = remaining;  // streamed or cut short: the data runs to the end
                break;
            }
            data_size = size;
        }
        pos = body + size + (size & 1u);
    }
    if (!have_fmt || !have_data) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Missing fmt or data chunk in WAV file");
        return -1;
    }

    unsigned encoding = get_u16(fmt);
    const unsigned channels = get_u16(fmt + 2);
    const uint32_t rate = get_u32(fmt + 4);
    const unsigned bits = get_u16(fmt + 14);
    const bool extensible = encoding == FORMAT_EXTENSIBLE;
    if (extensible) {
        encoding = extensible_subformat(fmt, fmt_bytes);
        if (encoding != FORMAT_PCM && encoding != FORMAT_IEEE_FLOAT) {
            fclose(f);
            QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported WAVE_FORMAT_EXTENSIBLE sub-format (only PCM or IEEE float supported)");
            return -1;
        }
    }
    if (encoding != QX_WAV_PCM && encoding != QX_WAV_FLOAT && encoding != QX_WAV_ALAW && encoding != QX_WAV_MULAW) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported WAV audio format: %d (only PCM, IEEE float, A-law or mu-law supported)",
                       static_cast<int>(encoding));
        return -1;
    }
    const bool bits_ok = encoding == QX_WAV_PCM     ? (bits == 8 || bits == 16 || bits == 24 || bits == 32)
                         : encoding == QX_WAV_FLOAT ? (bits == 32 || bits == 64)
                                                    : bits == 8;
    if (!bits_ok) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported bits per sample: %d", static_cast<int>(bits));
        return -1;
    }
    if (channels == 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid WAV channels/bits");
        return -1;
    }
    const size_t frame_bytes = static_cast<size_t>(bits / 8u) * channels;
    uint64_t frames = data_size / frame_bytes;
    if (frames == 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_TOO_SHORT, "WAV data contains 0 frames");
        return -1;
    }
    if (frames > static_cast<uint64_t>(INT_MAX)) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_TOO_LONG, "WAV data too long: %llu frames (at most %d)", static_cast<unsigned long long>(frames), INT_MAX);
        return -1;
    }
    const uint64_t wanted = limit ? static_cast<uint64_t>(std::max<int64_t>(limit(static_cast<int>(rate), user), 0)) : frames;
    if (wanted < frames) frames = wanted > 0 ? wanted : 1;
    float *out = static_cast<float *>(malloc(static_cast<size_t>(frames) * sizeof(float)));
    if (!out) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %d samples", static_cast<int>(frames));
        return -1;
    }
    const size_t block_frames = frame_bytes >= BLOCK_BYTES ? 1 : BLOCK_BYTES / frame_bytes;
    unsigned char *block = static_cast<unsigned char *>(malloc(block_frames * frame_bytes));
    if (!block || fseek(f, static_cast<long>(data_pos), SEEK_SET) != 0) {
        free(block);
        free(out);
        fclose(f);
        QX_MESSAGE(block ? QX_FAULT_READ : QX_FAULT_MEMORY, block ? "Failed to seek in input file: %s" : "Memory allocation failed for %s", path);
        return -1;
    }
    const size_t n = static_cast<size_t>(frames);
    size_t used;
    if (encoding == QX_WAV_FLOAT) {
        used = bits == 32 ? read_blocks<decode_float32>(f, n, channels, block, block_frames, out)
                          : read_blocks<decode_float64>(f, n, channels, block, block_frames, out);
    } else if (encoding == QX_WAV_ALAW) {
        used = read_blocks<decode_alaw>(f, n, channels, block, block_frames, out);
    } else if (encoding == QX_WAV_MULAW) {
        used = read_blocks<decode_mulaw>(f, n, channels, block, block_frames, out);
    } else if (bits == 8) {
        used = read_blocks<decode_pcm8>(f, n, channels, block, block_frames, out);
    } else if (bits == 16) {
        used = read_blocks<decode_pcm16>(f, n, channels, block, block_frames, out);
    } else if (bits == 24) {
        used = read_blocks<decode_pcm24>(f, n, channels, block, block_frames, out);
    } else {
        used = read_blocks<decode_pcm32>(f, n, channels, block, block_frames, out);
    }
    free(block);
    fclose(f);

    record->samples = out;
    record->num_frames = static_cast<int>(used);
    record->sample_rate = static_cast<int>(rate);
    if (format) *format = qx_wav_format{static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(encoding),
                                        extensible ? 1 : 0};
    return 0;
}

// The writer's samples: above 1 is 32767, below -1 is -32767, NaN is 0, the rest x * 32767
// truncated toward zero (so -32768 is never written).
void encode_pcm16(const float *samples, size_t count, unsigned char *pcm) {
    for (size_t i = 0; i < count; ++i) {
        const float x = samples[i];
        int v;
        if (std::isnan(x)) {
            v = 0;
        } else if (x > 1.0f) {
            v = 32767;
        } else if (x < -1.0f) {
            v = -32767;
        } else {
            v = static_cast<int>(x * 32767.0f);
        }
        put_u16(pcm + 2 * i, static_cast<uint16_t>(static_cast<int16_t>(v)));
    }
}

// The writer's 44-byte header for count samples at rate Hz.
void make_header(unsigned char *header, uint32_t count, uint32_t rate) {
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

}  // namespace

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
            // The coded formats state their rate before any sample: the limit is asked inside.
            return qx_sound_file_read(f, path, record, format_out, limit, user, err, err_size);
        }
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Not a valid RIFF/WAVE file");
        return -1;
    }
    if (mode != QX_WAV_STRICT) return read_any(f, path, record, format_out, limit, user, err, err_size);

    // The chunk walk. Every chunk ends 8 + size bytes after its header begins, plus a pad byte
    // when size is odd. Skips are relative seeks whose result is not tested: a seek past the end
    // shows up as the short read of the next chunk header.
    unsigned char fmt[FMT_RECORD_BYTES] = {};
    unsigned subformat = 0;  // of an extensible fmt chunk, only to tell the caller what was refused
    bool have_fmt = false;
    size_t fmt_covered = 0;      // bytes of the record that some fmt chunk has given a value
    uint32_t short_fmt_size = 0;  // the size of a fmt chunk that left bytes without one
    uint32_t data_size = 0;
    long data_pos = -1;
    for (;;) {
        unsigned char header[8];
        if (fread(header, 1, sizeof header, f) != sizeof header) {
            fclose(f);
            QX_MESSAGE(QX_FAULT_FORMAT, "Missing fmt or data chunk in WAV file");
            return -1;
        }
        const uint32_t size = get_u32(header + 4);
        const long pad = static_cast<long>(size & 1u);
        if (memcmp(header, "fmt ", 4) == 0) {
            // A fmt chunk shorter than the record fills the fields it covers; the others keep an
            // earlier chunk's values. Fields that no chunk covered are refused at the data.
            const size_t want = size < FMT_RECORD_BYTES ? size : FMT_RECORD_BYTES;
            if (fread(fmt, 1, want, f) != want) {
                fclose(f);
                QX_MESSAGE(QX_FAULT_FORMAT, "Truncated fmt chunk");
                return -1;
            }
            have_fmt = true;  // the last fmt chunk before the data wins
            if (want > fmt_covered) fmt_covered = want;
            if (fmt_covered < FMT_RECORD_BYTES) short_fmt_size = size;
            long skip = static_cast<long>(size - want) + pad;
            subformat = 0;
            if (get_u16(fmt) == FORMAT_EXTENSIBLE && size >= FMT_EXTENSIBLE_BYTES) {
                unsigned char extended[FMT_EXTENSIBLE_BYTES];
                memcpy(extended, fmt, FMT_RECORD_BYTES);
                const size_t rest = FMT_EXTENSIBLE_BYTES - FMT_RECORD_BYTES;
                if (fread(extended + FMT_RECORD_BYTES, 1, rest, f) == rest) {
                    subformat = extensible_subformat(extended, FMT_EXTENSIBLE_BYTES);
                    skip -= static_cast<long>(rest);
                } else {
                    skip = 0;  // at the end of the file already: the next header read fails
                }
            }
            (void)fseek(f, skip, SEEK_CUR);
        } else if (memcmp(header, "data", 4) == 0) {
            if (!have_fmt || size == 0) {
                fclose(f);
                QX_MESSAGE(QX_FAULT_FORMAT, "Missing fmt or data chunk in WAV file");
                return -1;
            }
            if (fmt_covered < FMT_RECORD_BYTES) {
                fclose(f);
                QX_MESSAGE(QX_FAULT_FORMAT, "Invalid fmt chunk size: %u (at least 16 bytes required)",
                               static_cast<unsigned>(short_fmt_size));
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
        // The message stays the plain refusal; a caller that can offer the tolerant reader learns
        // that this file is one it would take.
        if (format_out && (subformat == FORMAT_PCM || subformat == FORMAT_IEEE_FLOAT))
            *format_out = qx_wav_format{static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(subformat), 1};
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported WAV audio format: %d (only PCM or IEEE float supported)", static_cast<int>(format));
        return -1;
    }
    // IEEE float exists here in 32 bits only; a float file of 16 or 24 bits has no conversion.
    if ((bits != 16 && bits != 24 && bits != 32) || (format == FORMAT_IEEE_FLOAT && bits != 32)) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Unsupported bits per sample: %d", static_cast<int>(bits));
        return -1;
    }
    if (channels == 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid WAV channels/bits");
        return -1;
    }
    const uint32_t frame_bytes = (bits / 8u) * channels;  // the block-align field plays no part
    const uint32_t declared_frames = data_size / frame_bytes;
    if (declared_frames == 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_TOO_SHORT, "WAV data contains 0 frames");
        return -1;
    }

    // Read only what the file holds: a header that declares 4 GiB in a 60-byte file must not make
    // the reader ask for 4 GiB. The frames returned are the complete ones that arrived either way.
    long end = -1;
    if (data_pos >= 0 && fseek(f, 0, SEEK_END) == 0) end = ftell(f);
    if (end < 0 || fseek(f, data_pos, SEEK_SET) != 0) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_READ, "Failed to seek in input file: %s", path);
        return -1;
    }
    const uint64_t available = end > data_pos ? static_cast<uint64_t>(end - data_pos) : 0u;
    uint32_t read_bytes = available < data_size ? static_cast<uint32_t>(available) : data_size;
    if (limit) {
        // A caller that needs the start only: no more is read or allocated (a sparse 1 GiB file
        // for a 30 s clip reads 30 s).
        const int64_t wanted = std::max<int64_t>(limit(static_cast<int>(rate), user), 1);
        if (static_cast<uint64_t>(wanted) < read_bytes / frame_bytes) read_bytes = static_cast<uint32_t>(wanted) * frame_bytes;
    }
    const uint32_t frames = read_bytes / frame_bytes;

    // At least one element each, so that a successful read never holds a null array and
    // malloc(0) is never asked for.
    float *out = static_cast<float *>(malloc((frames > 0 ? frames : 1u) * sizeof(float)));
    if (!out) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %d samples", static_cast<int>(frames));
        return -1;
    }
    unsigned char *raw = static_cast<unsigned char *>(malloc(read_bytes > 0 ? read_bytes : 1u));
    if (!raw) {
        free(out);
        fclose(f);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %u raw bytes", static_cast<unsigned>(read_bytes));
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
    if (format_out) *format_out = qx_wav_format{static_cast<int>(channels), static_cast<int>(bits), static_cast<int>(format), 0};
    return 0;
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
    unsigned char header[WAV_HEADER_BYTES];
    make_header(header, static_cast<uint32_t>(count), static_cast<uint32_t>(sample_rate));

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
    unsigned char header[WAV_HEADER_BYTES];
    make_header(header, 0, stream->rate);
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
    unsigned char header[WAV_HEADER_BYTES];
    make_header(header, static_cast<uint32_t>(stream->count), stream->rate);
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
