/* The public header must compile as plain C and link against the shared library. */
#include <stdio.h>
#include <string.h>

#include "kaltrane.h"

int main(void) {
    const char *v = kaltrane_version();
    if (strcmp(v, "1.2.0") != 0) {
        fprintf(stderr, "unexpected version %s\n", v);
        return 1;
    }
    return kaltrane_last_error()[0] == '\0' ? 0 : 1;
}
