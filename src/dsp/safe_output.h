// Output files that are complete or absent. The data goes to a temporary file in the target's
// folder, is flushed to the disk (fsync) and then renamed over the target, so that a failed
// write (a full disk, a file size limit) leaves whatever the path held before, even when that
// is the very file being converted, and nobody ever sees half a file at the path.
//
// The result has the permissions a plain fopen(path, "wb") would have given it: those of the
// file it replaces (and its owner and group where the process may set them), or 0666 less the
// umask for a new file. A symbolic link at the path is followed, as fopen follows it: the file
// it points to is replaced and the link stays. A path that names something other than a regular
// file (/dev/null, a pipe) cannot be renamed over; it is written in place, and so is a writable
// file in a folder where no temporary file may be created (those two lose the protection).
#pragma once

#include <climits>
#include <cstdio>

struct qx_output_file {
    FILE *stream;  // write here, between qx_output_open and qx_output_commit or qx_output_discard
    // Private to the helper.
    char target[PATH_MAX];     // the path the result gets, links resolved
    char temp[PATH_MAX + 64];  // the temporary file beside it; empty when written in place
};

// Creates the temporary file for path (in). Returns 0 with out->stream open for writing, or -1
// with errno set and nothing created. Thread-safe for distinct records.
int qx_output_open(qx_output_file *out, const char *path);

// Flushes, syncs and closes the stream and renames the temporary file over the target. Returns
// 0, or -1 with errno set; on failure the temporary file is removed and the target is as it was.
// The record is closed either way.
int qx_output_commit(qx_output_file *out);

// Closes the stream and removes the temporary file; the target is as it was. For every path
// that gives up between open and commit (a failed write, a failed allocation).
void qx_output_discard(qx_output_file *out);
