#include "PrivateFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <string>

namespace PrivateFolders {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes every plain file of the folder open as `dirFd`, then the folder
// itself when `name` in `parentFd` still leads to it (a subfolder, which no
// one puts there, keeps it). Writers on other threads may still add a file
// meanwhile: the rounds go on until the folder is gone. System calls only,
// for the signal handler.
void emptyAndRemove(int parentFd, const char* name, int dirFd) {
    struct stat own {};
    if (::fstat(dirFd, &own) != 0) return;
    alignas(8) char buf[4096];
    for (int round = 0; round < 64; ++round) {
        ::lseek(dirFd, 0, SEEK_SET);
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf);
            if (n <= 0) break;
            // Each record: inode (8 bytes), offset (8), record length (2),
            // type (1), then the name and its terminating zero.
            for (long at = 0; at + 19 < n;) {
                unsigned short length = 0;
                std::memcpy(&length, buf + at + 16, sizeof length);
                const char* entry = buf + at + 19;
                if (length == 0) break;
                at += length;
                if (std::strcmp(entry, ".") == 0 || std::strcmp(entry, "..") == 0) continue;
                ::unlinkat(dirFd, entry, 0);
            }
        }
        struct stat st {};
        if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, own))
            return;  // moved away by someone else: emptied, the name is not ours
        if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return;
        if (errno != ENOTEMPTY && errno != EEXIST) return;
    }
}

// The answers of a file system that keeps no locks (some network shares):
// the folder then goes unlocked, and no other process can take it as stale,
// since its own attempt to lock it is refused alike.
bool locksRefused(int err) {
    return err == ENOLCK || err == EOPNOTSUPP || err == ENOSYS || err == EINVAL;
}

// A folder as plain values for the signal handler. 0 free, 1 live, 2 being
// removed by the handler.
struct Slot {
    std::atomic<int> state{0};
    int parentFd = -1, dirFd = -1;
    char name[NAME_MAX + 1] = {};
};
constexpr int kSlots = 32;
Slot gReplacements[kSlots];
Slot gInstance;
// Written on the main thread at the start and the end; read by any thread.
std::mutex gPathMutex;
QString gInstancePath;

constexpr char kPartSuffix[] = ".tvpart";

// Whether `name` is one this program gives its folders: `prefix`, anything,
// "-" and six letters or digits, `suffix` (the "-" may end the prefix).
bool madeName(const char* name, const char* prefix, const char* suffix) {
    const size_t size = std::strlen(name), head = std::strlen(prefix), tail = std::strlen(suffix);
    if (size < head + 6 + tail || size < tail + 7) return false;
    const size_t end = size - tail;
    if (std::strncmp(name, prefix, head) != 0 || std::strcmp(name + end, suffix) != 0 ||
        name[end - 7] != '-')
        return false;
    for (size_t k = end - 6; k < end; ++k) {
        const char c = name[k];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// Whether the folder open as `dirFd` carries the mark lockFolder() leaves.
bool marked(int dirFd) {
    struct stat st {};
    return ::fstatat(dirFd, kOwnMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

// Calls `remove(name, fd)` for every folder in `parentFd` that a killed
// process of this program left (see removeStaleFolders()), open and locked.
template <typename Remove>
void forEachStale(int parentFd, const char* prefix, const char* suffix, Remove remove) {
    const int listFd = ::openat(parentFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    std::vector<std::string> names;
    while (const struct dirent* e = ::readdir(dir))
        if (madeName(e->d_name, prefix, suffix)) names.push_back(e->d_name);
    ::closedir(dir);
    for (const std::string& name : names) {
        const int fd =
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        // Marked only once locked by its maker: a folder made and not yet
        // locked is never taken from it.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && marked(fd) &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0)
            remove(name.c_str(), fd);
        ::close(fd);
    }
}

// The list, in the instance folder, of the folders where a Replacement was
// made: a start that finds the instance killed looks there.
constexpr char kJournal[] = "replacing";

const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

QByteArray randomPart() {
    QByteArray s;
    for (int i = 0; i < 6; ++i)
        s += kChars[QRandomGenerator::global()->bounded(int(sizeof kChars - 1))];
    return s;
}

// Makes, opens and locks a new folder `head` + 6 characters + `tail` in
// `parentFd`. Its descriptor (and name in *made), or -1 with errno set.
int makeLocked(int parentFd, const QByteArray& head, const QByteArray& tail, QByteArray* made,
               Slot* slot) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QByteArray name = head + randomPart() + tail;
        if (name.size() > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const UnsignalledStep step;
        if (::mkdirat(parentFd, name.constData(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        const int fd =
            ::openat(parentFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Another process's clean-up took it before it was even opened (it
        // takes every such folder not yet locked): make another.
        if (fd < 0 && errno == ENOENT) continue;
        struct stat st {};
        if (fd < 0 || !lockFolder(fd) || ::fstat(fd, &st) != 0) {
            const int failure = errno;
            if (fd >= 0) ::close(fd);
            ::unlinkat(parentFd, name.constData(), AT_REMOVEDIR);
            errno = failure;
            return -1;
        }
        // Taken by another clean-up before the lock: make another.
        if (st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        slot->parentFd = parentFd;
        slot->dirFd = fd;
        std::memcpy(slot->name, name.constData(), size_t(name.size()) + 1);
        slot->state = 1;
        *made = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// The folders a killed instance noted in its journal: the Replacement
// folders left there by it, and by any other process killed alike, go.
void removeNotedReplacements(int instanceFd) {
    const int fd = ::openat(instanceFd, kJournal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    QByteArray text;
    char buf[4096];
    // Bounded: the list is ours, but a folder is no reason to read without end.
    for (ssize_t n; text.size() < (1 << 20) && (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, n);
    ::close(fd);
    std::set<QByteArray> folders;
    for (const QByteArray& line : text.split('\n'))
        if (line.startsWith('/')) folders.insert(line);
    for (const QByteArray& folder : folders) {
        const int parent = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) continue;
        removeStaleFolders(parent, ".", kPartSuffix);
        ::close(parent);
    }
}

void note(const QByteArray& folder) {
    if (gInstance.state != 1) return;
    const int fd = ::openat(gInstance.dirFd, kJournal,
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const QByteArray line = folder + '\n';
    // One write with O_APPEND: lines of two threads never mix.
    if (::write(fd, line.constData(), size_t(line.size())) < 0) {
        // A full temporary folder loses the note only: the next save into
        // that folder still removes what a kill there left.
    }
    ::close(fd);
}

// The file a save onto the absolute path `path` replaces: `path` itself,
// or the file at the end of its symbolic links, each taken from the folder
// of the link that names it. Empty, with errno set, for a link that leads
// nowhere (ENOENT) or round in a loop (ELOOP).
QByteArray finalTarget(QByteArray path) {
    // The system's own bound on the links it follows in one path.
    for (int hop = 0; hop <= 40; ++hop) {
        struct stat st {};
        if (::lstat(path.constData(), &st) != 0) {
            // No file at the name itself yet (or a folder that fails): the
            // save says why when it gets there.
            if (hop == 0) return path;
            return QByteArray();
        }
        if (!S_ISLNK(st.st_mode)) return path;
        char text[PATH_MAX];
        const ssize_t n = ::readlink(path.constData(), text, sizeof text);
        if (n < 0) return QByteArray();
        if (n == 0 || size_t(n) >= sizeof text) {
            errno = n == 0 ? ENOENT : ENAMETOOLONG;
            return QByteArray();
        }
        const QByteArray next(text, n);
        path = next.startsWith('/') ? next : path.left(path.lastIndexOf('/') + 1) + next;
    }
    errno = ELOOP;
    return QByteArray();
}

}  // namespace

const std::vector<int>& endingSignals() {
    static const std::vector<int> list = [] {
        // Not SIGPIPE: batchrunner ignores it (a failed write says EPIPE).
        std::vector<int> l = {SIGTERM,   SIGINT,  SIGHUP,  SIGQUIT, SIGUSR1, SIGUSR2,  SIGALRM,
                              SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,   SIGPWR,  SIGSTKFLT};
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) l.push_back(sig);
        return l;
    }();
    return list;
}

// Steps under way and whether the end has begun; one pair for every caller,
// so that one end stops them all.
namespace {
std::atomic<int> gBusy{0};
std::atomic<bool> gEnding{false};
}  // namespace

UnsignalledStep::UnsignalledStep() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : endingSignals()) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    ++gBusy;
    if (gEnding) {
        // The process is ending on another thread: this one only waits.
        --gBusy;
        for (;;) ::pause();
    }
}

UnsignalledStep::~UnsignalledStep() {
    --gBusy;
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

void endSteps() {
    static std::atomic<bool> waited{false};
    gEnding = true;
    if (waited) return;
    for (int wait = 0; wait < 5000 && gBusy > 0; ++wait) {
        struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    waited = true;
}

void removeFolderAfterSignal(int parentFd, const char* name, int dirFd) {
    emptyAndRemove(parentFd, name, dirFd);
}

void removeStaleFolders(int parentFd, const char* prefix, const char* suffix) {
    forEachStale(parentFd, prefix, suffix,
                 [parentFd](const char* name, int fd) { emptyAndRemove(parentFd, name, fd); });
}

bool lockFolder(int dirFd) {
    if (::flock(dirFd, LOCK_EX) != 0 && !locksRefused(errno)) return false;
    // After the lock: a clean-up that sees the mark finds the lock held.
    const int mark = ::openat(dirFd, kOwnMark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) return false;
    ::close(mark);
    return true;
}

// ---- the instance folder ----

QString makeInstanceFolder(const QString& parent) {
    int free = 0;
    if (!gInstance.state.compare_exchange_strong(free, 3)) return instanceFolder();
    const QString folder = parent.isEmpty() ? QDir::tempPath() : parent;
    const QByteArray encoded = QFile::encodeName(folder);
    const int parentFd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) {
        gInstance.state = 0;
        return QString();
    }
    // First what killed instances left, with the unfinished saves they
    // noted; never a living instance's folder, whose lock is held.
    forEachStale(parentFd, kInstancePrefix, "", [parentFd](const char* name, int fd) {
        removeNotedReplacements(fd);
        emptyAndRemove(parentFd, name, fd);
    });
    QByteArray name;
    if (makeLocked(parentFd, kInstancePrefix, QByteArray(), &name, &gInstance) < 0) {
        gInstance.state = 0;
        ::close(parentFd);
        return QString();
    }
    const QString made = QDir(folder).filePath(QFile::decodeName(name));
    const std::lock_guard<std::mutex> lock(gPathMutex);
    gInstancePath = made;
    return made;
}

QString instanceFolder() {
    if (gInstance.state != 1) return QString();
    const std::lock_guard<std::mutex> lock(gPathMutex);
    return gInstancePath;
}

void removeInstanceFolder() {
    const UnsignalledStep step;
    int expected = 1;
    if (!gInstance.state.compare_exchange_strong(expected, 0)) return;
    emptyAndRemove(gInstance.parentFd, gInstance.name, gInstance.dirFd);
    ::close(gInstance.dirFd);
    ::close(gInstance.parentFd);
    gInstance.dirFd = gInstance.parentFd = -1;
    const std::lock_guard<std::mutex> lock(gPathMutex);
    gInstancePath.clear();
}

void removeAllAfterSignal() {
    // A signal sent to the process and to its group arrives twice, maybe on
    // two threads at once: the second waits for the first one's removal, so
    // that it does not end the process in the middle of it.
    static std::atomic<bool> begun{false}, removed{false};
    if (begun.exchange(true)) {
        for (int wait = 0; wait < 5000 && !removed; ++wait) {
            struct timespec pause = {0, 1000000};
            ::nanosleep(&pause, nullptr);
        }
        return;
    }
    endSteps();
    for (Slot& slot : gReplacements) {
        int expected = 1;
        if (slot.state.compare_exchange_strong(expected, 2))
            emptyAndRemove(slot.parentFd, slot.name, slot.dirFd);
    }
    int expected = 1;
    if (gInstance.state.compare_exchange_strong(expected, 2))
        emptyAndRemove(gInstance.parentFd, gInstance.name, gInstance.dirFd);
    removed = true;
}

// ---- replacing a file ----

Replacement::Replacement(const QString& dest) : dest_(dest) {
    const QByteArray file = finalTarget(QFile::encodeName(QFileInfo(dest).absoluteFilePath()));
    if (file.isEmpty()) {
        error_ = errno;
        return;
    }
    const qsizetype slash = file.lastIndexOf('/');
    QByteArray folder = slash > 0 ? file.left(slash) : QByteArray("/");
    destName_ = file.mid(slash + 1);
    if (destName_.isEmpty() || destName_ == "." || destName_ == "..") {
        error_ = EISDIR;
        return;
    }
    // The folder as the system finds it: a link's ".." is taken after the link.
    if (char* real = ::realpath(folder.constData(), nullptr)) {
        folder = real;
        std::free(real);
    }
    target_ = QFile::decodeName(folder + (folder.endsWith('/') ? "" : "/") + destName_);
    parentFd_ = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd_ < 0) {
        error_ = errno;
        return;
    }
    // What killed saves (ours or a batch run's) left in this folder.
    removeStaleFolders(parentFd_, ".", kPartSuffix);
    // A slot for the handler, reserved (3) until the folder is made in it.
    for (int k = 0; k < kSlots && slot_ < 0; ++k) {
        int expected = 0;
        if (gReplacements[k].state.compare_exchange_strong(expected, 3)) slot_ = k;
    }
    if (slot_ < 0) {
        error_ = EMFILE;
        return;
    }
    // The root cut so that the folder's name stays within the limit of the
    // file system, never inside a character.
    QByteArray root = destName_;
    if (root.size() > 100) {
        int n = 100;
        while (n > 0 && (uchar(root[n]) & 0xC0) == 0x80) --n;
        root = root.left(n);
    }
    note(folder);
    QByteArray name;
    dirFd_ = makeLocked(parentFd_, "." + root + "-", kPartSuffix, &name, &gReplacements[slot_]);
    if (dirFd_ < 0) {
        error_ = errno;
        gReplacements[slot_].state = 0;
        slot_ = -1;
        return;
    }
    dirName_ = name;
    fileName_ = destName_;
    path_ = QFile::decodeName(folder + "/" + dirName_ + "/" + fileName_);
}

Replacement::~Replacement() {
    drop();
}

void Replacement::drop() {
    const UnsignalledStep step;
    if (slot_ >= 0) gReplacements[slot_].state = 0;
    slot_ = -1;
    if (dirFd_ >= 0) {
        emptyAndRemove(parentFd_, dirName_.constData(), dirFd_);
        ::close(dirFd_);
    }
    if (parentFd_ >= 0) ::close(parentFd_);
    dirFd_ = parentFd_ = -1;
}

bool Replacement::commit(int mode) {
    if (dirFd_ < 0) return false;
    const int fd = ::openat(dirFd_, fileName_.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error_ = fd < 0 ? errno : EINVAL;
        if (fd >= 0) ::close(fd);
        return false;
    }
    // A file system without modes (FAT, many shares through FUSE) refuses
    // the call; the file is whole all the same. (ENOTSUP is EOPNOTSUPP.)
    if (mode >= 0 && ::fchmod(fd, mode_t(mode) & 07777) != 0 && errno != ENOSYS && errno != EPERM &&
        errno != EOPNOTSUPP) {
        error_ = errno;
        ::close(fd);
        return false;
    }
    ::close(fd);
    if (::renameat(dirFd_, fileName_.constData(), parentFd_, destName_.constData()) != 0) {
        error_ = errno;
        return false;
    }
    drop();
    return true;
}

int savingCause(int seen, const QString& folder) {
    switch (seen) {
        case ENOSPC:
        case EDQUOT:
        case EROFS:
        case EFBIG:
        case EACCES:
        case EPERM:
        case EIO:
        case ENAMETOOLONG:
        case ENOENT:
        case ENOTDIR:
        case EISDIR:
        case ELOOP:
            return seen;
        default:
            break;
    }
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(folder).constData(), &fs) != 0) return 0;
    if (fs.f_flag & ST_RDONLY) return EROFS;
    if (fs.f_bavail == 0 || (fs.f_files != 0 && fs.f_favail == 0)) return ENOSPC;
    return 0;
}

}  // namespace PrivateFolders
