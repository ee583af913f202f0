/*
 * The library in one page: convert a WAV file into a voice, then run one second of a live stream.
 *
 *     convert_and_stream MODELS_DIR IN.wav OUT.wav
 *
 * The stream is fed a 220 Hz tone in 20 ms blocks, as an audio callback would feed it, and uses
 * the "robot" effect of DSP mode, which needs no networks.
 */
#include <math.h>
#include <stdio.h>

#include "kaltrane.h"

enum { RATE = 16000, BLOCK = 320, BLOCKS = 50 };
static const double TWO_PI = 6.283185307179586;

static int fail(const char *what) {
    fprintf(stderr, "%s failed: %s\n", what, kaltrane_last_error());
    kaltrane_cleanup();
    return 1;
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s MODELS_DIR IN.wav OUT.wav\n", argv[0]);
        return 2;
    }
    const char *reply = NULL;
    if (kaltrane_init(argv[1], &reply) != 0) {
        return fail("kaltrane_init");
    }
    printf("kaltrane %s: %s\n", kaltrane_version(), reply);

    /* The reply lives in this thread's reply buffer until its next reply: print it right away. */
    if (kaltrane_convert_file(argv[2], argv[3], "deep", &reply) != 0) {
        return fail("kaltrane_convert_file");
    }
    printf("converted: %s\n", reply);

    if (kaltrane_rt_start("robot", "{\"mode\":\"dsp\"}") != 0) {
        return fail("kaltrane_rt_start");
    }
    int16_t in[BLOCK], out[BLOCK];
    long written = 0, heard = 0;
    for (int b = 0; b < BLOCKS; b++) {
        for (int k = 0; k < BLOCK; k++, written++) {
            in[k] = (int16_t)(8000.0 * sin(TWO_PI * 220.0 * (double)written / RATE));
        }
        kaltrane_rt_write(in, BLOCK);
        int got = 0;
        kaltrane_rt_read(out, BLOCK, &got); /* waits at most about 20 ms; 0 samples is normal */
        heard += got;
    }
    kaltrane_rt_stop(&reply);
    printf("stream: %s\n", reply);

    /* What was converted but not yet read stays readable after the stop. */
    int got = 0;
    while (kaltrane_rt_read(out, BLOCK, &got) == 0 && got > 0) {
        heard += got;
    }
    printf("streamed %ld samples in, %ld out\n", written, heard);

    kaltrane_cleanup();
    return 0;
}
