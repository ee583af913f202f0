/* Smallest use of the library: initialise it from a models folder and print what it offers. */
#include <stdio.h>

#include "kaltrane.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s MODELS_DIR\n", argv[0]);
        return 2;
    }
    const char *info = NULL;
    if (kaltrane_init(argv[1], &info) != 0) {
        fprintf(stderr, "kaltrane: %s\n", kaltrane_last_error());
        return 1;
    }
    printf("kaltrane %s initialised from %s\n%s\n", kaltrane_version(), argv[1], info);
    kaltrane_cleanup();
    return 0;
}
