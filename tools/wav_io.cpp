#include "wav_io.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <numbers>

namespace kt_tool {

namespace {

constexpr uint16_t FORMAT_PCM = 1;
constexpr uint16_t FORMAT_FLOAT = 3;
constexpr uint16_t FORMAT_EXTENSIBLE = 0xFFFE;

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
void put16(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t *p, uint32_t v) {
    put16(p, v);
    put16(p + 2, v >> 16);
}

bool read_all(const std::string &path, std::vector<uint8_t> &bytes, std::string &error) {
    file_ptr f(fopen(path.c_str(), "rb"));
    if (!f) {
        error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) bytes.insert(bytes.end(), buf, buf + n);
    if (ferror(f.get())) {
        error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

// One sample of the given format, scaled to [-1, 1) for integers.
float decode(const uint8_t *p, uint16_t format, int bits) {
    if (format == FORMAT_FLOAT) {
        if (bits == 32) {
            float v;
            const uint32_t u = le32(p);
            memcpy(&v, &u, sizeof v);
            return v;
        }
        double v;
        const uint64_t u = static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
        memcpy(&v, &u, sizeof v);
        return static_cast<float>(v);
    }
    switch (bits) {
    case 8: return static_cast<float>(static_cast<int>(p[0]) - 128) / 128.0f;  // unsigned, by the format's rule
    case 16: return static_cast<float>(static_cast<int16_t>(le16(p))) / 32768.0f;
    case 24: {
        const int32_t v = static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                               static_cast<uint32_t>(p[2]) << 24) >> 8;
        return static_cast<float>(v) / 8388608.0f;
    }
    default: return static_cast<float>(static_cast<double>(static_cast<int32_t>(le32(p))) / 2147483648.0);
    }
}

}  // namespace

bool read_wav(const std::string &path, wav_audio &out, std::string &error) {
    std::vector<uint8_t> bytes;
    if (!read_all(path, bytes, error)) return false;
    if (bytes.size() < 12 || memcmp(bytes.data(), "RIFF", 4) != 0 || memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
        error = path + ": not a RIFF/WAVE file";
        return false;
    }
    const uint8_t *fmt = nullptr;
    size_t fmt_size = 0;
    const uint8_t *data = nullptr;
    size_t data_bytes = 0;
    // Chunks in any order; sizes that run past the end (files cut short, or written by a
    // recorder that never came back to fix the header) are cut at the end of the file.
    for (size_t pos = 12; pos + 8 <= bytes.size();) {
        const uint8_t *head = bytes.data() + pos;
        const size_t size = std::min<size_t>(le32(head + 4), bytes.size() - pos - 8);
        if (memcmp(head, "fmt ", 4) == 0 && size >= 16 && !fmt) {
            fmt = head + 8;
            fmt_size = size;
        }
        if (memcmp(head, "data", 4) == 0 && !data) {
            data = head + 8;
            data_bytes = size;
        }
        pos += 8 + size + (size & 1);
    }
    if (!fmt) {
        error = path + ": no usable \"fmt \" chunk";
        return false;
    }
    if (!data) {
        error = path + ": no \"data\" chunk";
        return false;
    }
    uint16_t format = le16(fmt);
    const int channels = le16(fmt + 2);
    const uint32_t rate = le32(fmt + 4);
    const int bits = le16(fmt + 14);
    if (format == FORMAT_EXTENSIBLE && fmt_size >= 40) format = le16(fmt + 24);  // the sub-format GUID's first field
    const bool pcm = format == FORMAT_PCM && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool flt = format == FORMAT_FLOAT && (bits == 32 || bits == 64);
    if (!pcm && !flt) {
        error = path + ": unsupported sample format (format tag " + std::to_string(format) + ", " +
                std::to_string(bits) + " bits); integer PCM of 8 to 32 bits or 32/64-bit float are read";
        return false;
    }
    if (channels < 1 || rate < 1 || rate > 1000000) {
        error = path + ": invalid header (" + std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz)";
        return false;
    }
    const size_t frame_bytes = static_cast<size_t>(channels) * static_cast<size_t>(bits / 8);
    const size_t frames = data_bytes / frame_bytes;
    if (frames == 0) {
        error = path + ": no audio samples";
        return false;
    }
    out.samples.assign(frames, 0.0f);
    for (size_t i = 0; i < frames; ++i) {
        const uint8_t *p = data + i * frame_bytes;
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += decode(p + static_cast<size_t>(c) * (bits / 8), format, bits);
        out.samples[i] = static_cast<float>(sum / channels);
    }
    out.sample_rate = static_cast<int>(rate);
    out.channels = channels;
    out.bits = bits;
    return true;
}

std::vector<float> resample(const std::vector<float> &in, int from_rate, int to_rate) {
    if (from_rate == to_rate) return in;
    // Output sample i lies at input position i x M / L, an exact fraction: its phase (i x M) mod L
    // picks one of L kernels, which are tabulated when the table stays small.
    const int64_t g = std::gcd(from_rate, to_rate);
    const int64_t M = from_rate / g;
    const int64_t L = to_rate / g;
    const auto n_in = static_cast<int64_t>(in.size());
    const int64_t n_out = n_in * L / M;
    std::vector<float> out(static_cast<size_t>(n_out));
    // Cut-off a little below the lower Nyquist frequency, 16 zero crossings of the kernel on each
    // side and a Blackman window: images and aliases stay below about -70 dB.
    constexpr double ZERO_CROSSINGS = 16.0;
    const double fc = 0.95 * std::min(1.0, static_cast<double>(to_rate) / from_rate);
    const double half_width = ZERO_CROSSINGS / fc;  // in input samples
    const auto K = static_cast<int64_t>(std::ceil(half_width));
    const int64_t taps = 2 * K;  // input samples j0 - K + 1 ... j0 + K around the output's position
    const auto kernel = [&](double d) {
        if (std::abs(d) >= half_width) return 0.0;
        const double x = std::numbers::pi * fc * d;
        const double sinc = x == 0.0 ? 1.0 : std::sin(x) / x;
        const double u = std::numbers::pi * d / half_width;
        return fc * sinc * (0.42 + 0.5 * std::cos(u) + 0.08 * std::cos(2.0 * u));
    };
    const auto weights_for_phase = [&](int64_t phase, double *w) {
        const double frac = static_cast<double>(phase) / static_cast<double>(L);
        for (int64_t k = 0; k < taps; ++k) w[k] = kernel(frac + static_cast<double>(K - 1 - k));
    };
    constexpr int64_t MAX_TABLE = int64_t{1} << 22;  // 32 MB of weights at most
    const bool tabled = L * taps <= MAX_TABLE;
    std::vector<double> table(static_cast<size_t>(tabled ? L * taps : taps));
    if (tabled)
        for (int64_t p = 0; p < L; ++p) weights_for_phase(p, table.data() + p * taps);
    for (int64_t i = 0; i < n_out; ++i) {
        const int64_t position = i * M;
        const int64_t j0 = position / L;
        const double *w = table.data();
        if (tabled) w += (position % L) * taps;
        else weights_for_phase(position % L, table.data());
        double acc = 0.0;
        const int64_t first = j0 - K + 1;
        for (int64_t k = std::max<int64_t>(0, -first); k < taps && first + k < n_in; ++k)
            acc += static_cast<double>(in[static_cast<size_t>(first + k)]) * w[k];
        out[static_cast<size_t>(i)] = static_cast<float>(acc);
    }
    return out;
}

std::vector<int16_t> to_int16(const std::vector<float> &in) {
    std::vector<int16_t> out(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        const float v = std::nearbyint(in[i] * 32768.0f);
        out[i] = std::isnan(v) ? int16_t{0}
                 : v >= 32767.0f ? int16_t{32767}
                 : v <= -32768.0f ? int16_t{-32768}
                 : static_cast<int16_t>(v);
    }
    return out;
}

bool write_wav16(const std::string &path, const std::vector<int16_t> &samples, int sample_rate, std::string &error) {
    // The RIFF sizes are 32-bit: refuse what they cannot describe rather than write a lie.
    if (samples.size() > (0xFFFFFFFFu - 36u) / 2u) {
        error = path + ": too many samples for a WAV file";
        return false;
    }
    const auto data_bytes = static_cast<uint32_t>(samples.size() * 2);
    uint8_t header[44];
    memcpy(header, "RIFF", 4);
    put32(header + 4, 36 + data_bytes);
    memcpy(header + 8, "WAVEfmt ", 8);
    put32(header + 16, 16);
    put16(header + 20, FORMAT_PCM);
    put16(header + 22, 1);
    put32(header + 24, static_cast<uint32_t>(sample_rate));
    put32(header + 28, static_cast<uint32_t>(sample_rate) * 2);
    put16(header + 32, 2);
    put16(header + 34, 16);
    memcpy(header + 36, "data", 4);
    put32(header + 40, data_bytes);

    std::vector<uint8_t> body(data_bytes);
    for (size_t i = 0; i < samples.size(); ++i) put16(body.data() + 2 * i, static_cast<uint16_t>(samples[i]));

    file_ptr f(fopen(path.c_str(), "wb"));
    if (!f) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    if (fwrite(header, 1, sizeof header, f.get()) != sizeof header ||
        fwrite(body.data(), 1, body.size(), f.get()) != body.size() || fflush(f.get()) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    if (fclose(f.release()) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kt_tool
