// WAV files in and out.
//
// Reading: RIFF/WAVE with integer PCM of 16, 24 or 32 bits or IEEE float of 32 bits, any channel
// count (averaged to mono) and any sample rate, into one heap array of float samples.
// Writing: a 44-byte header and mono 16-bit PCM at a given rate.
//
// Neither function touches the library's last-error text: a failure message is formatted with
// snprintf into the caller's buffer (err, err_size), only when err is not null, and the result
// is -1; success is 0.
#pragma once

#include <cstddef>

// One mono recording. Empty: samples null, num_frames 0, sample_rate 0.
struct qx_wav_t {
    float *samples;   // malloc'ed array of num_frames mono samples, owned by the record
    int num_frames;   // number of mono samples (frames) in samples
    int sample_rate;  // rate in Hz as the fmt chunk states it, not validated (0 is returned as 0)
};

// Reads path into record (in: path; out: record). The record is emptied first and stays empty on
// every failure; on success it owns its samples (never null, even with 0 frames after a data
// chunk cut short by the end of the file) until qx_wav_free. A null path or record is refused
// with the record untouched. Thread-safe for distinct records.
int qx_wav_read(const char *path, qx_wav_t *record, char *err, size_t err_size);

// Writes count samples (nominally in [-1, 1]) as a mono 16-bit PCM file of sample_rate Hz,
// creating or truncating path. Samples above 1 are written as 32767, below -1 as -32767, NaN as
// 0, the rest as x * 32767 truncated toward zero. count must be 1...2147483629 (the RIFF size
// 36 + 2 * count must fit 32 bits) and sample_rate at least 1; otherwise no file is touched.
// A failed write or close is reported; what was written may then stay on disk.
int qx_wav_write(const char *path, const float *samples, int count, int sample_rate, char *err, size_t err_size);

// Releases the record's samples and empties it. Null records and empty records are left alone,
// so freeing twice is harmless.
void qx_wav_free(qx_wav_t *record);
