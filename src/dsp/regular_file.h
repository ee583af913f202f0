// Opening files that must be regular files. A FIFO makes open() wait for a writer and a device
// such as /dev/zero never ends, so inputs (WAV files, voice files, model files) are opened
// without blocking and refused unless they are regular files. Symbolic links are followed.
#pragma once

#include <cstdio>

enum qx_open_status {
    QX_OPEN_OK = 0,
    QX_OPEN_FAILED = -1,       // the file cannot be opened; errno says why
    QX_OPEN_NOT_REGULAR = -2,  // it exists but is a FIFO, a device, a socket or a folder
};

// Opens path for reading, untranslated (as fopen's "rb"), into *out (out). The result is one of
// qx_open_status; *out is set only on QX_OPEN_OK, and the caller closes it with fclose.
// Thread-safe.
int qx_open_regular(const char *path, FILE **out);

// The same test for a file that something else will open (the runtime opens the model files
// itself): QX_OPEN_OK when path opens as a regular file, else as qx_open_regular. Nothing stays
// open.
int qx_check_regular(const char *path);
