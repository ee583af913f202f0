// WAV files for the stream subcommand, which feeds the live stream itself and so needs the audio
// as 16 kHz mono int16 samples (file conversion and cloning leave the files to the library).
// Reading and resampling are the library's own (kt_dsp, linked statically).
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "pcm16.h"

namespace kt_tool {

struct wav_audio {
    std::vector<float> samples;  // mono, nominally in [-1, 1]; channels averaged
    int sample_rate = 0;
    int channels = 0;
    int bits = 0;
};

// Reads any WAV file the library's tolerant reader takes (8/16/24/32-bit PCM, 32/64-bit float,
// A-law, mu-law, WAVE_FORMAT_EXTENSIBLE, any channel count and rate). On failure returns false
// with the reader's message after the file's name.
bool read_wav(const std::string &path, wav_audio &out, std::string &error);

// The library's resampler: floor(n x to / from) samples out; empty when it refuses.
std::vector<float> resample(const std::vector<float> &in, int from_rate, int to_rate);

// A [-1, 1] float to int16 by the library's rounding rule (pcm16_rounded), so that 16-bit
// input read by read_wav comes back bit for bit. Inline: the live callback runs it per sample.
inline int16_t sample_to_int16(float in) { return pcm16_rounded(in); }
std::vector<int16_t> to_int16(const std::vector<float> &in);

// A mono 16-bit PCM file with a 44-byte header. On failure returns false with a message.
bool write_wav16(const std::string &path, const std::vector<int16_t> &samples, int sample_rate, std::string &error);

}  // namespace kt_tool
