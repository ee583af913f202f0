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
    /* The interface level of the ten original functions, whatever the package's release. */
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
    return kaltrane_last_error()[0] == '\0' ? 0 : 1;
}
