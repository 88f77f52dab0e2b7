#include "wq_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tv {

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

// Whether the folder open as `dirFd` carries the mark lock_folder() leaves.
bool marked(int dirFd) {
    struct stat st {};
    return ::fstatat(dirFd, kOwnMark, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
           st.st_uid == ::geteuid();
}

const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string randomPart() {
    unsigned char bytes[6] = {};
    if (::getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        // No entropy yet (early boot): the clock and the thread tell apart
        // enough; a taken name is only tried again.
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long long v = (unsigned long long)now.tv_nsec ^ (unsigned long long)pthread_self();
        for (unsigned char& b : bytes) b = (unsigned char)(v >>= 5);
    }
    std::string s;
    for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
    return s;
}

// The living private folders, as plain values for the signal handler.
constexpr int kSlots = 96;
FolderSlot gSlots[kSlots];

std::atomic<void (*)(const char*)> gNote{nullptr};

// Whether the folder open as `fd` is one of this process's living private
// folders.
bool ownLiveFolder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    for (const FolderSlot& slot : gSlots)
        if (slot.state == 1 && slot.dev == st.st_dev && slot.ino == st.st_ino) return true;
    return false;
}

// The folder of `path` (up to its last slash) and its last name.
void split(const std::string& path, std::string* folder, std::string* name) {
    const size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? std::string(".")
              : slash == 0               ? std::string("/")
                                         : path.substr(0, slash);
    *name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// ---- steps a signal's clean-up must not cut ----

const std::vector<int>& ending_signals() {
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
    for (int sig : ending_signals()) sigaddset(&set, sig);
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

void end_steps() {
    static std::atomic<bool> waited{false};
    gEnding = true;
    if (waited) return;
    for (int wait = 0; wait < 5000 && gBusy > 0; ++wait) {
        struct timespec pause = {0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    waited = true;
}

// ---- private folders ----

void remove_folder_after_signal(int parentFd, const char* name, int dirFd) {
    emptyAndRemove(parentFd, name, dirFd);
}

void for_each_stale_folder(int parentFd, const char* prefix, const char* suffix,
                           const std::function<void(const char* name, int fd)>& remove) {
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

void remove_stale_folders(int parentFd, const char* prefix, const char* suffix) {
    for_each_stale_folder(parentFd, prefix, suffix, [parentFd](const char* name, int fd) {
        emptyAndRemove(parentFd, name, fd);
    });
}

bool lock_folder(int dirFd) {
    if (::flock(dirFd, LOCK_EX) != 0 && !locksRefused(errno)) return false;
    // After the lock: a clean-up that sees the mark finds the lock held.
    const int mark = ::openat(dirFd, kOwnMark, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (mark < 0) return false;
    ::close(mark);
    return true;
}

int make_locked_folder(int parentFd, const std::string& head, const std::string& tail,
                       std::string* made, FolderSlot* slot) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = head + randomPart() + tail;
        if (name.size() > NAME_MAX) {
            errno = ENAMETOOLONG;
            return -1;
        }
        const UnsignalledStep step;
        if (::mkdirat(parentFd, name.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            return -1;
        }
        const int fd =
            ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // Another process's clean-up took it before it was even opened (it
        // takes every such folder not yet locked): make another.
        if (fd < 0 && errno == ENOENT) continue;
        struct stat st {};
        if (fd < 0 || !lock_folder(fd) || ::fstat(fd, &st) != 0) {
            const int failure = errno;
            if (fd >= 0) ::close(fd);
            ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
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
        slot->dev = st.st_dev;
        slot->ino = st.st_ino;
        std::memcpy(slot->name, name.c_str(), name.size() + 1);
        slot->state = 1;
        *made = name;
        return fd;
    }
    errno = EEXIST;
    return -1;
}

int PrivateFolder::make(int parentFd, const std::string& root) {
    drop();
    // What killed saves and batch runs left in this folder.
    remove_stale_folders(parentFd, ".", kPartSuffix);
    // A slot for the handler, reserved (3) until the folder is made in it.
    for (int k = 0; k < kSlots && slot_ < 0; ++k) {
        int expected = 0;
        if (gSlots[k].state.compare_exchange_strong(expected, 3)) slot_ = k;
    }
    if (slot_ < 0) return EMFILE;
    // The root cut so that the folder's name stays within the limit of the
    // file system, never inside a character.
    std::string cut = root;
    if (cut.size() > 100) {
        size_t n = 100;
        while (n > 0 && (static_cast<unsigned char>(cut[n]) & 0xC0) == 0x80) --n;
        cut.resize(n);
    }
    dirFd_ = make_locked_folder(parentFd, "." + cut + "-", kPartSuffix, &name_, &gSlots[slot_]);
    if (dirFd_ < 0) {
        const int failure = errno;
        gSlots[slot_].state = 0;
        slot_ = -1;
        return failure;
    }
    parentFd_ = parentFd;
    return 0;
}

void PrivateFolder::drop() {
    if (slot_ < 0 && dirFd_ < 0) return;
    const UnsignalledStep step;
    if (slot_ >= 0) gSlots[slot_].state = 0;
    slot_ = -1;
    if (dirFd_ >= 0) {
        emptyAndRemove(parentFd_, name_.c_str(), dirFd_);
        ::close(dirFd_);
    }
    dirFd_ = parentFd_ = -1;
}

void remove_live_folders_after_signal() {
    for (FolderSlot& slot : gSlots) {
        int expected = 1;
        if (slot.state.compare_exchange_strong(expected, 2))
            emptyAndRemove(slot.parentFd, slot.name, slot.dirFd);
    }
}

void set_replacing_note(void (*note)(const char* folder)) {
    gNote = note;
}

// ---- replacing a file ----

int final_target(const std::string& start, std::string* target, std::string* why) {
    why->clear();
    std::string path = start;
    // The system's own bound on the links it follows in one path.
    for (int hop = 0; hop <= 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            // No file at the name itself yet (or a folder that fails): the
            // save says why when it gets there.
            if (hop == 0) {
                *target = path;
                return 0;
            }
            return errno;
        }
        if (!S_ISLNK(st.st_mode)) {
            *target = path;
            return 0;
        }
        std::string folder, name;
        split(path, &folder, &name);
        // The kernel's rule for links in a folder open to all with the
        // sticky bit (fs.protected_symlinks), kept also where it is off:
        // such a link is followed only when it is the saving user's or the
        // folder owner's. Anyone may plant a link there.
        struct stat dir {};
        if (::stat(folder.c_str(), &dir) != 0) return errno;
        if ((dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH) && st.st_uid != ::geteuid() &&
            st.st_uid != dir.st_uid) {
            *why =
                "a link in a folder open to all users that belongs to another user is not "
                "followed: " +
                path;
            return EACCES;
        }
        char text[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), text, sizeof text);
        if (n < 0) return errno;
        if (n == 0) return ENOENT;
        if (size_t(n) >= sizeof text) return ENAMETOOLONG;
        const std::string next(text, size_t(n));
        path = next[0] == '/' ? next : (folder == "/" ? "/" : folder + "/") + next;
    }
    return ELOOP;
}

const char* not_a_file(mode_t mode) {
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "it is a device, not a file";
    if (S_ISFIFO(mode)) return "it is a FIFO (a named pipe), not a file";
    if (S_ISSOCK(mode)) return "it is a socket, not a file";
    return nullptr;
}

ReplacingFile::ReplacingFile(const char* dest, Open open) {
    prepare(dest, open);
    // The writer's caller reads errno after a refusal, as after open().
    if (!ok_) errno = error_;
}

void ReplacingFile::prepare(const char* dest, Open open) {
    if (!dest || !*dest) {
        error_ = ENOENT;
        return;
    }
    std::string folder, name;
    split(dest, &folder, &name);
    // A file of this process's own private folder (a Replacement's or a
    // batch result's) is already beside its final name: written in place,
    // by the name the caller gave (which may lead through /proc/self/fd).
    const int own = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own >= 0 && ownLiveFolder(own)) {
        parentFd_ = own;
        inPlace_ = true;
        target_ = path_ = dest;
        destName_ = name;
        if (open == kStream) {
            const int fd = ::openat(parentFd_, name.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
            stream_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
            if (!stream_) {
                error_ = errno;
                if (fd >= 0) ::close(fd);
                return;
            }
        }
        ok_ = true;
        return;
    }
    if (own >= 0) ::close(own);

    std::string file;
    error_ = final_target(dest, &file, &why_);
    if (error_ != 0) return;
    split(file, &folder, &destName_);
    if (destName_.empty() || destName_ == "." || destName_ == "..") {
        error_ = EISDIR;
        return;
    }
    // Opened by the system, so that its own rules hold for the links on the
    // way; the real path read back from the descriptor names the target.
    parentFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd_ < 0) {
        error_ = errno;
        return;
    }
    char real[PATH_MAX];
    const std::string viaFd = "/proc/self/fd/" + std::to_string(parentFd_);
    const ssize_t n = ::readlink(viaFd.c_str(), real, sizeof real - 1);
    if (n > 0 && real[0] == '/') folder.assign(real, size_t(n));
    target_ = folder + (folder.back() == '/' ? "" : "/") + destName_;
    struct stat st {};
    if (::fstatat(parentFd_, destName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            error_ = EISDIR;
            return;
        }
        if (const char* words = not_a_file(st.st_mode)) {
            // Renamed over, the user's device or pipe would become a file;
            // written into, a pipe with no reader waits for ever.
            error_ = EINVAL;
            why_ = words;
            return;
        }
    }
    if (const auto note = gNote.load()) note(folder.c_str());
    error_ = folder_.make(parentFd_, destName_);
    if (error_ != 0) return;
    path_ = folder + (folder.back() == '/' ? "" : "/") + folder_.name() + "/" + destName_;
    if (open == kStream) {
        // Inside a folder of mode 0700: the writer's usual mode, the
        // process's umask applied.
        const int fd = ::openat(folder_.fd(), destName_.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        stream_ = fd < 0 ? nullptr : ::fdopen(fd, "wb");
        if (!stream_) {
            error_ = errno;
            if (fd >= 0) ::close(fd);
            folder_.drop();
            return;
        }
    }
    ok_ = true;
}

ReplacingFile::~ReplacingFile() {
    // The caller reads errno after a failed write: the clean-up keeps it.
    const int failure = errno;
    if (stream_) {
        // A failed write in place leaves the file empty, as it was made.
        if (inPlace_) (void)::ftruncate(::fileno(stream_), 0);
        ::fclose(stream_);
    }
    folder_.drop();
    if (parentFd_ >= 0) ::close(parentFd_);
    errno = failure;
}

std::string ReplacingFile::reason() const {
    if (!why_.empty()) return why_;
    return error_ == 0 ? std::string() : std::string(std::strerror(error_));
}

bool ReplacingFile::commit(int mode) {
    if (!ok_) {
        errno = error_ != 0 ? error_ : EINVAL;
        return false;
    }
    // errno is left as the first failing step set it (a full disk often
    // shows only when the buffered bytes are flushed).
    int failure = 0;
    auto step = [&](bool done) {
        if (!done && failure == 0) failure = errno != 0 ? errno : EIO;
        return done;
    };
    bool ok = true;
    if (stream_) {
        ok = step(::fflush(stream_) == 0 && !::ferror(stream_));
        ok = step(::fclose(stream_) == 0) && ok;
        stream_ = nullptr;
    }
    if (inPlace_) {
        if (!ok) {
            error_ = failure;
            errno = failure;
        }
        return ok;
    }
    if (ok) {
        const int fd = ::openat(folder_.fd(), destName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        ok = step(fd >= 0 && ::fstat(fd, &st) == 0);
        if (ok && !S_ISREG(st.st_mode)) {
            errno = EINVAL;
            ok = step(false);
        }
        // A file system without modes (FAT, many shares through FUSE)
        // refuses the call; the file is whole all the same. (ENOTSUP is
        // EOPNOTSUPP.)
        if (ok && mode >= 0 && ::fchmod(fd, mode_t(mode) & 07777) != 0)
            ok = step(errno == ENOSYS || errno == EPERM || errno == EOPNOTSUPP);
        if (fd >= 0) ::close(fd);
    }
    if (ok)
        ok = step(::renameat(folder_.fd(), destName_.c_str(), parentFd_, destName_.c_str()) == 0);
    folder_.drop();
    if (!ok) {
        error_ = failure;
        errno = failure;
    }
    return ok;
}

}  // namespace tv
