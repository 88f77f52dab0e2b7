/*
 * Opens a path as a descriptor and checks the type on that open descriptor, so what was checked is
 * what gets read, and then wraps it as a stdio stream.
 */
#include "wq_source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tv {

int open_source_fd(const char* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    const bool measured = fstat(fd, &st) == 0;
    if (!measured || !S_ISREG(st.st_mode)) {
        const int failure = measured ? EINVAL : errno;
        close(fd);
        errno = failure;
        return -1;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int failure = errno;
        close(fd);
        errno = failure;
        return -1;
    }
    return fd;
}

FILE* open_source(const char* path) {
    const int fd = open_source_fd(path);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        // A failed fdopen leaves the descriptor with us, so it is closed here, with errno kept
        // across the close.
        const int failure = errno;
        close(fd);
        errno = failure;
    }
    return f;
}

}  // namespace tv
