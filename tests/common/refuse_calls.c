/* Stands in for a file system that refuses some calls without the file
 * being wrong: loaded before the C library (LD_PRELOAD, or linked into a
 * test program ahead of it), it answers the calls named in TV_REFUSE with
 * the error given there, and passes every other call on.
 *
 *   TV_REFUSE="fchmod=ENOSYS,linkat=EPERM"
 *
 * Calls: chmod, fchmod, fchmodat, link, linkat, renameat2 (refused only
 * with flags, as file systems without exclusive renames do), flock, fsync
 * (refused only on a folder), fsetxattr (as file systems without access
 * lists, or a user who may not set one, refuse it). The variable is read
 * at every call, so a test program may change it between cases.
 *
 * Also pthread_create, refused as a process limit refuses it
 * ("pthread_create=EAGAIN"): every thread of the program, the C++ library's
 * and Qt's included, is refused while the variable says so. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

static int refused(const char* call) {
    const char* list = getenv("TV_REFUSE");
    if (!list) return 0;
    const size_t n = strlen(call);
    for (const char* p = list; *p;) {
        if (strncmp(p, call, n) == 0 && p[n] == '=') {
            const char* e = p + n + 1;
            static const struct {
                const char* name;
                int code;
            } codes[] = {{"ENOSYS", ENOSYS},   {"EPERM", EPERM},   {"EOPNOTSUPP", EOPNOTSUPP},
                         {"ENOTSUP", ENOTSUP}, {"EINVAL", EINVAL}, {"ENOLCK", ENOLCK},
                         {"EAGAIN", EAGAIN}};
            for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
                const size_t k = strlen(codes[i].name);
                if (strncmp(e, codes[i].name, k) == 0 && (e[k] == ',' || e[k] == 0))
                    return codes[i].code;
            }
            return EIO;
        }
        const char* comma = strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return 0;
}

#define NEXT(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))
#define REFUSE(name)                    \
    do {                                \
        const int code = refused(name); \
        if (code) {                     \
            errno = code;               \
            return -1;                  \
        }                               \
    } while (0)

int chmod(const char* path, mode_t mode) {
    REFUSE("chmod");
    return NEXT(chmod)(path, mode);
}
int fchmod(int fd, mode_t mode) {
    REFUSE("fchmod");
    return NEXT(fchmod)(fd, mode);
}
int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
    REFUSE("fchmodat");
    return NEXT(fchmodat)(dirfd, path, mode, flags);
}
int link(const char* from, const char* to) {
    REFUSE("link");
    return NEXT(link)(from, to);
}
int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    REFUSE("linkat");
    return NEXT(linkat)(fromDir, from, toDir, to, flags);
}
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    if (flags != 0) REFUSE("renameat2");
    return NEXT(renameat2)(fromDir, from, toDir, to, flags);
}
int flock(int fd, int op) {
    REFUSE("flock");
    return NEXT(flock)(fd, op);
}
int fsync(int fd) {
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) REFUSE("fsync");
    return NEXT(fsync)(fd);
}
int fsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
    REFUSE("fsetxattr");
    return NEXT(fsetxattr)(fd, name, value, size, flags);
}
int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*), void* arg) {
    const int code = refused("pthread_create");
    if (code) return code;
    return NEXT(pthread_create)(thread, attr, body, arg);
}
