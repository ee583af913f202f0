// Output files written beside their target and renamed into place.
#include "safe_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// Distinguishes the temporary files of one process; the process id tells processes apart.
std::atomic<unsigned> g_temp_counter{0};

// Longest part of the target's name kept in the temporary name, so that the temporary name
// stays within a file system's 255-byte limit on one name.
constexpr size_t TEMP_BASE_BYTES = 200;

bool copy_text(char *dst, size_t size, const char *src) {
    const size_t len = strlen(src);
    if (len >= size) return false;
    memcpy(dst, src, len + 1);
    return true;
}

// Writes into an existing file that is not a regular file (a device or a pipe), as fopen's "wb"
// would, except that a pipe without a reader fails (ENXIO) instead of waiting for one.
int open_in_place(qx_output_file *out) {
    const int fd = open(out->target, O_WRONLY | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    out->stream = fdopen(fd, "wb");
    if (!out->stream) {
        const int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return 0;
}

void sync_folder(const char *file_path) {
    char folder[PATH_MAX];
    if (!copy_text(folder, sizeof folder, file_path)) return;
    char *slash = strrchr(folder, '/');
    if (!slash) {
        folder[0] = '.';
        folder[1] = '\0';
    } else if (slash == folder) {
        folder[1] = '\0';
    } else {
        *slash = '\0';
    }
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)fsync(fd);  // the rename reaches the disk too; a failure here loses no data
    close(fd);
}

}  // namespace

int qx_output_open(qx_output_file *out, const char *path) {
    if (!out || !path || !path[0]) {
        errno = EINVAL;
        return -1;
    }
    out->stream = nullptr;
    out->temp[0] = '\0';
    if (!copy_text(out->target, sizeof out->target, path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    struct stat st;
    bool exists = lstat(path, &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        // Replace the file the link points to, not the link. A dangling link is replaced itself.
        char resolved[PATH_MAX];
        if (realpath(path, resolved) && stat(resolved, &st) == 0) {
            if (!copy_text(out->target, sizeof out->target, resolved)) {
                errno = ENAMETOOLONG;
                return -1;
            }
        } else {
            exists = false;
        }
    }
    if (exists && !S_ISREG(st.st_mode)) return open_in_place(out);
    if (exists) {
        // A file fopen could not open for writing (read-only, or not the process's) is not
        // replaced either: the rename would get round its permissions.
        const int probe = open(out->target, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (probe < 0) return -1;
        close(probe);
    }

    // The temporary file: ".<name>.<pid>-<n>.tmp" in the target's folder, so that the rename
    // stays within one file system.
    const char *slash = strrchr(out->target, '/');
    const size_t folder_len = slash ? static_cast<size_t>(slash - out->target) + 1 : 0;
    const char *base = out->target + folder_len;
    const size_t base_len = strnlen(base, TEMP_BASE_BYTES);
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const int n = snprintf(out->temp, sizeof out->temp, "%.*s.%.*s.%ld-%u.tmp", static_cast<int>(folder_len),
                               out->target, static_cast<int>(base_len), base, static_cast<long>(getpid()),
                               g_temp_counter.fetch_add(1));
        if (n < 0 || static_cast<size_t>(n) >= sizeof out->temp) {
            out->temp[0] = '\0';
            errno = ENAMETOOLONG;
            return -1;
        }
        // 0666: the kernel takes the umask off, as it does for fopen's new files.
        fd = open(out->temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        out->temp[0] = '\0';
        // A writable file in a folder the process may not add files to: no temporary file can
        // go beside it, but fopen could still truncate and write it, so it is written in place.
        if (exists && (errno == EACCES || errno == EPERM)) return open_in_place(out);
        return -1;
    }
    if (exists) {
        // fopen would have kept the replaced file's owner, group and mode. The owner and group
        // can only be given back where the process may (as root, or its own file's group).
        (void)fchown(fd, st.st_uid, st.st_gid);
        (void)fchmod(fd, st.st_mode & 0777);
    }
    out->stream = fdopen(fd, "wb");
    if (!out->stream) {
        const int saved = errno;
        close(fd);
        unlink(out->temp);
        out->temp[0] = '\0';
        errno = saved;
        return -1;
    }
    return 0;
}

int qx_output_commit(qx_output_file *out) {
    if (!out || !out->stream) {
        errno = EINVAL;
        return -1;
    }
    FILE *f = out->stream;
    out->stream = nullptr;
    int saved = 0;
    if (fflush(f) != 0) saved = errno;
    // A device or a pipe cannot be synced; only the file that is renamed into place is.
    if (saved == 0 && out->temp[0] && fsync(fileno(f)) != 0) saved = errno;
    if (fclose(f) != 0 && saved == 0) saved = errno;
    if (!out->temp[0]) {
        errno = saved;
        return saved == 0 ? 0 : -1;
    }
    if (saved == 0 && rename(out->temp, out->target) != 0) saved = errno;
    if (saved != 0) {
        unlink(out->temp);
        out->temp[0] = '\0';
        errno = saved;
        return -1;
    }
    out->temp[0] = '\0';
    sync_folder(out->target);
    return 0;
}

void qx_output_discard(qx_output_file *out) {
    if (!out) return;
    const int saved = errno;  // the caller reports the failure that brought it here
    if (out->stream) fclose(out->stream);
    out->stream = nullptr;
    if (out->temp[0]) unlink(out->temp);
    out->temp[0] = '\0';
    errno = saved;
}
