/* The public header must compile as plain C and link against the shared library. */
#include <stdio.h>
#include <string.h>

#include "kaltrane.h"

/* The release macros must be plain integers that the preprocessor can compare. */
#if !defined(KALTRANE_VERSION_MAJOR) || KALTRANE_VERSION_MAJOR < 1 || KALTRANE_VERSION_MINOR < 0 || \
    KALTRANE_VERSION_PATCH < 0
#error "kaltrane.h lacks the release macros"
#endif

int main(void) {
    /* The interface level of the ten core functions, whatever the package's release. */
    const char *v = kaltrane_version();
    if (strcmp(v, "1.1.0") != 0) {
        fprintf(stderr, "unexpected version %s\n", v);
        return 1;
    }
    char release[32];
    snprintf(release, sizeof release, "%d.%d.%d", KALTRANE_VERSION_MAJOR, KALTRANE_VERSION_MINOR,
             KALTRANE_VERSION_PATCH);
    if (strcmp(release, KALTRANE_VERSION_STRING) != 0) {
        fprintf(stderr, "release macros %s disagree with %s\n", release, KALTRANE_VERSION_STRING);
        return 1;
    }
    /* The codes are numbers of the interface: each keeps its value, in this order. */
    {
        static const enum kaltrane_error codes[] = {
            KALTRANE_OK, KALTRANE_ERR_NOT_INITIALISED, KALTRANE_ERR_BAD_ARGUMENT, KALTRANE_ERR_UNKNOWN_VOICE,
            KALTRANE_ERR_NOT_FOUND, KALTRANE_ERR_UNSUPPORTED_FORMAT, KALTRANE_ERR_TOO_SHORT, KALTRANE_ERR_TOO_LONG,
            KALTRANE_ERR_SILENT, KALTRANE_ERR_CANCELLED, KALTRANE_ERR_MODEL_FAILURE, KALTRANE_ERR_READ,
            KALTRANE_ERR_WRITE, KALTRANE_ERR_OUT_OF_MEMORY, KALTRANE_ERR_BUSY, KALTRANE_ERR_INTERNAL,
            KALTRANE_ERR_NOT_RUNNING};
        int i;
        for (i = 0; i < (int)(sizeof codes / sizeof codes[0]); ++i) {
            if ((int)codes[i] != i) {
                fprintf(stderr, "error code %d is numbered %d\n", i, (int)codes[i]);
                return 1;
            }
        }
    }
    /* Nothing has failed yet: no text, and no code. */
    if (kaltrane_last_error_code() != KALTRANE_OK) return 1;
    return kaltrane_last_error()[0] == '\0' ? 0 : 1;
}
