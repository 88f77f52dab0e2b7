// Opening the files the readers take in: only regular files are read.
//
// A path may name a FIFO, a device or a socket (by mistake, or by someone
// who wants a reader to hang): opening a FIFO without a writer blocks, and a
// device can feed a reader without end. The open here never blocks
// (O_NONBLOCK), and anything that is not a regular file is closed again
// before a byte is read; the descriptor is then set back to blocking reads,
// as a regular file's reads never wait anyway.
#pragma once

#include <cstdio>

namespace tv {

// A read-only descriptor (close-on-exec) of `path` when it is a regular
// file; -1 otherwise, with errno set (EINVAL for a file that is not regular).
int open_source_fd(const char* path);

// The same as a stdio stream opened "rb"; null otherwise, with errno set.
FILE* open_source(const char* path);

}  // namespace tv
