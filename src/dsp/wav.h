// WAV files in and out.
//
// Reading: RIFF/WAVE (and, in QX_AUDIO_ANY, the formats of libsndfile), any channel count
// (averaged to mono) and any sample rate, into one heap array of float samples or piece by piece
// from the open file (qx_audio_source). One chunk walk serves every mode; the strict mode is a
// check of what it found.
// Writing: a 44-byte header and mono 16-bit PCM at a given rate.
//
// No function here touches the library's last-error text: a failure message is formatted with
// snprintf into the caller's buffer (err, err_size), only when err is not null, and the result
// is -1; success is 0.
#pragma once

#include <cstddef>
#include <cstdint>

// One mono recording. Empty: samples null, num_frames 0, sample_rate 0.
struct qx_wav_t {
    float *samples;   // malloc'ed array of num_frames mono samples, owned by the record
    int num_frames;   // number of mono samples (frames) in samples
    int sample_rate;  // rate in Hz as the fmt chunk states it, not validated (0 is returned as 0)
};

// How much the reader accepts.
//   QX_WAV_STRICT: integer PCM of 16, 24 or 32 bits and IEEE float of 32 bits (format tags 1 and
//     3), the fmt chunk before the data chunk, nothing after the data chunk read: what
//     kaltrane_load_voice and kaltrane_convert_file take, with their messages. One walk over the
//     chunks serves every mode; strict is a check of what it found.
//   QX_WAV_ANY: also WAVE_FORMAT_EXTENSIBLE with the PCM or IEEE-float sub-format, 8-bit
//     (unsigned) PCM, 64-bit float, G.711 A-law and mu-law (format tags 6 and 7); chunks in any
//     order (a fmt chunk after the data is found); and a data size of 0 or 0xFFFFFFFF, or one
//     that runs past the end of the file, as written by recorders that stream their header
//     before they know the length: the data then runs to the end of the file.
//   QX_AUDIO_ANY: QX_WAV_ANY for RIFF/WAVE files; any other file goes to libsndfile
//     (sound_file.h): FLAC, Ogg Vorbis and Opus, MP3, AIFF, CAF, RF64 and the rest it decodes.
enum qx_wav_mode { QX_WAV_STRICT = 0, QX_WAV_ANY = 1, QX_AUDIO_ANY = 2 };

// What a read found in the file, beside the mono samples.
struct qx_wav_format {
    int channels;    // channels averaged into each mono sample
    int bits;        // bits per sample of the container (8 for A-law and mu-law)
    int encoding;    // QX_WAV_PCM, QX_WAV_FLOAT, QX_WAV_ALAW, QX_WAV_MULAW or QX_AUDIO_CODED
    int extensible;  // 1 when the fmt chunk is WAVE_FORMAT_EXTENSIBLE
};
// QX_AUDIO_CODED: a file that is not RIFF/WAVE, decoded by libsndfile; its bits are those of the
// coded samples where the format has a fixed width (FLAC, AIFF), else 0 (Vorbis, Opus, MP3).
enum { QX_WAV_PCM = 1, QX_WAV_FLOAT = 3, QX_WAV_ALAW = 6, QX_WAV_MULAW = 7, QX_AUDIO_CODED = 256 };

// As qx_wav_read in the given mode; format (optional, out) is filled on success. In strict mode
// the results and messages are those of qx_wav_read; a WAVE_FORMAT_EXTENSIBLE file whose
// sub-format is PCM or IEEE float is refused as any other unsupported format, and format (when
// given) is then filled too, with extensible 1 and that sub-format as encoding, so that a caller
// can say what would read it. On any other failure format is left as it was.
int qx_wav_read_mode(const char *path, qx_wav_t *record, qx_wav_mode mode, qx_wav_format *format, char *err,
                     size_t err_size);

// As qx_wav_read_mode, for a caller that needs only the start of the file: limit(rate, user)
// says how many frames, from the rate the file states (as the record would hold it), and no
// more are read or allocated. The frames read are those a whole read gives; every check and
// message is the whole read's. A null limit reads everything.
using qx_frame_limit = int64_t (*)(int rate, void *user);
int qx_wav_read_head(const char *path, qx_wav_t *record, qx_wav_mode mode, qx_wav_format *format, qx_frame_limit limit,
                     void *user, char *err, size_t err_size);

// A file read piece by piece, for a caller that needs a long input a part at a time: the same
// reader, checks and messages as qx_wav_read_mode in the same mode, and the frames a whole read
// gives, to the bit, without holding them all. A RIFF/WAVE file is read where asked (any order,
// from several threads at once); a file for libsndfile is decoded forward, keeping the frames
// from the last read's start on, and decoded again from its start when a read goes back further.
struct qx_audio_source;
// The opened file, or null with the message of the whole read's refusal. format as
// qx_wav_read_mode fills it.
qx_audio_source *qx_audio_open(const char *path, qx_wav_mode mode, qx_wav_format *format, char *err,
                               size_t err_size);
// The rate the file states (a RIFF/WAVE rate beyond INT_MAX shows as negative, as in a record).
int qx_audio_rate(const qx_audio_source *source);
// The frames it holds: a RIFF/WAVE file's from its header and size; a coded file's once a read
// has reached its end (qx_audio_scan), -1 before.
int64_t qx_audio_frames(const qx_audio_source *source);
// Mono frames first ... first + n - 1 into out; the count read, fewer than n only at the end of
// the data; -1 with a message. Thread-safe.
int64_t qx_audio_read(qx_audio_source *source, int64_t first, int n, float *out, char *err, size_t err_size);
// Reads every frame once, in order, handing each block to visit (when not null): the whole
// read's count and refusals ("Audio data contains 0 frames", "... too long"); afterwards
// qx_audio_frames is that count. -1 with a message.
using qx_audio_visit = void (*)(const float *samples, int count, void *user);
int64_t qx_audio_scan(qx_audio_source *source, qx_audio_visit visit, void *user, char *err, size_t err_size);
// Closes the file; null does nothing.
void qx_audio_close(qx_audio_source *source);

// Reads path into record (in: path; out: record). Only a regular file is read: a FIFO or a
// device is refused with "Not a regular file: <path>" (it would block or never end). The record
// is emptied first and stays empty on
// every failure; on success it owns its samples (never null, even with 0 frames after a data
// chunk cut short by the end of the file) until qx_wav_free. A null path or record is refused
// with the record untouched. Thread-safe for distinct records.
int qx_wav_read(const char *path, qx_wav_t *record, char *err, size_t err_size);

// The 44-byte header of a mono 16-bit PCM file of count samples at rate Hz: the one header every
// WAV file written here has (the conversions', the tool's). count * 2 + 36 must fit 32 bits.
inline constexpr size_t QX_WAV_HEADER_BYTES = 44;
void qx_wav_header16(unsigned char *header, uint32_t count, uint32_t rate);
// count samples as the little-endian bytes of a 16-bit PCM data chunk (2 * count bytes).
void qx_wav_pcm16_bytes(const int16_t *samples, size_t count, unsigned char *out);

// Writes count samples (nominally in [-1, 1]) as a mono 16-bit PCM file of sample_rate Hz,
// replacing path or creating it: complete, or on failure not at all, with the path as it was
// (safe_output.h). Samples above 1 are written as 32767, below -1 as -32767, NaN as
// 0, the rest as x * 32767 truncated toward zero (pcm16.h: pcm16_truncated). count must be 1...2147483629 (the RIFF size
// 36 + 2 * count must fit 32 bits) and sample_rate at least 1; otherwise no file is touched.
// A failed write or close is reported with the path and the system's reason.
int qx_wav_write(const char *path, const float *samples, int count, int sample_rate, char *err, size_t err_size);

// Releases the record's samples and empties it. Null records and empty records are left alone,
// so freeing twice is harmless.
void qx_wav_free(qx_wav_t *record);

// A mono 16-bit PCM file written piece by piece, for results that are produced in pieces. The
// samples (converted as qx_wav_write converts them) go to a new temporary file in the target's
// folder; qx_wav_stream_finish fills in the header's sizes, flushes the file to the disk and
// renames it to path, so that path never holds a half-written file and a file that was there
// stays as it was until the new one is complete (safe_output.h: permissions and links as a plain
// fopen would treat them). The target must be a regular file or not exist. Each function writes its message into err as the others do and returns -1 on failure.
struct qx_wav_stream;
// A new stream for path at sample_rate Hz (at least 1), or null with a message.
qx_wav_stream *qx_wav_stream_open(const char *path, int sample_rate, char *err, size_t err_size);
// Appends count samples (count >= 0). After a failure the stream can only be aborted.
int qx_wav_stream_write(qx_wav_stream *stream, const float *samples, int count, char *err, size_t err_size);
// Completes the file; with no samples written it fails with "Invalid WAV write arguments", as
// qx_wav_write does for a count of 0, and leaves no file. Releases the stream either way.
int qx_wav_stream_finish(qx_wav_stream *stream, char *err, size_t err_size);
// Removes the temporary file and releases the stream; null does nothing.
void qx_wav_stream_abort(qx_wav_stream *stream);
