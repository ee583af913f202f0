/* A user's program built against an installed kaltrane: it must find the header, link the
 * library, load it with its dependencies from the prefix and run it.
 *     consumer VERSION MODELS_DIR      (VERSION: the release the installed header must carry)
 */
#include <stdio.h>
#include <string.h>

#include "kaltrane.h"

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s VERSION MODELS_DIR\n", argv[0]);
        return 2;
    }
    if (strcmp(KALTRANE_VERSION_STRING, argv[1]) != 0) {
        fprintf(stderr, "header of release %s, expected %s\n", KALTRANE_VERSION_STRING, argv[1]);
        return 1;
    }
    if (strcmp(kaltrane_version(), "1.1.0") != 0) {
        fprintf(stderr, "library interface %s, expected 1.1.0\n", kaltrane_version());
        return 1;
    }
    const char *info = NULL;
    if (kaltrane_init(argv[2], &info) != 0) {
        fprintf(stderr, "kaltrane_init: %s\n", kaltrane_last_error());
        return 1;
    }
    printf("kaltrane %s: %s\n", kaltrane_version(), info);
    kaltrane_cleanup();
    return 0;
}
