// The WAV reader on any bytes, through a file as the library always reads them. Whatever the
// bytes, a read either fails with a message and an empty record, or hands out an array of at
// most as many frames as the file could hold, every element of it readable.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wav.h"

namespace {

int g_fd = -1;
char g_path[64];

[[noreturn]] void fail(const char *what, size_t size) {
    fprintf(stderr, "fuzz_wav: %s (input of %zu bytes)\n", what, size);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // An in-memory file reopened by path: the reader's fopen, fseek and ftell all work on it, and
    // no disk is touched per input.
    g_fd = memfd_create("fuzz_wav", 0);
    if (g_fd < 0) {
        perror("memfd_create");
        abort();
    }
    snprintf(g_path, sizeof g_path, "/proc/self/fd/%d", g_fd);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (ftruncate(g_fd, 0) != 0 || (size > 0 && pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)))
        fail("could not write the input file", size);

    char err[256];
    memset(err, 0x7F, sizeof err);
    float sentinel[1];
    qx_wav_t rec{sentinel, 77, 88};
    const int rc = qx_wav_read(g_path, &rec, err, sizeof err);
    if (rc == 0) {
        if (!rec.samples || rec.samples == sentinel) fail("success without a fresh sample array", size);
        // The smallest frame is 2 bytes (16-bit mono), and the data follows at least 20 bytes
        // of RIFF and chunk headers.
        if (rec.num_frames < 0 || static_cast<size_t>(rec.num_frames) > size / 2)
            fail("more frames than the file can hold", size);
        volatile float sink = 0.0f;
        for (int i = 0; i < rec.num_frames; ++i) sink = sink + rec.samples[i];
        (void)sink;
        qx_wav_free(&rec);
        if (rec.samples || rec.num_frames || rec.sample_rate) fail("qx_wav_free left the record full", size);
    } else if (rc == -1) {
        if (rec.samples || rec.num_frames || rec.sample_rate) fail("failure left the record full", size);
        if (!memchr(err, '\0', sizeof err) || err[0] == '\0') fail("failure without a message", size);
    } else {
        fail("result other than 0 and -1", size);
    }
    return 0;
}
