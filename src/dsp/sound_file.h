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
