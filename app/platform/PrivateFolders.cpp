#include "PrivateFolders.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

namespace PrivateFolders {

namespace {

// The instance folder, as plain values for the signal handler.
tv::FolderSlot gInstance;
// Written on the main thread at the start and the end; read by any thread.
std::mutex gPathMutex;
QString gInstancePath;

// The list, in the instance folder, of the folders where a private folder
// was made (a Replacement's, an engine's replacing write's, a batch
// result's): a start that finds the instance killed looks there. It opens
// with a NUL, and each path in it is followed by a NUL, which no path
// holds: a path is read back whole whatever else it holds (a newline). The
// form before it, one path a line, never opened with a NUL (its paths
// begin with "/"), and is still read.
constexpr char kJournal[] = "replacing";

// The folders already in the list: each is written once, so that a long
// batch does not make the list longer than a start reads.
std::mutex gNotedMutex;
std::set<std::string> gNoted;
// Set when a note cut short could not be taken out of the list again: a
// note after it would be read as its end, so none is written.
bool gJournalCut = false;

// The folders a killed instance noted in its journal: the private folders
// left there by it, and by any other process killed alike, go.
void removeNotedReplacements(int instanceFd) {
    const int fd = ::openat(instanceFd, kJournal, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    QByteArray text;
    char buf[4096];
    // Bounded: the list is ours, but a folder is no reason to read without end.
    for (ssize_t n; text.size() < (1 << 20) && (n = ::read(fd, buf, sizeof buf)) > 0;)
        text.append(buf, n);
    ::close(fd);
    // Only whole entries: one without its end (cut short by a full disk, or
    // by the bound above) may be the start of another folder's path.
    const bool entries = text.startsWith('\0');
    const char end = entries ? '\0' : '\n';
    std::set<QByteArray> folders;
    for (qsizetype from = entries ? 1 : 0, to; (to = text.indexOf(end, from)) >= 0; from = to + 1) {
        const QByteArray folder = text.mid(from, to - from);
        if (folder.startsWith('/')) folders.insert(folder);
    }
    for (const QByteArray& folder : folders) {
        const int parent = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (parent < 0) continue;
        tv::remove_stale_folders(parent, ".", tv::kPartSuffix);
        ::close(parent);
    }
}

// Notes a folder where a private folder is about to be made (the engine
// calls it for every one this process makes, on the maker's thread).
void note(const char* folder) {
    if (gInstance.state != 1) return;
    const std::lock_guard<std::mutex> lock(gNotedMutex);
    if (gNoted.count(folder) != 0 || gJournalCut) return;
    const int fd = ::openat(gInstance.dirFd, kJournal,
                            O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Only this process writes the list, under the lock above.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ::close(fd);
        return;
    }
    std::string entry;
    if (st.st_size == 0) entry += '\0';
    entry.append(folder).push_back('\0');
    // One write with O_APPEND: entries never mix. A full temporary folder
    // loses the note only (tried again with the next folder made there):
    // the next private folder made in that folder still removes what a
    // kill there left. What a full disk wrote of it goes again, so that
    // the next note is not read as its end.
    const ssize_t written = ::write(fd, entry.data(), entry.size());
    if (written == ssize_t(entry.size()))
        gNoted.insert(folder);
    else if (written > 0 && ::ftruncate(fd, st.st_size) != 0)
        gJournalCut = true;
    ::close(fd);
}

}  // namespace

const std::vector<int>& endingSignals() {
    return tv::ending_signals();
}

void endSteps() {
    tv::end_steps();
}

void removeFolderAfterSignal(int parentFd, const char* name, int dirFd) {
    tv::remove_folder_after_signal(parentFd, name, dirFd);
}

void removeStaleFolders(int parentFd, const char* prefix, const char* suffix) {
    tv::remove_stale_folders(parentFd, prefix, suffix);
}

bool lockFolder(int dirFd) {
    return tv::lock_folder(dirFd);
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
    // First what killed instances left, whole (a tool's folder in it too),
    // with the private folders they noted beside the user's files; never a
    // living instance's folder, whose lock is held.
    tv::for_each_stale_folder(parentFd, kInstancePrefix, "", [parentFd](const char* name, int fd) {
        removeNotedReplacements(fd);
        tv::remove_tree_after_signal(parentFd, name, fd);
    });
    std::string name;
    if (tv::make_locked_folder(parentFd, kInstancePrefix, std::string(), &name, &gInstance) < 0) {
        gInstance.state = 0;
        ::close(parentFd);
        return QString();
    }
    // Every private folder the instance makes beside a user's files (its
    // saves, the engine's writes, its batch results) is noted.
    {
        const std::lock_guard<std::mutex> lock(gNotedMutex);
        gNoted.clear();
        gJournalCut = false;
    }
    tv::set_private_folder_note(&note);
    const QString made = QDir(folder).filePath(QFile::decodeName(QByteArray::fromStdString(name)));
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
    tv::remove_tree_after_signal(gInstance.parentFd, gInstance.name, gInstance.dirFd);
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
    tv::end_steps();
    // The private folders of every replacing write and batch result.
    tv::remove_live_folders_after_signal();
    int expected = 1;
    if (gInstance.state.compare_exchange_strong(expected, 2))
        tv::remove_tree_after_signal(gInstance.parentFd, gInstance.name, gInstance.dirFd);
    removed = true;
}

// ---- replacing a file ----

Replacement::Replacement(const QString& dest)
    : file_(QFile::encodeName(QFileInfo(dest).absoluteFilePath()).constData(),
            tv::ReplacingFile::kNoStream),
      path_(QFile::decodeName(QByteArray::fromStdString(file_.path()))),
      target_(QFile::decodeName(QByteArray::fromStdString(file_.target()))) {}

QString Replacement::reason() const {
    return QString::fromLocal8Bit(file_.reason());
}

bool Replacement::commit() {
    return file_.commit();
}

namespace {

// The names a kept folder still holds, for its log line: a few, the mount
// points first, "and N more" for the rest.
QString heldWords(const std::vector<tv::HeldEntry>& held) {
    constexpr size_t kShown = 3;
    QStringList words;
    for (size_t k = 0; k < held.size() && k < kShown; ++k) {
        QString word = QFile::decodeName(QByteArray::fromStdString(held[k].name));
        if (held[k].mountPoint) word += QStringLiteral(" (a mount point, never entered)");
        words << word;
    }
    if (held.size() > kShown) words << QStringLiteral("%1 more").arg(held.size() - kShown);
    if (words.size() == 1) return words.front();
    const QString last = words.takeLast();
    return words.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

}  // namespace

HostFolderEnd removeHostExportFolder(const QString& folder, const tv::FileIdentity& folderId,
                                     const std::vector<tv::FileIdentity>& photographs,
                                     const std::function<void(const QString&)>& log) {
    std::vector<tv::HeldEntry> held;
    int removed = 0;
    const int r = tv::remove_host_files(QFile::encodeName(folder).toStdString(), folderId,
                                        photographs, &held, &removed);
    const auto say = [&log](const QString& line) {
        if (log) log(line);
    };
    const auto kept = [&](const QString& why) {
        say(QStringLiteral("Kept temporary Lightroom export folder: %1 (%2)").arg(folder, why));
        return HostFolderEnd::Kept;
    };
    switch (r) {
        case 0:
            say(QStringLiteral("Removed temporary Lightroom export folder: %1").arg(folder));
            return HostFolderEnd::Removed;
        case ENOENT:
            return HostFolderEnd::Gone;
        case ELOOP:
            return kept(QStringLiteral("it is a symbolic link, not the host's folder"));
        case EBUSY:
            return kept(QStringLiteral("it is a mount point, not the host's folder"));
        case ESTALE:
            return kept(
                QStringLiteral("it is no longer the folder the photographs were opened "
                               "from"));
        case ENOTEMPTY:
            return kept(QStringLiteral("it holds %1, which the host did not put there%2")
                            .arg(heldWords(held),
                                 removed > 0 ? QStringLiteral("; the host's photographs in it "
                                                              "were removed")
                                             : QString()));
        default:
            break;
    }
    QString why = QString::fromLocal8Bit(std::strerror(r));
    if (!held.empty() && !held.front().name.empty())
        why = QFile::decodeName(QByteArray::fromStdString(held.front().name)) +
              QStringLiteral(": ") + why;
    say(QStringLiteral("Tried but failed to remove temporary Lightroom export folder: %1 (%2)")
            .arg(folder, why));
    return HostFolderEnd::Failed;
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
