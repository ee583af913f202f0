// Non-WAV audio files through libsndfile: decoded in blocks into one mono array, or forward in
// pieces for a caller that reads a long file a part at a time.
#include "sound_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <new>
#include <vector>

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

// Channels averaged as the WAV reader averages them: a single-precision sum in channel order,
// divided by the channel count as a float.
void mix_to_mono(const float *block, int64_t frames, int channels, float *out) {
    const float divisor = static_cast<float>(channels);
    for (int64_t i = 0; i < frames; ++i) {
        const float *frame = block + i * channels;
        float sum = 0.0f;
        for (int c = 0; c < channels; ++c) sum += frame[c];
        out[i] = sum / divisor;
    }
}

// Opens the decoder on f's descriptor from its start. 0, or -1 with the message.
int open_decoder(FILE *f, const char *path, SNDFILE **file, SF_INFO *info, char *err, size_t err_size) {
    // libsndfile reads the descriptor from where it stands: from the start, whatever the stdio
    // stream has read ahead.
    if (lseek(fileno(f), 0, SEEK_SET) != 0) {
        QX_MESSAGE(QX_FAULT_READ, "Failed to seek in input file: %s", path);
        return -1;
    }
    memset(info, 0, sizeof *info);
    *file = sf_open_fd(fileno(f), SFM_READ, info, SF_FALSE);
    if (!*file) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Not a valid RIFF/WAVE file, nor FLAC, Ogg Vorbis or Opus, MP3 or another format read here");
        return -1;
    }
    if (info->channels < 1 || info->samplerate < 1) {
        QX_MESSAGE(QX_FAULT_FORMAT, "Invalid channel count or sample rate in audio file: %s", path);
        return -1;
    }
    return 0;
}

}  // namespace

int qx_sound_file_read(FILE *f, const char *path, qx_wav_t *record, qx_wav_format *format, qx_frame_limit frame_limit,
                       void *user, char *err, size_t err_size) {
    open_sound_file in{f};
    SF_INFO info;
    if (open_decoder(f, path, &in.file, &info, err, err_size) != 0) return -1;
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
        mix_to_mono(block, got, info.channels, out + done);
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

struct qx_sound_source {
    FILE *stream = nullptr;
    std::string path;
    SNDFILE *file = nullptr;
    SF_INFO info{};
    std::mutex mutex;
    int64_t next = 0;            // the frame the decoder gives next
    int64_t frames = -1;         // known once the decoding reached the end
    std::vector<float> window;   // the latest decoded mono frames, from window_first on
    int64_t window_first = 0;
    std::vector<float> block;    // interleaved, BLOCK_FRAMES frames

    ~qx_sound_source() {
        if (file) sf_close(file);
        if (stream) fclose(stream);
    }
};

qx_sound_source *qx_sound_open(FILE *f, const char *path, qx_wav_format *format, char *err, size_t err_size) {
    auto *source = new (std::nothrow) qx_sound_source;
    if (!source) {
        fclose(f);
        QX_MESSAGE(QX_FAULT_MEMORY, "Memory allocation failed for %s", path);
        return nullptr;
    }
    source->stream = f;
    source->path = path;
    if (open_decoder(f, path, &source->file, &source->info, err, err_size) != 0) {
        delete source;
        return nullptr;
    }
    source->block.resize(static_cast<size_t>(BLOCK_FRAMES) * static_cast<size_t>(source->info.channels));
    if (format) *format = qx_wav_format{source->info.channels, coded_bits(source->info.format), QX_AUDIO_CODED, 0};
    return source;
}

int qx_sound_rate(const qx_sound_source *source) { return source->info.samplerate; }

int64_t qx_sound_frames(const qx_sound_source *source) { return source->frames; }

int64_t qx_sound_read(qx_sound_source *source, int64_t first, int n, float *out, char *err, size_t err_size) {
    std::lock_guard<std::mutex> lock(source->mutex);
    qx_sound_source &s = *source;
    if (first < s.window_first) {
        // Behind what is kept: decoded again from the start, which gives the same frames (the
        // lossy decoders' seeks need not).
        sf_close(s.file);
        s.file = nullptr;
        SF_INFO again;
        if (open_decoder(s.stream, s.path.c_str(), &s.file, &again, err, err_size) != 0) return -1;
        s.next = 0;
        s.window.clear();
        s.window_first = 0;
    }
    // Nothing is kept before a read: a conversion reads in order (segment after segment, each
    // starting before the last one's end but never before its start), and a read further back
    // decodes again from the start.
    const int64_t keep_from = first;
    const int64_t drop = std::min<int64_t>(std::max<int64_t>(keep_from - s.window_first, 0),
                                           static_cast<int64_t>(s.window.size()));
    if (drop > 0) {
        s.window.erase(s.window.begin(), s.window.begin() + drop);
        s.window_first += drop;
    }
    const int64_t end = first + n;
    while (s.next < end && (s.frames < 0 || s.next < s.frames)) {
        const sf_count_t got = sf_readf_float(s.file, s.block.data(), BLOCK_FRAMES);
        if (got <= 0) {
            s.frames = s.next;
            break;
        }
        // Frames decoded on the way to a far read are not kept.
        if (s.next + got <= keep_from) {
            s.next += got;
            s.window.clear();
            s.window_first = s.next;
            continue;
        }
        const size_t at = s.window.size();
        s.window.resize(at + static_cast<size_t>(got));
        mix_to_mono(s.block.data(), got, s.info.channels, s.window.data() + at);
        s.next += got;
    }
    const int64_t from = std::max(first, s.window_first);
    const int64_t to = std::min(end, s.window_first + static_cast<int64_t>(s.window.size()));
    if (from != first || to <= from) return 0;
    memcpy(out, s.window.data() + (from - s.window_first), static_cast<size_t>(to - from) * sizeof(float));
    return to - from;
}

void qx_sound_close(qx_sound_source *source) { delete source; }
