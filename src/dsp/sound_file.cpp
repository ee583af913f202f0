// Non-WAV audio files through libsndfile, decoded in blocks into one mono array.
#include "sound_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qx_message.h"

namespace {

// Frames decoded per block: the interleaved block stays small whatever the channel count.
constexpr sf_count_t BLOCK_FRAMES = 4096;

// Bits per sample of the coded samples, where the format has a fixed width; 0 for lossy codecs.
int coded_bits(int format) {
    switch (format & SF_FORMAT_SUBMASK) {
    case SF_FORMAT_PCM_S8:
    case SF_FORMAT_PCM_U8:
    case SF_FORMAT_ULAW:
    case SF_FORMAT_ALAW: return 8;
    case SF_FORMAT_PCM_16: return 16;
    case SF_FORMAT_PCM_24: return 24;
    case SF_FORMAT_PCM_32:
    case SF_FORMAT_FLOAT: return 32;
    case SF_FORMAT_DOUBLE: return 64;
    default: return 0;
    }
}

// The decoder and the file under it, closed together on every path.
struct open_sound_file {
    FILE *stream;
    SNDFILE *file = nullptr;
    ~open_sound_file() {
        if (file) sf_close(file);
        fclose(stream);
    }
};

}  // namespace

int qx_sound_file_read(FILE *f, const char *path, qx_wav_t *record, qx_wav_format *format, qx_frame_limit frame_limit,
                       void *user, char *err, size_t err_size) {
    open_sound_file in{f};
    // libsndfile reads the descriptor from where it stands: from the start, whatever the stdio
    // stream has read ahead.
    if (lseek(fileno(f), 0, SEEK_SET) != 0) {
        QX_MESSAGE(QX_FAULT_READ, "Failed to seek in input file: %s", path);
        return -1;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    in.file = sf_open_fd(fileno(f), SFM_READ, &info, SF_FALSE);
    if (!in.file) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Not a valid RIFF/WAVE file, nor FLAC, Ogg Vorbis or Opus, MP3 or another format read here");
        return -1;
    }
    if (info.channels < 1 || info.samplerate < 1) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid channel count or sample rate in audio file: %s", path);
        return -1;
    }
    const int64_t max_frames = frame_limit ? frame_limit(info.samplerate, user) : INT_MAX;
    const int64_t limit = max_frames < INT_MAX ? (max_frames > 1 ? max_frames : 1) : INT_MAX;
    // The stated length is a first guess of the room needed (it may be missing or approximate
    // for some containers); the decoding decides.
    int64_t capacity = info.frames > 0 && info.frames < limit ? info.frames : (limit < BLOCK_FRAMES ? limit : BLOCK_FRAMES);
    float *out = static_cast<float *>(malloc(static_cast<size_t>(capacity) * sizeof(float)));
    float *block = static_cast<float *>(malloc(static_cast<size_t>(BLOCK_FRAMES) * static_cast<size_t>(info.channels) *
                                               sizeof(float)));
    if (!out || !block) {
        free(out);
        free(block);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %lld samples", static_cast<long long>(capacity));
        return -1;
    }
    const float divisor = static_cast<float>(info.channels);
    int64_t done = 0;
    int64_t refused = 0;  // an allocation that failed, in samples
    while (done < limit) {
        const sf_count_t want = limit - done < BLOCK_FRAMES ? static_cast<sf_count_t>(limit - done) : BLOCK_FRAMES;
        const sf_count_t got = sf_readf_float(in.file, block, want);
        if (got <= 0) break;
        if (done + got > capacity) {
            const int64_t grown = std::min(limit, std::max(capacity * 2, done + got));
            auto *bigger = static_cast<float *>(realloc(out, static_cast<size_t>(grown) * sizeof(float)));
            if (!bigger) {
                refused = grown;
                break;
            }
            out = bigger;
            capacity = grown;
        }
        // Channels averaged as the WAV reader averages them.
        for (sf_count_t i = 0; i < got; ++i) {
            const float *frame = block + i * info.channels;
            float sum = 0.0f;
            for (int c = 0; c < info.channels; ++c) sum += frame[c];
            out[done + i] = sum / divisor;
        }
        done += got;
    }
    const bool too_long = refused == 0 && done == INT_MAX && sf_readf_float(in.file, block, 1) > 0;
    free(block);
    if (refused > 0 || too_long || done == 0) {
        free(out);
        if (refused > 0) QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %lld samples", static_cast<long long>(refused));
        else if (too_long) QX_MESSAGE(QX_FAULT_TOO_LONG, "Audio data too long (at most %d frames)", INT_MAX);
        else QX_MESSAGE(QX_FAULT_TOO_SHORT, "Audio data contains 0 frames");
        return -1;
    }
    record->samples = out;
    record->num_frames = static_cast<int>(done);
    record->sample_rate = info.samplerate;
    if (format) *format = qx_wav_format{info.channels, coded_bits(info.format), QX_AUDIO_CODED, 0};
    return 0;
}
