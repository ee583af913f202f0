/*
 * Live voice changing from the default microphone to the default speaker with PortAudio:
 * the smallest host program that does it correctly.
 *
 *     live_portaudio MODELS_DIR [VOICE [SECONDS [OPTIONS_JSON]]]
 *
 * e.g. live_portaudio models deep 10 '{"mode":"dsp"}'. Runs until SECONDS have passed (default
 * 10), then prints the stream's statistics.
 *
 * kaltrane_rt_read may wait up to 20 ms, so it must not run in an audio callback. Here each
 * direction has a blocking PortAudio stream and a thread of its own: one thread reads the
 * microphone and writes to the library, the main thread reads the library and writes to the
 * speaker. The first converted samples are preceded by a short stretch of silence, a cushion
 * for chunks that come a little late.
 */
#include <portaudio.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kaltrane.h"

#define RATE 16000
#define BLOCK 320         /* 20 ms */
#define CUSHION_BLOCKS 3  /* 60 ms of silence ahead of the first converted samples */

static PaStream *mic;
static atomic_int capturing = 1;

static void *capture(void *arg) {
    int16_t block[BLOCK];
    (void)arg;
    while (capturing) {
        PaError e = Pa_ReadStream(mic, block, BLOCK);
        if (e != paNoError && e != paInputOverflowed) break;
        kaltrane_rt_write(block, BLOCK);
    }
    return NULL;
}

static int fail_pa(const char *what, PaError e) {
    fprintf(stderr, "%s: %s\n", what, Pa_GetErrorText(e));
    Pa_Terminate();
    return 1;
}

int main(int argc, char **argv) {
    const char *voice = argc > 2 ? argv[2] : "female";
    const double seconds = argc > 3 ? atof(argv[3]) : 10.0;
    const char *options = argc > 4 ? argv[4] : "{\"mode\":\"dsp\"}";
    const char *stats = NULL;
    PaStream *speaker;
    PaError e;
    pthread_t capture_thread;
    int16_t block[BLOCK];
    long blocks, b;
    int started = 0;

    if (argc < 2) {
        fprintf(stderr, "usage: %s MODELS_DIR [VOICE [SECONDS [OPTIONS_JSON]]]\n", argv[0]);
        return 2;
    }
    if (kaltrane_init(argv[1], NULL) != 0) {
        fprintf(stderr, "kaltrane_init: %s\n", kaltrane_last_error());
        return 1;
    }
    if ((e = Pa_Initialize()) != paNoError) return fail_pa("Pa_Initialize", e);
    /* 16 kHz mono int16 is the library's own format: no conversion. 60 ms device buffers run
       without dropouts through PulseAudio. */
    PaStreamParameters in = {Pa_GetDefaultInputDevice(), 1, paInt16, 0.06, NULL};
    PaStreamParameters out = {Pa_GetDefaultOutputDevice(), 1, paInt16, 0.06, NULL};
    if (in.device == paNoDevice || out.device == paNoDevice) return fail_pa("default devices", paInvalidDevice);
    if ((e = Pa_OpenStream(&mic, &in, NULL, RATE, BLOCK, paNoFlag, NULL, NULL)) != paNoError)
        return fail_pa("microphone", e);
    if ((e = Pa_OpenStream(&speaker, NULL, &out, RATE, BLOCK, paNoFlag, NULL, NULL)) != paNoError)
        return fail_pa("speaker", e);
    if (kaltrane_rt_start(voice, options) != 0) {
        fprintf(stderr, "kaltrane_rt_start: %s\n", kaltrane_last_error());
        Pa_Terminate();
        return 1;
    }
    Pa_StartStream(mic);
    Pa_StartStream(speaker);
    pthread_create(&capture_thread, NULL, capture, NULL);

    blocks = (long)(seconds * RATE / BLOCK);
    for (b = 0; b < blocks; ++b) {
        int got = 0;
        kaltrane_rt_read(block, BLOCK, &got); /* waits at most 20 ms when fewer are ready */
        if (got > 0 && !started) {
            int16_t silence[BLOCK] = {0};
            int i;
            for (i = 0; i < CUSHION_BLOCKS; ++i) Pa_WriteStream(speaker, silence, BLOCK);
            started = 1;
        }
        memset(block + got, 0, sizeof(int16_t) * (size_t)(BLOCK - got)); /* late: silence */
        Pa_WriteStream(speaker, block, BLOCK);
    }

    capturing = 0;
    pthread_join(capture_thread, NULL);
    kaltrane_rt_stop(&stats);
    printf("stream: %s\n", stats);
    Pa_StopStream(speaker);
    Pa_StopStream(mic);
    Pa_CloseStream(speaker);
    Pa_CloseStream(mic);
    Pa_Terminate();
    kaltrane_cleanup();
    return 0;
}
