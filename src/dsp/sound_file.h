// Audio files that are not RIFF/WAVE, read through libsndfile: FLAC, Ogg Vorbis and Opus, MP3,
// and the other containers it knows (AIFF, CAF, RF64, ...). Only the tolerant readers of wav.h
// (QX_AUDIO_ANY) come here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "wav.h"

// Reads the already opened regular file f (whose path is path, for messages) into record as mono
// float at the file's rate, the channels averaged as the WAV reader averages them, integer
// formats scaled to [-1, 1), float formats as stored. With a limit (qx_wav_read_head), at most
// limit(rate, user) frames are decoded. Closes f on every path. 0, or -1 with the record empty
// and a message in err (when not null).
int qx_sound_file_read(FILE *f, const char *path, qx_wav_t *record, qx_wav_format *format, qx_frame_limit limit,
                       void *user, char *err, size_t err_size);

// A coded file decoded forward in pieces (wav.h: qx_audio_source). Takes f (closed on every
// path); null with a message when libsndfile does not read it.
struct qx_sound_source;
qx_sound_source *qx_sound_open(FILE *f, const char *path, qx_wav_format *format, char *err, size_t err_size);
int qx_sound_rate(const qx_sound_source *source);
int64_t qx_sound_frames(const qx_sound_source *source);  // -1 until a read reached the end
// Frames first ... first + n - 1 as qx_audio_read gives them. Thread-safe (one lock).
int64_t qx_sound_read(qx_sound_source *source, int64_t first, int n, float *out, char *err, size_t err_size);
void qx_sound_close(qx_sound_source *source);
