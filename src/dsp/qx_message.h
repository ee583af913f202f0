// The message of a failing qx_ function goes into the caller's buffer, and only when there is
// one. A macro rather than a function so that every call is a plain snprintf with a literal
// format the compiler checks. The calling function names its buffer err and its size err_size.
//
// Every message names its kind of fault as well (the first argument), which the failing call
// leaves in qx_fault on the calling thread, buffer or not: the library turns it into the code
// beside its own message (kaltrane_last_error_code), so that no one has to read the kind back
// out of the text. Read qx_fault only right after a qx_ call failed; a success leaves it alone.
#pragma once

#include <cstdio>

enum qx_fault_kind {
    QX_FAULT_ARGUMENT = 1,  // the caller's arguments (a null path, no samples)
    QX_FAULT_NOT_FOUND,     // the input file, or a folder on its path, does not exist
    QX_FAULT_READ,          // the input exists but cannot be opened, sought or read, or is no regular file
    QX_FAULT_WRITE,         // the output cannot be created, written or put in place
    QX_FAULT_FORMAT,        // the input's content is not audio this reader takes
    QX_FAULT_TOO_SHORT,     // the input holds no audio
    QX_FAULT_TOO_LONG,      // more samples than an int counts, or a WAV file holds
    QX_FAULT_MEMORY,        // an allocation failed
};

// The kind of the calling thread's latest failure of a qx_ function.
inline thread_local qx_fault_kind qx_fault = QX_FAULT_ARGUMENT;

#define QX_MESSAGE(kind, ...)                          \
    do {                                               \
        qx_fault = (kind);                             \
        if (err) snprintf(err, err_size, __VA_ARGS__); \
    } while (0)
