#include "wav_io.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kaltrane.h"
#include "resample.h"
#include "safe_output.h"
#include "wav.h"

namespace kt_tool {

namespace {

constexpr int MIN_RATE = KALTRANE_MIN_INPUT_RATE;  // Hz, as the library takes them

}  // namespace

bool read_wav(const std::string &path, wav_audio &out, std::string &error) {
    qx_wav_t record{};
    qx_wav_format format{};
    char message[512];
    // Every file the conversions' tolerant reader takes: WAV of any common kind, and FLAC, Ogg,
    // MP3 and the rest through libsndfile.
    if (qx_wav_read_mode(path.c_str(), &record, QX_AUDIO_ANY, &format, message, sizeof message) != 0) {
        // The reader names the file in some messages; the others get its name in front.
        error = strstr(message, path.c_str()) ? std::string(message) : path + ": " + message;
        return false;
    }
    out.samples.assign(record.samples, record.samples + record.num_frames);
    out.sample_rate = record.sample_rate;
    out.channels = format.channels;
    out.bits = format.bits;
    qx_wav_free(&record);
    if (out.sample_rate < 1) {
        error = path + ": invalid sample rate " + std::to_string(out.sample_rate);
        return false;
    }
    if (out.sample_rate < MIN_RATE) {
        // 100 KB at 2 Hz would become 1.6 GB at 16 kHz.
        error = path + ": unsupported sample rate: " + std::to_string(out.sample_rate) + " Hz (at least " +
                std::to_string(MIN_RATE) + " Hz)";
        return false;
    }
    return true;
}

std::vector<float> resample(const std::vector<float> &in, int from_rate, int to_rate) {
    // The resampler counts in int, so longer input is refused before the cast could change its
    // length.
    if (in.empty() || in.size() > static_cast<size_t>(INT_MAX)) return {};
    float *raw = nullptr;
    int n = 0;
    if (qx_resample(in.data(), static_cast<int>(in.size()), from_rate, &raw, &n, to_rate) != 0) return {};
    // raw belongs to this function once the call succeeds, and is freed after the copy.
    std::vector<float> out(raw, raw + n);
    free(raw);
    return out;
}

std::vector<int16_t> to_int16(const std::vector<float> &in) {
    std::vector<int16_t> out(in.size());
    std::transform(in.begin(), in.end(), out.begin(), sample_to_int16);
    return out;
}

bool write_wav16(const std::string &path, const std::vector<int16_t> &samples, int sample_rate, std::string &error) {
    // The RIFF sizes are 32-bit: refuse what they cannot describe rather than write a lie.
    if (samples.size() > (0xFFFFFFFFu - 36u) / 2u) {
        error = path + ": too many samples for a WAV file";
        return false;
    }
    // The library's header and sample bytes.
    unsigned char header[QX_WAV_HEADER_BYTES];
    qx_wav_header16(header, static_cast<uint32_t>(samples.size()), static_cast<uint32_t>(sample_rate));
    std::vector<unsigned char> body(samples.size() * 2);
    qx_wav_pcm16_bytes(samples.data(), samples.size(), body.data());

    // Written beside the target and renamed into place: a failed write leaves the path as it was.
    qx_output_file output;
    if (qx_output_open(&output, path.c_str()) != 0) {
        error = "cannot create " + path + ": " + strerror(errno);
        return false;
    }
    if (fwrite(header, 1, sizeof header, output.stream) != sizeof header ||
        (!body.empty() && fwrite(body.data(), 1, body.size(), output.stream) != body.size())) {
        error = "cannot write " + path + ": " + strerror(errno);
        qx_output_discard(&output);
        return false;
    }
    if (qx_output_commit(&output) != 0) {
        error = "cannot write " + path + ": " + strerror(errno);
        return false;
    }
    return true;
}

}  // namespace kt_tool
