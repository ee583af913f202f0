// The message of a failing qx_ function goes into the caller's buffer, and only when there is
// one. A macro rather than a function so that every call is a plain snprintf with a literal
// format the compiler checks. The calling function names its buffer err and its size err_size.
#pragma once

#include <cstdio>

#define QX_MESSAGE(...)                                \
    do {                                               \
        if (err) snprintf(err, err_size, __VA_ARGS__); \
    } while (0)
