#include "wq_replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

namespace tv {

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Calls `visit(name, type)` for each entry of the folder open as `dirFd`
// but "." and "..", read from its start with the system call itself (no
// allocation, for the signal handler). `visit` may remove the entry.
template <typename Visit>
void eachEntry(int dirFd, Visit&& visit) {
    alignas(8) char buf[2048];
    ::lseek(dirFd, 0, SEEK_SET);
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dirFd, buf, sizeof buf);
        if (n <= 0) return;
        // Each record: inode (8 bytes), offset (8), record length (2),
        // type (1), then the name and its terminating zero.
        for (long at = 0; at + 19 < n;) {
            unsigned short length = 0;
            std::memcpy(&length, buf + at + 16, sizeof length);
            const unsigned char type = static_cast<unsigned char>(buf[at + 18]);
            const char* entry = buf + at + 19;
            if (length == 0) break;
            at += length;
            if (std::strcmp(entry, ".") != 0 && std::strcmp(entry, "..") != 0) visit(entry, type);
        }
    }
}

// Removes every plain file of the folder open as `dirFd`, then the folder
// itself when `name` in `parentFd` still leads to it (a subfolder, which no
// one puts there, keeps it). Writers on other threads may still add a file
// meanwhile: the rounds go on until the folder is gone. System calls only,
// for the signal handler.
void emptyAndRemove(int parentFd, const char* name, int dirFd) {
    struct stat own {};
    if (::fstat(dirFd, &own) != 0) return;
    for (int round = 0; round < 64; ++round) {
        eachEntry(dirFd,
                  [dirFd](const char* entry, unsigned char) { ::unlinkat(dirFd, entry, 0); });
        struct stat st {};
        if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, own))
            return;  // moved away by someone else: emptied, the name is not ours
        if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return;
        if (errno != ENOTEMPTY && errno != EEXIST) return;
    }
}

// How deep the folders of a folder of the program's own go (an instance
// folder holds a tool's folder, which holds links).
constexpr int kTreeDepth = 8;

// Whether `name` in `dirFd` (empty: the folder open as `dirFd` itself),
// never followed if a link nor mounted if an automount point, belongs to
// the mount `mount` without being the root of a mount; its state in *sx. A
// folder bound into a tree of the program's own (a bind mount of a user's
// folder) lies on the same file system, with the same device number, so
// only the mount tells it apart. False too when the system cannot tell (a
// kernel before 5.8): a removal then enters no folder at all.
bool onMount(int dirFd, const char* name, uint64_t mount, struct statx* sx) {
    const int flags =
        AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC | (*name ? 0 : AT_EMPTY_PATH);
    if (::statx(dirFd, name, flags, STATX_TYPE | STATX_MODE | STATX_UID | STATX_MNT_ID, sx) != 0 ||
        !(sx->stx_mask & STATX_MNT_ID) || sx->stx_mnt_id != mount)
        return false;
    return !(sx->stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) ||
           !(sx->stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The mount the folder open as `dirFd` belongs to; 0 when the system cannot
// tell (no mount has that number).
uint64_t mountOf(int dirFd) {
    struct statx sx {};
    if (::statx(dirFd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &sx) != 0 ||
        !(sx.stx_mask & STATX_MNT_ID))
        return 0;
    return sx.stx_mnt_id;
}

// Removes what the folder open as `dirFd` (in the mount `mount`) holds but
// `keep` (null: nothing kept): its folders with all they hold, down to
// `depth` levels, never following a link (the link goes, not what it leads
// to) nor entering a mount point of any kind, another file system's or a
// folder bound there (it stays, with what holds it). True when nothing but
// `keep` is left. Writers on other threads may still add a file meanwhile:
// the rounds go on until one finds nothing to remove. System calls only,
// for the signal handler.
bool emptyTree(int dirFd, uint64_t mount, int depth, const char* keep) {
    for (int round = 0; round < 64; ++round) {
        bool removed = false, left = false;
        eachEntry(dirFd, [&](const char* entry, unsigned char type) {
            if (keep && std::strcmp(entry, keep) == 0) return;
            // A file bound over a file is refused (EBUSY) and checked below.
            if (type != DT_DIR && ::unlinkat(dirFd, entry, 0) == 0) {
                removed = true;
                return;
            }
            struct statx sx {};
            if (depth == 0 || mount == 0 || !onMount(dirFd, entry, mount, &sx) ||
                !S_ISDIR(sx.stx_mode)) {
                left = true;
                return;
            }
            // A folder a tool made without rights for its owner.
            if ((sx.stx_mode & 0700) != 0700 && sx.stx_uid == ::geteuid())
                ::fchmodat(dirFd, entry, 0700, 0);
            const int sub = ::openat(dirFd, entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                // What was opened, checked again: a mount made there since
                // is left too.
                if (onMount(sub, "", mount, &sx)) emptyTree(sub, mount, depth - 1, nullptr);
                ::close(sub);
            }
            if (::unlinkat(dirFd, entry, AT_REMOVEDIR) == 0)
                removed = true;
            else
                left = true;
        });
        if (!removed) return !left;
    }
    return false;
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

// How old an unmarked folder of the program's name form must be before a
// clean-up takes it. A maker marks its folder a few system calls after
// making it: an unmarked folder is one whose maker was killed in between,
// or one whose maker is still on its way (held up by a busy machine,
// stopped, swapping). Judged by the folder's change time, as temporary-file
// cleaners judge by age, so that a clean-up takes no lock that makers hold
// and no maker waits on anyone's lock but the clean-up's, which holds an
// unmarked folder's only for a check and a removal. Five minutes is far
// beyond any delay between two system calls; a maker held longer still,
// whose folder is taken, finds it gone and makes another. An empty folder a
// kill left meanwhile costs nothing and goes with a later clean-up.
constexpr time_t kUnmarkedAge = 5 * 60;

// Whether a folder changed last at `changed` is older than kUnmarkedAge. A
// change time ahead of the clock (the clock set back) is not old.
bool oldEnough(const struct timespec& changed) {
    struct timespec now {};
    if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
    return changed.tv_sec <= now.tv_sec && now.tv_sec - changed.tv_sec >= kUnmarkedAge;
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

// Whether the folder `st` is one of this process's living private folders.
bool ownLiveFolder(const struct stat& st) {
    for (const FolderSlot& slot : gSlots)
        if (slot.state == 1 && slot.dev == st.st_dev && slot.ino == st.st_ino) return true;
    return false;
}

// Whether the folder open as `fd` is one of them.
bool ownLiveFolder(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && ownLiveFolder(st);
}

// The real path of the folder open as `fd`, as the system reads it back;
// empty when it cannot.
std::string folderPath(int fd) {
    char real[PATH_MAX];
    const std::string viaFd = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(viaFd.c_str(), real, sizeof real - 1);
    return n > 0 && real[0] == '/' ? std::string(real, size_t(n)) : std::string();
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

void remove_tree_after_signal(int parentFd, const char* name, int dirFd) {
    struct stat own {};
    if (::fstat(dirFd, &own) != 0) return;
    const uint64_t mount = mountOf(dirFd);
    for (int round = 0; round < 64; ++round) {
        // The mark goes last, once nothing else is left: a removal cut short
        // (or one that finds something it cannot remove) leaves the folder
        // still marked as the program's, for the next start to take.
        if (!emptyTree(dirFd, mount, kTreeDepth, kOwnMark)) return;
        ::unlinkat(dirFd, kOwnMark, 0);
        struct stat st {};
        if (::fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(st, own))
            return;  // moved away by someone else: emptied, the name is not ours
        if (::unlinkat(parentFd, name, AT_REMOVEDIR) == 0) return;
        if (errno != ENOTEMPTY && errno != EEXIST) return;
    }
}

// ---- a host's export folder ----

namespace {

// The identity of `name` in `dirFd` (empty: the file open as `dirFd`) and
// its type in *mode; `flags` as statx takes them.
bool identityAt(int dirFd, const char* name, int flags, FileIdentity* id, mode_t* mode) {
    struct statx sx {};
    if (*name == 0) flags |= AT_EMPTY_PATH;
    if (::statx(dirFd, name, flags | AT_NO_AUTOMOUNT, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) !=
        0)
        return false;
    *id = {makedev(sx.stx_dev_major, sx.stx_dev_minor), sx.stx_ino, 0, 0};
    if (sx.stx_mask & STATX_BTIME) {
        id->bornSec = sx.stx_btime.tv_sec;
        id->bornNsec = sx.stx_btime.tv_nsec;
    }
    if (mode) *mode = sx.stx_mode;
    return true;
}

}  // namespace

bool file_identity(const std::string& path, FileIdentity* id) {
    return identityAt(AT_FDCWD, path.c_str(), 0, id, nullptr);
}

namespace {

// Whether something is mounted at `name` in `dirFd` (empty: the folder
// open as `dirFd` itself), never followed if a link nor mounted if an
// automount point. False when the system cannot tell (a kernel before
// 5.8): nothing is entered either way, and the system refuses to remove a
// mount point (EBUSY).
bool mountRoot(int dirFd, const char* name) {
    const int flags =
        AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_DONT_SYNC | (*name ? 0 : AT_EMPTY_PATH);
    struct statx sx {};
    return ::statx(dirFd, name, flags, STATX_TYPE, &sx) == 0 &&
           (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
}

// The host's files in the folder open as `dirFd` go; 0, or the reason the
// first that could not go stayed, with its name in *failed.
int removeHostEntries(int dirFd, const std::vector<FileIdentity>& files, int* removed,
                      std::string* failed) {
    std::vector<std::string> names;
    eachEntry(dirFd, [&names](const char* entry, unsigned char) { names.emplace_back(entry); });
    for (const std::string& name : names) {
        FileIdentity id;
        mode_t mode = 0;
        if (!identityAt(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW, &id, &mode) || !S_ISREG(mode))
            continue;
        if (std::find(files.begin(), files.end(), id) == files.end() ||
            mountRoot(dirFd, name.c_str()))
            continue;
        if (::unlinkat(dirFd, name.c_str(), 0) == 0) {
            ++*removed;
        } else if (errno != ENOENT && errno != EBUSY) {
            // Gone meanwhile is what was wanted; a file mounted there since
            // stays as a mount point.
            *failed = name;
            return errno;
        }
    }
    return 0;
}

// What the folder open as `dirFd` holds: mount points first, then by name.
std::vector<HeldEntry> heldEntries(int dirFd) {
    std::vector<HeldEntry> held;
    eachEntry(dirFd, [&](const char* entry, unsigned char) {
        held.push_back({entry, mountRoot(dirFd, entry)});
    });
    std::sort(held.begin(), held.end(), [](const HeldEntry& a, const HeldEntry& b) {
        return a.mountPoint != b.mountPoint ? a.mountPoint : a.name < b.name;
    });
    return held;
}

}  // namespace

int remove_host_files(const std::string& path, const FileIdentity& folder,
                      const std::vector<FileIdentity>& files, std::vector<HeldEntry>* held,
                      int* removed) {
    held->clear();
    *removed = 0;
    std::string parent, name;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    split(trimmed, &parent, &name);
    if (name.empty() || name == "." || name == ".." || name == "/") return EINVAL;
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return errno == ENOTDIR ? ENOENT : errno;
    int result = 0;
    int dirFd = -1;
    do {
        struct stat own {};
        if (::fstatat(parentFd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
            break;
        }
        if (S_ISLNK(own.st_mode)) {
            result = ELOOP;
            break;
        }
        dirFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirFd < 0) {
            result = errno == ENOTDIR ? ESTALE : errno;
            break;
        }
        // A folder mounted at that very name is no folder a host left.
        if (mountRoot(dirFd, "")) {
            result = EBUSY;
            break;
        }
        // What was opened is checked, not the name: it may have changed.
        FileIdentity opened;
        if (::fstat(dirFd, &own) != 0 || !identityAt(dirFd, "", 0, &opened, nullptr)) {
            result = errno;
            break;
        }
        if (!(opened == folder)) {
            result = ESTALE;
            break;
        }
        std::string failed;
        if ((result = removeHostEntries(dirFd, files, removed, &failed)) != 0) {
            held->push_back({failed, false});
            break;
        }
        // Moved away by someone else meanwhile: gone, or another in its place.
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            result = errno;
            break;
        }
        if (!sameFile(st, own)) {
            result = ESTALE;
            break;
        }
        if (::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0) break;
        result = errno == EEXIST ? ENOTEMPTY : errno;
        if (result == ENOTEMPTY) *held = heldEntries(dirFd);
    } while (false);
    if (dirFd >= 0) ::close(dirFd);
    ::close(parentFd);
    return result;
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
        // This process's own living folders (saves side by side in one
        // folder) are known without asking for their locks. Marked only
        // once locked by its maker: a marked folder whose lock is free is
        // one whose maker has ended.
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || ownLiveFolder(st) ||
            ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        if (marked(fd)) {
            remove(name.c_str(), fd);
        } else if (::fstat(fd, &st) == 0 && oldEnough(st.st_ctim)) {
            // A maker killed between making this folder and marking it left
            // it empty, and no later run would take it; a living maker
            // marks its own long before it is this old. Removed as long as
            // it stays empty (the system refuses to remove a folder that
            // holds anything, so a user's folder of a like name keeps what
            // it holds), and the lock held meanwhile keeps a maker still on
            // its way from marking it.
            struct stat now {};
            if (::fstatat(parentFd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(now, st))
                ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
        }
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
        struct stat st {};
        const bool locked = fd >= 0 && lock_folder(fd);
        const int failure = errno;
        // A clean-up takes an unmarked folder only once it is old (see
        // kUnmarkedAge): should this maker have been held that long before
        // its lock, its folder may be gone. Then the name leads nowhere,
        // the mark cannot be made in it, or the folder locked is one no
        // name leads to. That is no failure: make another.
        const bool taken =
            fd < 0 ? failure == ENOENT
                   : (!locked && failure == ENOENT) || (::fstat(fd, &st) == 0 && st.st_nlink == 0);
        if (taken) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        if (!locked || st.st_nlink == 0) {
            const int reason = locked ? errno : failure;
            if (fd >= 0) ::close(fd);
            ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR);
            errno = reason;
            return -1;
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
    // Noted before the folder is made, whoever makes it (a replacing write,
    // a batch result): a start after a SIGKILL finds the folder through it.
    if (const auto note = gNote.load()) {
        const std::string folder = folderPath(parentFd);
        if (!folder.empty()) note(folder.c_str());
    }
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

void set_private_folder_note(void (*note)(const char* folder)) {
    gNote = note;
}

// ---- replacing a file ----

namespace {

// Puts the names of `text` on `rest` so that the first is taken first
// (rest.back()); a text that ends in a slash names a folder, "." after it.
void pushNames(const std::string& text, std::vector<std::string>* rest) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= text.size();) {
        size_t slash = text.find('/', at);
        if (slash == std::string::npos) slash = text.size();
        if (slash > at) names.push_back(text.substr(at, slash - at));
        at = slash + 1;
    }
    if (!text.empty() && text.back() == '/') names.push_back(".");
    rest->insert(rest->end(), names.rbegin(), names.rend());
}

// Whether the saver may write the file `name` in `dirFd` (its effective
// ids, as the system decides a write: the superuser may write a read-only
// file). False with errno set (EACCES, EROFS) when not.
bool writableOld(int dirFd, const std::string& name) {
    return ::faccessat(dirFd, name.c_str(), W_OK, AT_EACCESS) == 0;
}

// A file system that keeps no modes or owners (FAT, many shares through
// FUSE) refuses the call; a user may not give a file away (EPERM), nor to
// an id the file system cannot hold (EINVAL). The file is whole all the
// same. (ENOTSUP is EOPNOTSUPP.)
bool quietRefusal(int error) {
    return error == ENOSYS || error == EPERM || error == EOPNOTSUPP || error == EINVAL;
}

// The access list a file may carry beside its mode (a POSIX ACL), as the
// system keeps it: a version (2), then entries of a tag, permissions and an
// id, little-endian. On a file that has one, the group bits of the mode are
// the list's mask, not the owning group's rights.
constexpr char kAccessList[] = "system.posix_acl_access";
constexpr uint32_t kAccessListVersion = 2;
constexpr uint16_t kGroupEntry = 0x04, kOtherEntry = 0x20;
constexpr size_t kListHead = 4, kListEntry = 8;

// The bytes of the access list of the old file open as `oldFd` (O_PATH) in
// `dirFd` as `name`, empty when it has none or its file system keeps none.
// Read through the descriptor's place in /proc, so that a file the saver
// may write but not read has its list read too; without /proc, through the
// file opened for reading, when it is still the same file. 0, or the
// reason of a real failure (the list then is unknown).
int readAccessList(int oldFd, int dirFd, const std::string& name,
                   std::vector<unsigned char>* bytes) {
    bytes->clear();
    const std::string viaFd = "/proc/self/fd/" + std::to_string(oldFd);
    int readFd = -1;
    auto get = [&](void* to, size_t size) {
        return readFd >= 0 ? ::fgetxattr(readFd, kAccessList, to, size)
                           : ::getxattr(viaFd.c_str(), kAccessList, to, size);
    };
    auto done = [&](int failure) {
        if (readFd >= 0) ::close(readFd);
        return failure;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        const ssize_t size = get(nullptr, 0);
        if (size < 0 && errno == ENOENT && readFd < 0) {
            struct stat was {
            }, is{};
            readFd = ::openat(dirFd, name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            if (readFd < 0) return errno;
            if (::fstat(oldFd, &was) != 0 || ::fstat(readFd, &is) != 0 || !sameFile(was, is))
                return done(ENOENT);
            continue;
        }
        if (size < 0) {
            if (errno == ENODATA || errno == EOPNOTSUPP || errno == ENOSYS) return done(0);
            return done(errno);
        }
        bytes->resize(size_t(size));
        const ssize_t got = get(bytes->data(), bytes->size());
        if (got >= 0) {
            bytes->resize(size_t(got));
            return done(0);
        }
        if (errno != ERANGE) return done(errno);  // else it grew meanwhile: read again
    }
    return done(ERANGE);
}

uint16_t u16At(const std::vector<unsigned char>& b, size_t at) {
    return uint16_t(b[at] | b[at + 1] << 8);
}

// Where the entries for the owning group and for all other users stand in
// `list` (their permissions at the offset); false when the list is not one
// the system gives.
bool listEntries(const std::vector<unsigned char>& list, size_t* group, size_t* other) {
    *group = *other = 0;
    if (list.size() < kListHead + kListEntry || (list.size() - kListHead) % kListEntry != 0 ||
        (uint32_t(list[0]) | uint32_t(list[1]) << 8 | uint32_t(list[2]) << 16 |
         uint32_t(list[3]) << 24) != kAccessListVersion)
        return false;
    for (size_t at = kListHead; at < list.size(); at += kListEntry) {
        const uint16_t tag = u16At(list, at);
        if (tag == kGroupEntry) *group = at + 2;
        if (tag == kOtherEntry) *other = at + 2;
    }
    return *group != 0 && *other != 0;
}

// Gives the new file open as `fd` (now as `now`) what the user set on the
// file it replaces (`old`, open with O_PATH as `oldFd`, `name` in `dirFd`):
// its owner and group where the saver may set them (the superuser any;
// another user a group of its own), then its permissions (set after, since
// a change of owner clears set-id bits, which are not kept: the new content
// is not the old program), then its access list. A group that could not be
// kept gets no more than all other users had on the old file: the saver's
// own group was not among its readers. A list the new file cannot take (a
// file system without lists, a saver who may not set one) leaves the
// owning group the rights of the list's group entry, never those of its
// mask (the mode's group bits), which may be a named reader's: no one
// reads the new file who could not read the old one. A list the new file
// took from its folder's default, where the old file had none, goes. 0, or
// the reason of a real failure.
int keepWhatTheUserSet(int fd, const struct stat& now, int oldFd, int dirFd,
                       const std::string& name, const struct stat& old) {
    std::vector<unsigned char> list;
    if (const int failure = readAccessList(oldFd, dirFd, name, &list)) return failure;
    size_t groupAt = 0, otherAt = 0;
    if (!list.empty() && !listEntries(list, &groupAt, &otherAt)) return EINVAL;

    bool groupKept = now.st_gid == old.st_gid;
    if (now.st_uid != old.st_uid || !groupKept) {
        if (::fchown(fd, old.st_uid, old.st_gid) == 0) {
            groupKept = true;
        } else if (!quietRefusal(errno)) {
            return errno;
        } else if (!groupKept) {
            if (::fchown(fd, uid_t(-1), old.st_gid) == 0)
                groupKept = true;
            else if (!quietRefusal(errno))
                return errno;
        }
    }
    mode_t mode = old.st_mode & 0777;
    if (!list.empty()) {
        // The owning group's own rights, not the mask's.
        mode = (mode & ~mode_t(0070)) | mode_t((list[groupAt] & 07) << 3);
        if (!groupKept) list[groupAt] &= list[otherAt];
    }
    if (!groupKept) mode &= ~mode_t(0070) | ((old.st_mode & 0007) << 3);
    // The mode first: a list set after it would lose its mask to a change
    // of mode, and where it cannot be set the mode stands as the safe one.
    if (list.empty() && ::fremovexattr(fd, kAccessList) != 0 && errno != ENODATA &&
        !quietRefusal(errno))
        return errno;
    if (::fchmod(fd, mode) != 0 && !quietRefusal(errno)) return errno;
    if (!list.empty() && ::fsetxattr(fd, kAccessList, list.data(), list.size(), 0) != 0) {
        if (!quietRefusal(errno)) return errno;
        // Nor does one it took from its folder's default stay, where it may go.
        (void)::fremovexattr(fd, kAccessList);
    }
    return 0;
}

}  // namespace

int final_target(const std::string& start, int* folderFd, std::string* name, std::string* why) {
    why->clear();
    *folderFd = -1;
    if (start.empty()) return ENOENT;
    // Walked one name at a time, never letting the system follow a link:
    // each link met, at the file's name or a folder's, anywhere along the
    // way, is checked before it is followed.
    int dir = ::open(start[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return errno;
    auto fail = [&dir](int error) {
        ::close(dir);
        return error;
    };
    std::vector<std::string> rest;
    pushNames(start, &rest);
    if (rest.empty()) rest.push_back(".");
    // Whether the last name came from a link's text (a link that leads
    // nowhere is refused) rather than from the caller (a new file).
    bool lastFromLink = false;
    int links = 0;
    while (!rest.empty()) {
        const std::string part = std::move(rest.back());
        rest.pop_back();
        const bool last = rest.empty();
        if (last && (part == "." || part == "..")) {
            // A folder: the caller refuses it.
            *name = part;
            *folderFd = dir;
            return 0;
        }
        if (part == ".") continue;
        struct stat st {};
        if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            const int failure = errno;
            if (last && failure == ENOENT && !lastFromLink) {
                // No file at the name yet: the save makes one.
                *name = part;
                *folderFd = dir;
                return 0;
            }
            return fail(failure);
        }
        if (S_ISLNK(st.st_mode)) {
            // The kernel's rule for links in a folder open to all with the
            // sticky bit (fs.protected_symlinks), kept also where it is off:
            // such a link is followed only when it is the saving user's or
            // the folder owner's. Anyone may plant a link there, to a file
            // or to a folder.
            struct stat folder {};
            if (::fstat(dir, &folder) != 0) return fail(errno);
            if ((folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) &&
                st.st_uid != ::geteuid() && st.st_uid != folder.st_uid) {
                *why =
                    "a link in a folder open to all users that belongs to another user is not "
                    "followed: " +
                    folderPath(dir) + "/" + part;
                return fail(EACCES);
            }
            // The system's own bound on the links it follows in one path.
            if (++links > 40) return fail(ELOOP);
            char text[PATH_MAX];
            const ssize_t n = ::readlinkat(dir, part.c_str(), text, sizeof text);
            if (n < 0) return fail(errno);
            if (n == 0) return fail(ENOENT);
            if (size_t(n) >= sizeof text) return fail(ENAMETOOLONG);
            if (text[0] == '/') {
                const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (root < 0) return fail(errno);
                ::close(dir);
                dir = root;
            }
            pushNames(std::string(text, size_t(n)), &rest);
            if (last) lastFromLink = true;
            continue;
        }
        if (last) {
            *name = part;
            *folderFd = dir;
            return 0;
        }
        if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
        const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return fail(errno);
        ::close(dir);
        dir = next;
    }
    return fail(ENOENT);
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

    int found = -1;
    error_ = final_target(dest, &found, &destName_, &why_);
    if (error_ != 0) return;
    if (destName_.empty() || destName_ == "." || destName_ == "..") {
        ::close(found);
        error_ = EISDIR;
        return;
    }
    // The folder the walk ended in, opened again for reading (its files are
    // listed); its real path read back from the descriptor names the target.
    parentFd_ = ::openat(found, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error_ = parentFd_ < 0 ? errno : 0;
    ::close(found);
    if (error_ != 0) return;
    folder = folderPath(parentFd_);
    if (folder.empty()) folder = ".";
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
        // A rename replaces a file whatever its permissions: a file the
        // saver may not write (one the user made read-only) is refused
        // here, as a write into it would be.
        if (!writableOld(parentFd_, destName_)) {
            error_ = errno;
            return;
        }
    }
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

bool ReplacingFile::commit() {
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
        // The file replaced as it is now, just before the rename: what the
        // user set on it goes to the new file while that is still in the
        // private folder, so the name never holds a file open to more users
        // than it was. A new name keeps the mode the file was made with.
        struct stat old {};
        const int oldFd = ::openat(parentFd_, destName_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (ok && oldFd >= 0 && ::fstat(oldFd, &old) == 0 && S_ISREG(old.st_mode)) {
            ok = step(writableOld(parentFd_, destName_));
            if (ok) {
                const int kept = keepWhatTheUserSet(fd, st, oldFd, parentFd_, destName_, old);
                errno = kept;
                ok = step(kept == 0);
            }
        }
        if (oldFd >= 0) ::close(oldFd);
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
