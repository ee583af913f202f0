// WAV files assembled byte by byte for the reader's and writer's tests: RIFF chunks with their
// pad bytes, fmt bodies of any format, and sample data of every supported encoding.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace wav_fixture {

using bytes = std::vector<uint8_t>;

inline void put_u16(bytes &b, unsigned v) {
    b.push_back(static_cast<uint8_t>(v & 0xFFu));
    b.push_back(static_cast<uint8_t>((v >> 8) & 0xFFu));
}

inline void put_u32(bytes &b, uint32_t v) {
    put_u16(b, v & 0xFFFFu);
    put_u16(b, v >> 16);
}

inline void put_id(bytes &b, const char *id) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id[i]));
}

inline uint16_t get_u16(const bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

inline uint32_t get_u32(const bytes &b, size_t at) {
    return static_cast<uint32_t>(get_u16(b, at)) | (static_cast<uint32_t>(get_u16(b, at + 2)) << 16);
}

inline bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A chunk whose size field says what it holds, with the pad byte RIFF adds after an odd size.
inline bytes chunk(const char *id, const bytes &payload) {
    bytes b;
    put_id(b, id);
    put_u32(b, static_cast<uint32_t>(payload.size()));
    b.insert(b.end(), payload.begin(), payload.end());
    if (payload.size() % 2) b.push_back(0);
    return b;
}

// A chunk header declaring size bytes followed by payload as it is (no pad byte): for sizes
// that do not match what follows.
inline bytes chunk_declared(const char *id, uint32_t size, const bytes &payload = {}) {
    bytes b;
    put_id(b, id);
    put_u32(b, size);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The 16-byte format record; byte rate and block align are filled in consistently although the
// reader ignores them.
inline bytes fmt_body(unsigned format, unsigned channels, uint32_t rate, unsigned bits) {
    bytes b;
    put_u16(b, format);
    put_u16(b, channels);
    put_u32(b, rate);
    put_u32(b, rate * channels * (bits / 8));
    put_u16(b, channels * (bits / 8));
    put_u16(b, bits);
    return b;
}

inline bytes fmt_chunk(unsigned format, unsigned channels, uint32_t rate, unsigned bits) {
    return chunk("fmt ", fmt_body(format, channels, rate, bits));
}

// "RIFF", a size of 4 + the chunks, "WAVE", the chunks.
inline bytes riff(std::initializer_list<bytes> chunks) {
    bytes body = cat(chunks);
    bytes b;
    put_id(b, "RIFF");
    put_u32(b, static_cast<uint32_t>(4 + body.size()));
    put_id(b, "WAVE");
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

inline bytes pcm16(std::initializer_list<int> samples) {
    bytes b;
    for (int s : samples) put_u16(b, static_cast<uint16_t>(static_cast<int16_t>(s)));
    return b;
}

inline bytes pcm16(const std::vector<int16_t> &samples) {
    bytes b;
    for (int16_t s : samples) put_u16(b, static_cast<uint16_t>(s));
    return b;
}

inline bytes pcm32(std::initializer_list<int32_t> samples) {
    bytes b;
    for (int32_t s : samples) put_u32(b, static_cast<uint32_t>(s));
    return b;
}

inline bytes float32(std::initializer_list<float> samples) {
    bytes b;
    for (float s : samples) {
        uint32_t u;
        memcpy(&u, &s, 4);
        put_u32(b, u);
    }
    return b;
}

// A canonical file: one fmt chunk, one data chunk.
inline bytes wav(unsigned format, unsigned channels, uint32_t rate, unsigned bits, const bytes &data) {
    return riff({fmt_chunk(format, channels, rate, bits), chunk("data", data)});
}

// A 16-bit PCM file; samples are interleaved when channels > 1.
inline bytes wav16(const std::vector<int16_t> &samples, unsigned channels = 1, uint32_t rate = 16000) {
    return wav(1, channels, rate, 16, pcm16(samples));
}

}  // namespace wav_fixture
