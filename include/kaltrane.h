/*
 * kaltrane — voice conversion for recorded and live speech.
 *
 * The library converts speech into a target voice with the two networks of a tone-colour
 * converter (a speaker encoder and a converter, ONNX models run on the CPU). Point it once at a
 * folder of model files, then convert WAV files, learn a "custom" voice from a short clip, or
 * run a live stream of 16 kHz samples.
 *
 *     const char *info;
 *     if (kaltrane_init("models", &info) != 0) {
 *         fprintf(stderr, "kaltrane: %s\n", kaltrane_last_error());
 *         return 1;
 *     }
 *     printf("%s\n", info);   // {"voices":["female","deep","robot"],...}
 *
 *     // A whole file, into a built-in voice or into one learnt from a clip:
 *     const char *report;
 *     kaltrane_convert_file("in.wav", "out.wav", "deep", &report);
 *     kaltrane_load_voice("reference.wav", NULL);
 *     kaltrane_convert_file("in.wav", "out-custom.wav", "custom", NULL);
 *
 *     // A live stream: 16 kHz mono int16 in, converted samples out.
 *     kaltrane_rt_start("female", "{\"mode\":\"dsp\"}");
 *     while (capturing) {
 *         kaltrane_rt_write(mic, n);                  // audio thread
 *         kaltrane_rt_read(speaker, cap, &got);       // audio thread; waits at most 20 ms
 *     }
 *     const char *stats;
 *     kaltrane_rt_stop(&stats);
 *
 *     kaltrane_cleanup();
 *
 * The models folder holds "openvoice_converter.onnx" and "openvoice_speaker.onnx", and
 * optionally one voice file per built-in voice ("female.bin", "deep.bin", "robot.bin": 256
 * little-endian float32 values each).
 *
 * Conventions shared by every function:
 *  - Control functions return 0 on success and -1 on failure; a failure leaves a message for
 *    kaltrane_last_error(), its kind for kaltrane_last_error_code() (decide on the kind, show
 *    the message), and leaves the caller's out-parameters as they were.
 *  - Functions that report something hand out a compact JSON text through `out_json` (which may
 *    be NULL). The text belongs to the library: each calling thread has its own reply buffer,
 *    and the text stays valid until the next reply on that same thread (kaltrane_cleanup
 *    counts: it writes the statistics of a stream it stops), so copy it if you need it later.
 *    Replies on other threads never touch it while its thread runs; once that thread has
 *    ended, the text stays readable until a later thread's replies take the buffer over. Never
 *    free or write it. A reply always parses and is at most 4095 bytes long: text members that
 *    would make it longer (very long paths or voice names) are shortened to their start, "..."
 *    and their end.
 *  - The library is one process-wide instance. Call kaltrane_init and kaltrane_cleanup from one
 *    thread at a time. They wait for conversions and clonings that are still running on other
 *    threads (do not rely on it: start no such call while they run). From inside a progress
 *    callback they would wait for their own conversion: there they refuse ("kaltrane_init
 *    called from a progress callback", likewise kaltrane_init_ex and kaltrane_cleanup, which
 *    then does nothing and leaves the message).
 *  - Faults in input audio: samples that are NaN, infinite or beyond +-1e10 (no recording holds
 *    them; one would overflow the analysis and silence all output converted with it) are
 *    replaced by silence before anything else, in files and in memory, in conversions and in
 *    cloning. The rest converts as if the file were silent there; all other samples are used to
 *    the bit. The reports with options count them ("bad_samples").
 *  - Threads. Once initialised, the conversions (kaltrane_convert_file, _ex, _samples) and
 *    kaltrane_load_voice may run at the same time on different threads, with each other and
 *    with a running stream; each writes its reply into its own thread's buffer, so several
 *    replies can be produced at once. kaltrane_rt_start and kaltrane_rt_stop (which replies
 *    with the statistics) are called from one thread at a time; kaltrane_rt_write and
 *    kaltrane_rt_read from any thread. kaltrane_version, kaltrane_last_error and
 *    kaltrane_last_error_code from any thread at any time (the last error is one text and one
 *    code for the whole process).
 *  - Texts passed in are NUL-terminated and only read.
 */
#ifndef KALTRANE_H
#define KALTRANE_H

#include <stdint.h>

#include "kaltrane_version.h" /* KALTRANE_VERSION_MAJOR/MINOR/PATCH: this package's release */

#if defined(KALTRANE_BUILDING)
#define KALTRANE_API __attribute__((visibility("default")))
#else
#define KALTRANE_API
#endif

/* The live stream's fixed sizes, for hosts that size their own buffers to it. */
#define KALTRANE_STREAM_RATE 16000        /* Hz, of everything written to and read from the stream */
#define KALTRANE_RING_SAMPLES 160000      /* input ring: samples written beyond it are dropped */
#define KALTRANE_MIN_NEURAL_CHUNK 744     /* samples at 16 kHz: shorter neural chunks (the networks
                                             need 1024 samples at 22 050 Hz) pass unchanged */

/* The ranges the options below take, for hosts that check a value before they hand it over, as
   the command-line tool does: a conversion refuses a value outside its range, a stream's start
   leaves it unapplied (see the stream's options). */
#define KALTRANE_MIN_CHUNK_MS 20          /* "latency_ms" of a stream: its chunk, in ms */
#define KALTRANE_MAX_CHUNK_MS 1000
#define KALTRANE_MIN_OUT_RATE 8000        /* Hz, "out_rate" of the conversions */
#define KALTRANE_MAX_OUT_RATE 192000
#define KALTRANE_MIN_INPUT_RATE 1000      /* Hz: input audio at a lower rate is refused */
#define KALTRANE_MAX_PITCH_SEMITONES 12   /* "pitch_semitones": -12 to 12 */
#define KALTRANE_MAX_TAU 1                /* "tau": 0 to 1 */
#define KALTRANE_MAX_GAIN_DB 40           /* "input_gain_db", "output_gain_db": -40 to 40 */
#define KALTRANE_MIN_GATE_DB (-100)       /* "gate_db": -100 to 0 dBFS */
#define KALTRANE_MAX_GATE_DB 0
#define KALTRANE_MAX_THREADS 64           /* "threads" of kaltrane_init_ex, "parallel": 1 to 64 */

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Initialises the library from a models folder.
 *   models_dir  in   folder with the two models; trailing '/', '\\', blanks and TABs are ignored.
 *                    At most 998 bytes ("models_dir is too long (at most 998 bytes)"), so that
 *                    its file paths fit; model and voice files must be regular files.
 *   out_json    out  optional; receives the information reply:
 *                    {"voices":["female","deep","robot"],"custom_available":true,
 *                     "realtime":true,"engine":"openvoice_v2","version":"1.0.0"}
 *                    ("voices" lists the registered voices in order; "engine" and "version"
 *                    name the conversion engine and the layout of this reply, which stay
 *                    1.0.0 across library releases so that hosts that check them keep working:
 *                    the package's release is KALTRANE_VERSION_STRING).
 * Returns 0, or -1 with a message ("models_dir is NULL or empty", "CreateSession: ..." for a
 * missing or broken model, ...). On an initialised library it first performs kaltrane_cleanup,
 * so even a failing call leaves the library uninitialised. Voice files that are missing or
 * shorter than 1024 bytes are skipped; when none loads, three synthetic voices stand in.
 */
KALTRANE_API int kaltrane_init(const char *models_dir, const char **out_json);

/*
 * As kaltrane_init, with settings for the inference runtime.
 *   options_json  in   optional JSON object (NULL or "" for the defaults):
 *                      "threads": 1..64, or "auto" = min(4, the cores this process may run on);
 *                                 the runtime's intra-op threads per model run (default 4).
 *                      "spinning": false  idle runtime threads sleep at once instead of spinning
 *                                 (default true; with "threads": "auto" false when the threads
 *                                 take every core the process may use, 4 or fewer: on 2 cores
 *                                 a 200 ms chunk's runs took 171 ms spinning, 101 ms not).
 *                      "memory": "lean"  no per-shape memory plan and the runtime's arena
 *                                 shrunk after every run: repeated long conversions in one
 *                                 process stay at the memory of one, a little slower
 *                                 (default "default").
 *                      "precision": "int8"  the converter "openvoice_converter.int8.onnx" of
 *                                 the models folder (its decoder's residual-block convolutions
 *                                 in static int8; make_bench_network.py export --int8 writes it
 *                                 and records its SNR against fp32 in models.json) in place of
 *                                 "openvoice_converter.onnx". The gain rests on the CPU's int8
 *                                 arithmetic: 2.0 to 2.4 times faster where it has VNNI
 *                                 (AVX-512 VNNI EPYC: 2.4 at 1 thread, 2.0 at 2), 1.1 on an
 *                                 AVX2 EPYC without VNNI, where the fused int8 convolutions
 *                                 ran no faster than fp32 (README, Performance). Without that
 *                                 file the call fails with "precision \"int8\": no int8
 *                                 converter in the models folder (...)". Default "fp32".
 *                      "thread_pool": "shared"  one pool of "threads" runtime threads for both
 *                                 models instead of one pool each ("per_model", the default):
 *                                 half the threads, the same output to the bit. With spinning
 *                                 threads that take every core it is faster: the speaker
 *                                 encoder's pool no longer spins while the converter runs
 *                                 (2 spinning threads on 2 cores: 46 ms against 71 ms per
 *                                 200 ms chunk of the full-size network; bench/NETWORK_SPEED.md).
 *                      "voices_dir": "DIR"  a folder of saved voices (kaltrane_save_voice):
 *                                 each "<name>.bin" in it (256 little-endian float32 values)
 *                                 is registered as the voice <name> after the built-in voices,
 *                                 in byte order of the file names, up to the table's 16
 *                                 voices. Hidden files and other suffixes are ignored; a file
 *                                 whose name is not a voice name (see kaltrane_save_voice) or
 *                                 repeats a registered one in another letter case, that is
 *                                 shorter than 1024 bytes or not a regular file, or that no
 *                                 longer fits the table, is skipped and reported. A missing
 *                                 folder registers nothing. Path of 1 to 1000 bytes.
 *                      An unknown key, a key given twice, a NUL character in a key or a text
 *                      value, or a value outside its range fails with "Invalid options: ...".
 *   out_json      out  optional; the information reply of kaltrane_init ("voices" includes the
 *                      saved voices) followed by
 *                      "threads":<n>,"spinning":<bool>,"memory":"lean"|"default",
 *                      "precision":"int8"|"fp32" and, with "voices_dir",
 *                      "voices_dir":"DIR","skipped_voices":["<file>: <why>",...] (the first 8)
 *                      and "skipped_count":<all skipped files>.
 * Returns 0, or -1 with a message; like kaltrane_init it first performs kaltrane_cleanup.
 */
KALTRANE_API int kaltrane_init_ex(const char *models_dir, const char *options_json, const char **out_json);

/*
 * Stops a running stream, releases the models and forgets the voices and the custom voice.
 * Does nothing on a library that is not initialised.
 */
KALTRANE_API void kaltrane_cleanup(void);

/*
 * The interface level of the library's ten core functions (kaltrane_init, _cleanup, _version,
 * _last_error, _load_voice, _convert_file and the four kaltrane_rt_ calls): "1.1.0", which stays
 * as long as they behave as documented here. The package's own release is
 * KALTRANE_VERSION_MAJOR/MINOR/PATCH (kaltrane_version.h); the functions beyond these ten (the
 * _ex functions, kaltrane_convert_samples, ...) are told apart by that release, or at run time
 * by looking their symbols up. Static text; callable at any time from any thread.
 */
KALTRANE_API const char *kaltrane_version(void);

/*
 * The message of the most recent failure, "" before the first. Never NULL; never cleared by a
 * success. While a stream runs, its worker may replace the text at any moment.
 */
KALTRANE_API const char *kaltrane_last_error(void);

/*
 * What kind of failure the last error is, for hosts that act on it: a program that retries,
 * a binding that raises its own exception per kind. Messages say the details and may name
 * paths and values; the kinds stay fixed.
 */
enum kaltrane_error {
    KALTRANE_OK = 0,                     /* no failure yet in this process */
    KALTRANE_ERR_NOT_INITIALISED = 1,    /* "kaltrane is not initialized" ... */
    KALTRANE_ERR_BAD_ARGUMENT = 2,       /* a NULL, empty, too long or out-of-range argument,
                                            options refused ("Invalid options: ..."), an invalid
                                            voice name, a sample count or rate refused */
    KALTRANE_ERR_UNKNOWN_VOICE = 3,      /* a voice that is not registered ("Unknown voice: ..."),
                                            or "custom" with no voice learnt yet (also when
                                            saving it) */
    KALTRANE_ERR_NOT_FOUND = 4,          /* an input file, or the models folder, does not exist
                                            (an output whose folder is missing is
                                            KALTRANE_ERR_WRITE) */
    KALTRANE_ERR_UNSUPPORTED_FORMAT = 5, /* an input file read but refused: not audio of a kind
                                            the call reads (a WAV kind, a sample rate, a format
                                            that only "wav":"any" reads), a damaged header */
    KALTRANE_ERR_TOO_SHORT = 6,          /* input audio empty or shorter than the networks need
                                            (about 47 ms) */
    KALTRANE_ERR_TOO_LONG = 7,           /* input or output beyond what a sample count or a WAV
                                            file holds */
    KALTRANE_ERR_SILENT = 8,             /* a reference clip with no frame above -60 dBFS */
    KALTRANE_ERR_CANCELLED = 9,          /* the progress callback asked to stop ("Cancelled") */
    KALTRANE_ERR_MODEL_FAILURE = 10,     /* the runtime or a model failed: a model file missing
                                            from the models folder or broken, a run that failed,
                                            an output of the wrong type, size or values */
    KALTRANE_ERR_READ = 11,              /* an input file exists but cannot be opened or read,
                                            or is not a regular file */
    KALTRANE_ERR_WRITE = 12,             /* an output file (converted audio, a saved voice)
                                            cannot be created, written or put in place */
    KALTRANE_ERR_OUT_OF_MEMORY = 13,     /* an allocation failed */
    KALTRANE_ERR_BUSY = 14,              /* not now: a stream already runs or is stopping;
                                            init or cleanup called from a progress callback */
    KALTRANE_ERR_INTERNAL = 15,          /* anything else: a resampling or a thread that failed */
    KALTRANE_ERR_NOT_RUNNING = 16        /* kaltrane_rt_set with no stream running */
};

/*
 * The kind of the last error (an enum kaltrane_error value), set together with the text of
 * kaltrane_last_error() and with the same reach: one value for the whole process, which the
 * stream's worker may replace at any moment while a stream runs. KALTRANE_OK before the first
 * failure. Like the text it is never cleared by a success: after a call that succeeded it still
 * tells the kind of the last failure, so read it only after a call returned -1 (and before the
 * next call that may fail, on any thread). Functions that fail without a message
 * (kaltrane_rt_write, kaltrane_rt_read) leave it as they leave the text. Callable from any
 * thread at any time.
 */
KALTRANE_API int kaltrane_last_error_code(void);

/*
 * Learns the "custom" voice from a reference clip.
 *   wav_path  in   WAV file: 16/24/32-bit PCM or 32-bit float, any channel count and rate (a
 *                  FIFO or a device is refused with "Not a regular file: ..."). At most its
 *                  first 30 s are used; it must hold at least 1024 samples at
 *                  22 050 Hz (about 47 ms). A silent clip is learnt like any other (whatever
 *                  the speaker encoder makes of it); kaltrane_load_voice_ex refuses it.
 *                  Only as much of the file is read as its first 30 s need. A speaker encoder
 *                  that gives an embedding that is not finite is refused ("Speaker embedding of
 *                  reference clip is not finite").
 *   out_json  out  optional; receives the cloning report:
 *                  {"status":"ok","voice":"custom","reference_s":<seconds used>,
 *                   "reference_rate":<the file's own rate>,"cloned":true}
 * Returns 0, or -1 with a message; a failure keeps the previous custom voice. Afterwards the
 * name "custom" selects the new voice in kaltrane_convert_file and kaltrane_rt_start; a stream
 * that already runs keeps the voice it started with. Runs on the caller's thread.
 */
KALTRANE_API int kaltrane_load_voice(const char *wav_path, const char **out_json);

/*
 * kaltrane_load_voice with options, for clips in any format the conversions read.
 *   path          in   the reference clip.
 *   options_json  in   optional JSON object (NULL or "" for none) with one key:
 *                      "wav": "strict" (the default: what kaltrane_load_voice reads) or "any"
 *                      (what kaltrane_convert_file_ex reads with "wav": "any": WAVE_FORMAT_
 *                      EXTENSIBLE, 8-bit PCM, 64-bit float, A-law, mu-law, chunks in any order,
 *                      streamed headers, and FLAC, Ogg Vorbis and Opus, MP3 and the other formats
 *                      of libsndfile). Refusals as for kaltrane_convert_file_ex's options.
 *   out_json      out  optional; the report of kaltrane_load_voice.
 * A clip none of whose 1024-sample frames reaches -60 dBFS RMS (digital silence, dither, a muted
 * microphone) holds no voice and is refused: "Reference audio is silent"; so is a clip below
 * 1000 Hz ("Unsupported sample rate: ...").
 * Everything else (the first 30 s, the finiteness check, the messages, the custom voice kept on
 * failure) is kaltrane_load_voice's.
 */
KALTRANE_API int kaltrane_load_voice_ex(const char *path, const char *options_json, const char **out_json);

/*
 * Saves the custom voice (the last kaltrane_load_voice) as the voice file "<voices_dir>/<name>.bin":
 * 256 little-endian float32 values, the format of the models folder's voice files. A later
 * kaltrane_init_ex with "voices_dir" registers it under that name; the running library's voices
 * stay as they are. An existing file of that name is replaced whole (written beside it, then
 * renamed over it), never left half written.
 *   voices_dir  in   an existing folder (the caller creates it).
 *   name        in   1 to 63 bytes, no '/' or '\\', no leading '.', no control characters, and
 *                    none of "female", "deep", "robot", "custom" in any letter case; nor a
 *                    name a voice file in voices_dir has in another letter case ("Me" beside
 *                    "me.bin"), since names select voices without regard to case.
 *   out_json    out  optional; {"status":"ok","voice":"<name>","path":"<the file>"}
 * Returns 0, or -1 with a message: "Invalid voice name \"...\": ...", "No custom voice to save:
 * learn one with kaltrane_load_voice first", "Cannot write voice file ...: ...", or
 * "kaltrane is not initialized".
 */
KALTRANE_API int kaltrane_save_voice(const char *voices_dir, const char *name, const char **out_json);

/*
 * Lists the voices a name selects, with where each comes from.
 *   out_json  out  optional; {"voices":[names in table order, then "custom" once cloned],
 *                             "origins":[one per voice]}, each origin one of "models" (a voice
 *                  file of the models folder), "synthetic" (the stand-ins when none loaded),
 *                  "user" (a file of "voices_dir") and "custom" (the cloned voice).
 * Returns 0, or -1 with "kaltrane is not initialized".
 */
KALTRANE_API int kaltrane_voices(const char **out_json);

/*
 * Converts a whole WAV file into a target voice and writes a mono 16-bit WAV at 22 050 Hz.
 *   in_path   in   WAV file as for kaltrane_load_voice; may be the same file as out_path.
 *                  Below 1000 Hz it is refused ("Unsupported sample rate: ...") when it would
 *                  come to more than 2^20 samples (47.6 s) at 22 050 Hz.
 *   out_path  in   file to create or replace. The result is written beside it and renamed
 *                  into place: a failed call leaves whatever was there (the input too, when
 *                  both are the same file) and no partial file. A new file gets 0666 less the
 *                  umask, a replaced one keeps its mode; a link is followed; a device such as
 *                  /dev/null is written in place. A converter output longer than both 1024
 *                  samples per spectrogram frame and 2^20 samples is refused ("Converter
 *                  output is too long"); any shorter one is written whole.
 *   voice     in   "female", "deep", "robot", "custom" (once learnt) or NULL; case is ignored.
 *                  NULL, "" and unknown names take the first registered voice. "robot" also
 *                  gets a 180 Hz tremolo.
 *   out_json  out  optional; receives the conversion report:
 *                  {"status":"ok","voice":<voice, or "default" for NULL>,"in_path":...,
 *                   "out_path":...,"duration_s":<output seconds>,"elapsed_ms":<wall time>,
 *                   "rtf":<elapsed / duration>}
 * Inputs longer than 30 s (at 22 050 Hz) are converted in 30 s segments with overlapping
 * context, one at a time, so that memory stays bounded whatever the length (about 1.3 GB for
 * 10 minutes, 1.6 GB for 60 with a full-size converter), and the output is written as it is
 * produced (to a temporary file beside out_path, renamed into place when complete). A converter
 * whose reach is shorter than the context (1.2 s) gives the same samples as in one piece; the
 * source speaker is measured on the whole input up to 60 s, on excerpts spread over longer ones.
 * Returns 0, or -1 with a message. Runs on the caller's thread; may run while a stream runs.
 */
KALTRANE_API int kaltrane_convert_file(const char *in_path, const char *out_path, const char *voice,
                                       const char **out_json);

/*
 * Progress of a conversion: fraction_done runs from 0 to 1 (called on the converting thread, at
 * least at the start and at the end, and after every segment of a long input). Return 0 to go
 * on, non-zero to cancel. kaltrane_init, kaltrane_init_ex and kaltrane_cleanup refuse to run
 * inside it.
 */
typedef int (*kaltrane_progress_fn)(double fraction_done, void *user);

/*
 * As kaltrane_convert_file, with options, progress and cancelling.
 *   options_json  in   optional JSON object (NULL or "" for the defaults):
 *                      "wav": "any"      also reads WAVE_FORMAT_EXTENSIBLE, 8-bit PCM, 64-bit
 *                                        float, A-law and mu-law, chunks in any order and
 *                                        headers of streamed recordings, and files that are
 *                                        not WAV through libsndfile: FLAC, Ogg Vorbis, Ogg
 *                                        Opus, MP3, AIFF, CAF, RF64 and the other formats it
 *                                        decodes (default "strict": what
 *                                        kaltrane_convert_file reads);
 *                      "strict_voice": true  an unknown voice name, or "custom" before a clone,
 *                                        fails with "Unknown voice: <name> (known: female,
 *                                        deep, robot[, custom])" (default false: the first
 *                                        voice, as kaltrane_convert_file does);
 *                      "segment_s": 5..3600  inputs longer than this are converted in segments
 *                                        of this many seconds with overlapping context, which
 *                                        bounds memory, and written as they are produced
 *                                        (default 30; 0: the whole input in one piece);
 *                      "parallel": 1..64  segments converted at once (default: the cores this
 *                                        process may run on / the runtime's threads, at least 1);
 *                                        the output is the same whatever the value;
 *                      "out_rate": 8000..192000  rate of the output file (default 22050);
 *                      "pitch_semitones": -12..12  pitch shift of the result by the live
 *                                        stream's continuous shifter; length and timing stay
 *                                        (default 0).
 *                      "tau": 0..1, "noise_seed": 0..2^64-1  the converter samples instead of
 *                                        giving its mean: its "noise" input gets standard-
 *                                        normal draws from the seed (the same seed, the same
 *                                        output) and "tau" this value. Either key turns this
 *                                        on, the other keeping its default (tau 0.3, seed 0);
 *                                        without them the noise is zeros, as everywhere else.
 *                      An unknown key, a key given twice, a NUL character in a key or a text
 *                      value, or a value outside its range fails with "Invalid options: ...".
 *   progress, user in  optional callback (see kaltrane_progress_fn) and its argument. When it
 *                      returns non-zero the call fails with "Cancelled" and writes no output.
 *   out_json      out  optional; the report of kaltrane_convert_file followed by
 *                      "out_rate":<Hz>,"segments":<n>,"bad_samples":<n>; "duration_s" counts
 *                      output seconds, "bad_samples" the input samples replaced by silence
 *                      (see the conventions above).
 * Inputs of one segment or less give exactly kaltrane_convert_file's samples (at 22050 Hz).
 * A long file is read piece by piece, and at another rate than 22 050 Hz each segment resampled
 * on its own (to the same samples), so that memory follows the segment, not the file.
 * Returns 0, or -1 with a message. Beyond kaltrane_convert_file's messages, which it shares: an
 * input shorter than the networks' 1024 samples at 22 050 Hz fails with "Input too short for
 * conversion: <ms> ms (need at least 47 ms)" (kaltrane_convert_file: "Invalid inference
 * parameters"), a file stating a rate of 0 or beyond 2147483647 Hz with "WAV read failed:
 * Invalid sample rate: the file states 0 Hz" or "... Unsupported sample rate: <Hz> Hz (at most
 * 2147483647 Hz)" (kaltrane_convert_file: "Resampling to 22050 Hz failed"), and every file
 * below 1000 Hz with "WAV read failed: Unsupported sample rate: <Hz> Hz (at least 1000 Hz)"
 * (kaltrane_convert_file takes those up to 2^20 samples at 22 050 Hz).
 */
KALTRANE_API int kaltrane_convert_file_ex(const char *in_path, const char *out_path, const char *voice,
                                          const char *options_json, kaltrane_progress_fn progress, void *user,
                                          const char **out_json);

/*
 * Converts audio held in memory.
 *   in, count     in   mono float samples (nominally in [-1, 1]) at sample_rate Hz.
 *   voice         in   as for kaltrane_convert_file.
 *   options_json  in   as for kaltrane_convert_file_ex ("wav" has no effect).
 *   out, out_count out converted mono float samples at 22050 Hz (or "out_rate"): a new array
 *                      that the caller releases with kaltrane_free.
 *   out_json      out  optional; the report of kaltrane_convert_file_ex without the paths.
 * The samples are those that kaltrane_convert_file_ex writes (before their 16-bit rounding).
 * Faults in `in` (NaN, infinities, beyond +-1e10) are silenced in a copy; `in` is only read.
 * Returns 0, or -1 with a message and the out-parameters untouched.
 */
KALTRANE_API int kaltrane_convert_samples(const float *in, int count, int sample_rate, const char *voice,
                                          const char *options_json, float **out, int *out_count,
                                          const char **out_json);

/* Releases an array handed out by kaltrane_convert_samples; NULL does nothing. */
KALTRANE_API void kaltrane_free(void *p);

/*
 * Starts the live stream (at most one per process).
 *   voice         in  voice name; NULL or "" means "female". "custom" needs a learnt voice.
 *   options_json  in  optional JSON object:
 *                     "mode": "dsp"       cheap effects in 20 ms chunks instead of the networks
 *                                         ("female" higher, "deep" lower, "robot" a 160 Hz
 *                                         modulation, other names unchanged);
 *                     "latency_ms": 20..1000  chunk length (integer); default 200 ms neural,
 *                                         20 ms DSP. Neural chunks below 47 ms are too short
 *                                         for the networks and pass through unchanged (not so
 *                                         in seamless mode, whose windows are long enough).
 *                     Text that is not a JSON object, and unusable values, are ignored.
 *
 *                     Without the keys below the stream is the plain chunked one: each chunk is
 *                     converted on its own and the results are queued one after the other, with
 *                     no overlap and no fade. A neural chunk is resampled to 22 050 Hz, comes
 *                     out of the converter cut to whole 256-sample hops and is resampled back,
 *                     so neural output runs short of the input (3157 samples per 3200), the join
 *                     after every chunk can click, the "female" effect ends each chunk in
 *                     silence and "deep" drops each chunk's last quarter, and a stop leaves a
 *                     partial chunk unconverted. The seamless set mends all four:
 *
 *                     "seamless": true    continuous output, both modes. Neural: the input is
 *                                         resampled to 22 050 Hz and back by one continuous
 *                                         resampler each way (a linear-phase filter, 2.4 ms
 *                                         each way; aliases -83 dBFS at 8.5 kHz for a -6 dBFS
 *                                         tone), every window of the
 *                                         networks overlaps the last, and the joins are aligned
 *                                         and crossfaded; the source speaker is the running mean
 *                                         described below. Exactly one sample comes out per
 *                                         sample in, after a fixed start-up delay (480 samples,
 *                                         30 ms, with the defaults: crossfade + sola + what the
 *                                         two resamplers hold back; "delay_frames" in the
 *                                         extended statistics). DSP: "female" and "deep" keep
 *                                         their pitch ratios (1.35, 0.75) through a continuous
 *                                         pitch shifter (two crossfaded taps on a 40 ms delay
 *                                         line) instead of reading each chunk faster or slower.
 *                                         Measured on spoken English with the reference models
 *                                         (make bench, bench/RESULTS.md): the median peak sample
 *                                         step at a join is 0.8 to 1.2 times that at mid-chunk
 *                                         points (chunked: 1.9 to 2.9), the spectral flux across
 *                                         a join is 0.1 to 0.3 dB above the whole-file
 *                                         conversion's (chunked: 2.6 to 3.9 dB).
 *                     "context_ms": 0..1000 (default 100; seamless neural only) earlier input
 *                                         each window also holds; only the output after it is
 *                                         kept. Networks that look far back (the real converter
 *                                         does) need it for their first frames; each window then
 *                                         costs the networks about (200 + context) / 200 times a
 *                                         chunk's time. The window is cut to whole 256-sample
 *                                         hops at 22 050 Hz on this side.
 *                     "crossfade_ms": 0..50 (default 20; seamless neural only) how long each
 *                                         window's output overlaps the next one's; the two are
 *                                         joined by an equal-gain sin^2 fade. Longer hides more
 *                                         of a window's edge but adds to the start-up delay.
 *                     "sola_ms": 0..20    (default 5; seamless neural only) the next window's
 *                                         overlap is slid by up to this much for the best
 *                                         normalised cross-correlation with the last one's before
 *                                         the fade, so that the fade joins signals in phase and
 *                                         does not dip in level; adds to the start-up delay.
 *                                         Source speaker: in seamless neural mode the embedding
 *                                         of the input's speaker is the running mean over the
 *                                         windows heard so far that are not quieter than
 *                                         -45 dBFS (mean power), instead of each window's own,
 *                                         which swings from chunk to chunk and flickers the tone
 *                                         colour. The target voice is unaffected.
 *                     "flush": true|false (default: true in seamless mode, else false) the stop
 *                                         converts what is still in the input ring, the last
 *                                         partial chunk padded with silence, and (seamless)
 *                                         everything held back, before the worker ends: every
 *                                         sample written comes out and stays readable after the
 *                                         stop. Chunked streams keep of the last chunk's output
 *                                         as many samples as it had input.
 *                     "pitch_semitones": -12..12 (default 0, any number; both modes, seamless or
 *                                         not) a continuous pitch shift: of the 16 kHz input
 *                                         before the conversion in neural mode (tone-colour
 *                                         conversion keeps the speaker's pitch, so this is how
 *                                         to sound higher or lower), in place of the effect's
 *                                         own ratio in DSP mode (before the robot's modulation).
 *                                         Given, it always applies: 0 makes "female" and "deep"
 *                                         unshifted copies.
 *                     "stats": "extended" the stop's statistics gain the members described
 *                                         at kaltrane_rt_stop.
 *                     "tau": 0..1, "noise_seed": 0..2^64-1  neural mode: the converter samples,
 *                                         as for kaltrane_convert_file_ex; each chunk (seamless:
 *                                         window) gets the draws of its place in the stream, so
 *                                         the same seed and input give the same output.
 *
 *                     The stages around the converter (all off by default, and then the samples
 *                     are exactly those of a stream without these keys); kaltrane_rt_set changes
 *                     them while the stream runs:
 *                     "input_gain_db": -40..40, "output_gain_db": -40..40  (default 0) gains
 *                                         before everything else and after everything else.
 *                     "denoise": true     noise suppression of the input (speexdsp's
 *                                         preprocessor, -30 dB on what it takes for steady
 *                                         noise); adds 10 ms (20 ms for chunks that are not a
 *                                         multiple of 10 ms).
 *                     "gate_db": -100..0 | false  a gate after the noise suppression: input
 *                                         quieter than this (mean power over about 20 ms, dBFS)
 *                                         or less than 6 dB above the noise floor the gate
 *                                         follows is silenced, before the converter and again
 *                                         after it (the networks answer silence with noise of
 *                                         their own); open, it holds 200 ms, then closes over
 *                                         50 ms. Steady noise alone stays below -60 dBFS.
 *                     "bypass": true      the converter is left out of the output: its input
 *                                         (after the stages above) passes, delayed as the
 *                                         converted output would be. The converter keeps running,
 *                                         so that turning bypass off is seamless.
 * Returns 0, or -1 with a message ("Real-time streaming is already running", "Real-time
 * streaming is stopping" while a stop is still joining its worker, ...).
 * A neural chunk (seamless: window) whose conversion fails passes through unchanged; its
 * message becomes the last error. A chunked neural chunk whose converted audio is empty or
 * cannot be brought back to 16 kHz adds no output ("Converter returned no audio for a stream
 * chunk", "Resampling to 16000 Hz failed"); one whose converted audio is longer than twice the
 * chunk at 16 kHz gives its first 2 x N samples. The extended statistics count each of these.
 * Call start and stop from one thread at a time; of two starts at once, one is refused as
 * "already running". A stream still running when the process exits is stopped (without
 * flushing) before the library's runtime is torn down.
 */
KALTRANE_API int kaltrane_rt_start(const char *voice, const char *options_json);

/*
 * Starts exactly as kaltrane_rt_start, with the same options and refusals, and replies with
 * what the stream is, so that a host never recomputes it:
 *   {"mode":"neural"|"dsp","seamless":<bool>,"chunk_samples":<16 kHz samples per chunk>,
 *    "delay_samples":<start-up delay: output samples that come before the first converted
 *    input sample; the seamless neural delay, else 0>,"voice":<the stream's voice name>,
 *    "options":{<each option as the stream applies it: "mode","latency_ms","seamless","flush",
 *    seamless neural: "context_ms","crossfade_ms","sola_ms"; when given: "pitch_semitones";
 *    when noise is drawn: "tau","noise_seed"; "stats","read_wait_ms">},
 *    "options_parsed":<false when the text was not a JSON object and was ignored whole>,
 *    "unknown_keys":[<keys the stream does not know>],
 *    "ignored_keys":[<known keys without effect: an unusable value, or a repeated key (the
 *    first decides)>]}   (at most 16 keys per list)
 * One option is this function's alone:
 *   "read_wait_ms": 0..20  (default 20) how long kaltrane_rt_read waits, at most, when fewer
 *                          samples are ready than it asks for; 0: it never waits and returns
 *                          at once with what is there, as an audio callback needs.
 *   out_json  out, may be NULL: the reply (this thread's reply buffer).
 * Returns 0, or -1 with a message (as kaltrane_rt_start; also "Real-time streaming is stopping"
 * while a stop on another thread is still joining its worker).
 */
KALTRANE_API int kaltrane_rt_start_ex(const char *voice, const char *options_json, const char **out_json);

/*
 * Hands 16 kHz mono int16 samples to the running stream; never waits for room.
 * Returns 0 when taken (samples beyond the 160 000-sample input ring are dropped and counted),
 * -1 without a message when no stream runs, samples is NULL or count < 1.
 * Callable from any thread.
 */
KALTRANE_API int kaltrane_rt_write(const int16_t *samples, int count);

/*
 * Takes up to max_samples converted 16 kHz int16 samples. When fewer are ready and a stream
 * runs, waits once, at most about 20 ms (or "read_wait_ms" of kaltrane_rt_start_ex; 0: never).
 * Works with no stream too (drains what the last stream
 * left; 0 samples before any stream).
 *   out        out  room for max_samples samples.
 *   out_count  out  number of samples copied (0 is normal).
 * Returns 0, or -1 without a message for a NULL pointer or max_samples < 1.
 * Callable from any thread, at any time.
 */
KALTRANE_API int kaltrane_rt_read(int16_t *out, int max_samples, int *out_count);

/*
 * Stops the stream, joins its worker and hands out the statistics:
 *   {"processed_ms":<accepted input, ms>,"total_time_ms":<since start>,
 *    "avg_latency_ms":<mean processing time per chunk>,"dropped_frames":<n>,
 *    "total_in_frames":<n>,"total_out_frames":<n>,"realtime":<avg below 80 ms, or DSP>}
 * The "frames" here are mono 16 kHz samples. "realtime" compares the mean with a fixed 80 ms
 * whatever the chunk length: the figure was set for the default 200 ms neural chunk and is kept
 * fixed so that the verdict means the same for every stream. For other chunk lengths read
 * "keeps_up" of the extended statistics, which compares with the chunk's own duration.
 * With "stats": "extended" these follow, in this order:
 *    "seamless":<bool>,"chunk_ms":<chunk duration>,"p50_ms","p95_ms","max_ms":<processing
 *    time per chunk: median, 95th percentile, maximum>,"late_chunks":<chunks that took longer
 *    than they last>,"lost_output_frames":<output the output ring had no room for>,
 *    "short_reads":<reads that returned less than asked while the stream ran>,
 *    "keeps_up":<p95 below the chunk duration>,"delay_frames":<seamless start-up delay>,
 *    "padded_frames":<seamless output that was late and went out as silence; normally 0>,
 *    "passed_through_chunks":<chunks the networks failed on, passed through unchanged>,
 *    "empty_chunks":<chunks whose converted audio was empty or could not be brought back to
 *    16 kHz, which added no output>,"capped_chunks":<chunks cut to twice their input>,
 *    "last_chunk_error":<the message of the latest of these chunks, or "">,
 *    "gated_ms":<input time the gate silenced>,"clipped_samples":<output samples at or past
 *    full scale, after the output gain>
 *    (samples lost to a full output ring are "lost_output_frames")
 * Always returns 0; with no stream running it does nothing and leaves out_json untouched.
 * Input still waiting in the ring is not converted, unless the stream flushes (above); unread
 * output stays readable.
 */
KALTRANE_API int kaltrane_rt_stop(const char **out_json);

/*
 * Changes the running stream from its next chunk on, with a 10 ms crossfade so that the switch
 * does not click:
 *   options_json  in  a JSON object of changes (absent keys stay as they are):
 *     "voice": a registered voice name (or "custom" once one is learnt), "pitch_semitones":
 *     -12..12, and the stages of kaltrane_rt_start: "input_gain_db", "output_gain_db",
 *     "denoise", "gate_db" (a threshold, or false), "bypass".
 * A new voice or pitch gets a converter of its own, made here on the caller's thread, which
 * first hears the last input (so that its pitch shifter or seamless windows are full), then
 * takes over with a crossfade from the old one; that chunk costs the networks two to three
 * times a chunk's work. A new voice alone in a seamless neural stream is taken by the running
 * converter instead, whose next window fades into it through the windows' own crossfade. Turning "denoise" on in a stream started without
 * it moves the output 10 ms later (faded).
 * Returns 0, or -1 with a message, applying nothing, for no running stream ("Real-time
 * streaming is not running"), text that is not a JSON object, an unknown key, a value out of
 * its range, an unknown voice, or no memory. Call it from the thread that starts and stops the
 * stream; the samples keep flowing meanwhile.
 */
KALTRANE_API int kaltrane_rt_set(const char *options_json);

#ifdef __cplusplus
}
#endif

#endif /* KALTRANE_H */
