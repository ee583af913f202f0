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
 *     ...
 *     kaltrane_cleanup();
 *
 * The models folder holds "openvoice_converter.onnx" and "openvoice_speaker.onnx", and
 * optionally one voice file per built-in voice ("female.bin", "deep.bin", "robot.bin": 256
 * little-endian float32 values each).
 *
 * Conventions shared by every function:
 *  - Control functions return 0 on success and -1 on failure; a failure leaves a message for
 *    kaltrane_last_error() and leaves the caller's out-parameters as they were.
 *  - Functions that report something hand out a compact JSON text through `out_json` (which may
 *    be NULL). The text belongs to the library: it lives in one buffer that the next reply of any
 *    function overwrites, so copy it if you need it later. Never free or write it.
 *  - The library is one process-wide instance. Call kaltrane_init and kaltrane_cleanup from one
 *    thread at a time, and never while a conversion runs on another thread.
 *  - Texts passed in are NUL-terminated and only read.
 */
#ifndef KALTRANE_H
#define KALTRANE_H

#if defined(KALTRANE_BUILDING)
#define KALTRANE_API __attribute__((visibility("default")))
#else
#define KALTRANE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Initialises the library from a models folder.
 *   models_dir  in   folder with the two models; trailing '/', '\\', blanks and TABs are ignored.
 *   out_json    out  optional; receives the information reply:
 *                    {"voices":["female","deep","robot"],"custom_available":true,
 *                     "realtime":true,"engine":"openvoice_v2","version":"1.0.0"}
 *                    ("voices" lists the registered voices in order).
 * Returns 0, or -1 with a message ("models_dir is NULL or empty", "CreateSession: ..." for a
 * missing or broken model, ...). On an initialised library it first performs kaltrane_cleanup,
 * so even a failing call leaves the library uninitialised. Voice files that are missing or
 * shorter than 1024 bytes are skipped; when none loads, three synthetic voices stand in.
 */
KALTRANE_API int kaltrane_init(const char *models_dir, const char **out_json);

/*
 * Stops a running stream, releases the models and forgets the voices and the custom voice.
 * Does nothing on a library that is not initialised.
 */
KALTRANE_API void kaltrane_cleanup(void);

/* The library's version, "1.1.0". Static text; callable at any time from any thread. */
KALTRANE_API const char *kaltrane_version(void);

/*
 * The message of the most recent failure, "" before the first. Never NULL; never cleared by a
 * success. While a stream runs, its worker may replace the text at any moment.
 */
KALTRANE_API const char *kaltrane_last_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KALTRANE_H */
