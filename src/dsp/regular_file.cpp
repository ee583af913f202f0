// Regular input files, opened without blocking.
#include "regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A descriptor of path opened for reading that refers to a regular file, or -1 with *status set.
int open_regular_fd(const char *path, int *status) {
    // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        *status = QX_OPEN_FAILED;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        const int saved = errno;
        close(fd);
        errno = saved;
        *status = QX_OPEN_FAILED;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        *status = QX_OPEN_NOT_REGULAR;
        return -1;
    }
    *status = QX_OPEN_OK;
    return fd;
}

}  // namespace

int qx_open_regular(const char *path, FILE **out) {
    if (!path || !out) {
        errno = EINVAL;
        return QX_OPEN_FAILED;
    }
    int status = QX_OPEN_FAILED;
    const int fd = open_regular_fd(path, &status);
    if (fd < 0) return status;
    // Reads of a regular file never block; the flag goes anyway, so the stream behaves as
    // fopen's would.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    FILE *f = fdopen(fd, "rb");
    if (!f) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return QX_OPEN_FAILED;
    }
    *out = f;
    return QX_OPEN_OK;
}

int qx_check_regular(const char *path) {
    if (!path) {
        errno = EINVAL;
        return QX_OPEN_FAILED;
    }
    int status = QX_OPEN_FAILED;
    const int fd = open_regular_fd(path, &status);
    if (fd >= 0) close(fd);
    return status;
}
