#include "SharedMemoryComm.h"

#include "AppPaths.h"

#include <QCryptographicHash>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<int> gTimeoutMs{60000};
std::atomic<int> gInteractiveMs{SharedMemoryComm::kInteractiveWaitMs};

// Linux allows 255 bytes for a shm name and 251 for a semaphore ("sem."
// prefix); with room for the "1"/"2" suffix the base stays below 240.
constexpr int kMaxBase = 240;

struct Sem {
    sem_t* s = SEM_FAILED;
    ~Sem() {
        if (s != SEM_FAILED) sem_close(s);
    }
    bool ok() const { return s != SEM_FAILED; }
};

struct Mapping {
    int fd = -1;
    void* p = MAP_FAILED;
    ~Mapping() {
        if (p != MAP_FAILED) munmap(p, size_t(SharedMemoryComm::kBlockSize));
        if (fd >= 0) ::close(fd);
    }
    int64_t* header() const { return static_cast<int64_t*>(p); }
    uint8_t* data() const { return static_cast<uint8_t*>(p) + 8; }
};

// Waits for a post, waiting on after interruptions; false on time-out or
// another failure. `ms` 0 or less: the general bound.
bool timedWait(sem_t* s, int ms = 0) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    if (ms <= 0) ms = gTimeoutMs.load();
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += long(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (sem_timedwait(s, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

void setError(QString* error, const QString& text) {
    if (error) *error = text;
}

// A name that exists but is not ours: logged, and the reason given back.
void refuse(QString* error, const QByteArray& name, const QString& why) {
    const QString text =
        QStringLiteral("the shared memory name %1 %2").arg(QString::fromUtf8(name), why);
    AppPaths::logLine("SharedMemoryComm: refused to use " + text.mid(4));
    setError(error, text);
}

// Why the object behind an existing name may not carry our image; empty
// when it is a plain file of ours that nobody else can open.
QString foreignObject(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return QStringLiteral("is not a plain shared object");
    if (st.st_uid != geteuid())
        return QStringLiteral("belongs to another user (uid %1)").arg(qulonglong(st.st_uid));
    if ((st.st_mode & 07777) != 0600)
        return QStringLiteral("has mode %1, not 0600").arg(st.st_mode & 07777, 4, 8, QChar('0'));
    return QString();
}

// The file behind a named semaphore (where the C library keeps it).
QByteArray semaphoreFile(const QByteArray& name) {
    return "/dev/shm/sem." + name.mid(1);
}

QString semaphoreFileProblem(const QByteArray& name) {
    struct stat st {};
    if (lstat(semaphoreFile(name).constData(), &st) != 0)
        return QStringLiteral("cannot be examined: %1").arg(strerror(errno));
    return foreignObject(st);
}

// Opens the semaphore `name`. With `create`, a missing one is made
// exclusively; an existing one is used only when its
// file is ours with mode 0600, looked at before and after the open so that
// a name swapped in between is caught.
sem_t* openSemaphore(const QByteArray& name, bool create, QString* error) {
    if (create) {
        sem_t* s = sem_open(name.constData(), O_CREAT | O_EXCL, 0600, 0);
        if (s != SEM_FAILED) return s;
        if (errno != EEXIST) {
            setError(error, QStringLiteral("the semaphore %1 cannot be made: %2")
                                .arg(QString::fromUtf8(name), strerror(errno)));
            return SEM_FAILED;
        }
    } else if (access(semaphoreFile(name).constData(), F_OK) != 0) {
        setError(error, QStringLiteral("the sender's semaphore %1 does not exist")
                            .arg(QString::fromUtf8(name)));
        return SEM_FAILED;
    }
    QString why = semaphoreFileProblem(name);
    if (!why.isEmpty()) {
        refuse(error, name, why);
        return SEM_FAILED;
    }
    sem_t* s = sem_open(name.constData(), 0);
    if (s == SEM_FAILED) {
        setError(error, QStringLiteral("the semaphore %1 cannot be opened: %2")
                            .arg(QString::fromUtf8(name), strerror(errno)));
        return SEM_FAILED;
    }
    why = semaphoreFileProblem(name);
    if (!why.isEmpty()) {
        sem_close(s);
        refuse(error, name, why);
        return SEM_FAILED;
    }
    return s;
}

// Opens the block `name` for reading and writing, made exclusively when
// `create` and missing; an existing one is used only when ours with mode
// 0600 (fstat of what was opened; the C library opens without following
// links). -1 on failure.
int openBlock(const QByteArray& name, bool create, QString* error) {
    if (create) {
        const int fd = shm_open(name.constData(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd >= 0) return fd;
        if (errno != EEXIST) {
            setError(error, QStringLiteral("the shared block %1 cannot be made: %2")
                                .arg(QString::fromUtf8(name), strerror(errno)));
            return -1;
        }
    }
    const int fd = shm_open(name.constData(), O_RDWR, 0);
    if (fd < 0) {
        setError(error, QStringLiteral("the shared block %1 cannot be opened: %2")
                            .arg(QString::fromUtf8(name), strerror(errno)));
        return -1;
    }
    struct stat st {};
    const QString why = fstat(fd, &st) == 0 ? foreignObject(st) : QString(strerror(errno));
    if (!why.isEmpty()) {
        ::close(fd);
        refuse(error, name, why);
        return -1;
    }
    return fd;
}

// Header reads and writes go through volatile access: the partner process
// changes the block between our waits.
int64_t readHeader(const Mapping& m) {
    return *static_cast<volatile int64_t*>(m.header());
}
void writeHeader(const Mapping& m, int64_t v) {
    *static_cast<volatile int64_t*>(m.header()) = v;
}

}  // namespace

void SharedMemoryComm::setWaitTimeoutMs(int ms) {
    gTimeoutMs = ms > 0 ? ms : 1;
}
int SharedMemoryComm::waitTimeoutMs() {
    return gTimeoutMs.load();
}
void SharedMemoryComm::setInteractiveWaitMsForTesting(int ms) {
    gInteractiveMs = ms > 0 ? ms : kInteractiveWaitMs;
}
int SharedMemoryComm::interactiveWaitMs() {
    return gInteractiveMs.load();
}

QByteArray SharedMemoryComm::posixName(const QString& blockName) {
    QByteArray base = blockName.toUtf8();
    base.replace('/', '_');
    if (base.size() + 1 > kMaxBase)
        base = "tv_" +
               QCryptographicHash::hash(blockName.toUtf8(), QCryptographicHash::Sha256).toHex();
    return "/" + base;
}

QByteArray SharedMemoryComm::semaphoreName(const QString& blockName, int which) {
    return posixName(blockName) + QByteArray::number(which);
}

bool SharedMemoryComm::setUpSharedSemaphoresForBlock(const QString& blockName, QString* error) {
    if (blockName.isEmpty()) return false;
    Sem a, b;
    a.s = openSemaphore(semaphoreName(blockName, 1), true, error);
    if (a.ok()) b.s = openSemaphore(semaphoreName(blockName, 2), true, error);
    return a.ok() && b.ok();
}

int64_t SharedMemoryComm::writeImageToSharedBlock(const QString& blockName, const void* bytes,
                                                  int64_t size, QString* error) {
    AppPaths::logLine(
        QStringLiteral("writeImageToSharedBlock: %1  - size: %2").arg(blockName).arg(size));
    if (blockName.isEmpty() || size < 0 || (size > 0 && !bytes)) return 0;
    const QByteArray shmName = posixName(blockName);
    const QByteArray ready = semaphoreName(blockName, 1);
    const QByteArray consumed = semaphoreName(blockName, 2);
    // Only names that proved ours are ever removed; another user's stay.
    bool ownReady = false, ownConsumed = false, ownBlock = false, removed = false;
    int64_t sent = 0;
    {
        Sem dataReady, done;
        dataReady.s = openSemaphore(ready, true, error);
        ownReady = dataReady.ok();
        if (ownReady) done.s = openSemaphore(consumed, true, error);
        ownConsumed = done.ok();
        Mapping m;
        if (ownReady && ownConsumed) {
            m.fd = openBlock(shmName, true, error);
            ownBlock = m.fd >= 0;
            if (ownBlock && ftruncate(m.fd, kBlockSize) == 0)
                m.p =
                    mmap(nullptr, size_t(kBlockSize), PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
        }
        if (m.p != MAP_FAILED) {
            writeHeader(m, size);
            sem_post(dataReady.s);
            const bool acknowledged = timedWait(done.s);
            // From here on only the open handles matter; nobody else may
            // attach to the names.
            shm_unlink(shmName.constData());
            sem_unlink(ready.constData());
            sem_unlink(consumed.constData());
            removed = true;
            bool ok = acknowledged && readHeader(m) == 0;
            if (!acknowledged) setError(error, QStringLiteral("the receiver did not answer"));
            const uint8_t* src = static_cast<const uint8_t*>(bytes);
            while (ok && sent < size) {
                const int64_t n = std::min(kChunk, size - sent);
                writeHeader(m, n);
                std::memcpy(m.data(), src + sent, size_t(n));
                sem_post(dataReady.s);
                if (!timedWait(done.s) || readHeader(m) != 0) {
                    setError(error, QStringLiteral("the receiver stopped in the middle"));
                    ok = false;
                    break;
                }
                sent += n;
            }
            writeHeader(m, ok && sent == size ? 0 : -1);
            sem_post(dataReady.s);
            if (!(ok && sent == size)) sent = 0;
        }
    }
    // Remove our names again when something failed before the first
    // removal; errors are of no interest here.
    if (!removed) {
        if (ownBlock) shm_unlink(shmName.constData());
        if (ownReady) sem_unlink(ready.constData());
        if (ownConsumed) sem_unlink(consumed.constData());
    }
    AppPaths::logLine(
        QStringLiteral("writeImageToSharedBlock end - about to return with value: %1").arg(sent));
    return sent;
}

int64_t SharedMemoryComm::readImageFromSharedBlock(const QString& blockName, void* dest,
                                                   int64_t capacity, QString* error, int waitMs) {
    return readImageFromSharedBlock(
        blockName,
        [dest, capacity](int64_t total) -> void* { return total <= capacity ? dest : nullptr; },
        error, waitMs);
}

int64_t SharedMemoryComm::readImageFromSharedBlock(const QString& blockName,
                                                   const std::function<void*(int64_t)>& destFor,
                                                   QString* error, int waitMs) {
    if (blockName.isEmpty()) return 0;
    const int ms = waitMs > 0 ? waitMs : gTimeoutMs.load();
    const QString late =
        QStringLiteral("the sending program did not hand over the image within %1 s")
            .arg((ms + 999) / 1000);
    Sem dataReady, done;
    dataReady.s = openSemaphore(semaphoreName(blockName, 1), false, error);
    if (dataReady.ok()) done.s = openSemaphore(semaphoreName(blockName, 2), false, error);
    if (!dataReady.ok() || !done.ok()) return 0;
    if (!timedWait(dataReady.s, ms)) {
        setError(error, late);
        return 0;
    }
    Mapping m;
    m.fd = openBlock(posixName(blockName), false, error);
    struct stat st {};
    if (m.fd >= 0 && fstat(m.fd, &st) == 0 && st.st_size >= kBlockSize)
        m.p = mmap(nullptr, size_t(kBlockSize), PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    if (m.p == MAP_FAILED) {
        if (m.fd >= 0) setError(error, QStringLiteral("the shared block is too small"));
        sem_post(done.s);
        return 0;
    }
    const int64_t total = readHeader(m);
    void* dest = total > 0 ? destFor(total) : nullptr;
    if (total < 0 || (total > 0 && !dest)) {
        if (!error || error->isEmpty())
            setError(
                error,
                QStringLiteral("the image offered (%1 bytes) is not the one expected").arg(total));
        writeHeader(m, -1);
        sem_post(done.s);
        return 0;
    }
    writeHeader(m, 0);
    sem_post(done.s);
    int64_t received = 0;
    uint8_t* out = static_cast<uint8_t*>(dest);
    for (;;) {
        if (!timedWait(dataReady.s, ms)) {
            setError(error, late);
            return 0;
        }
        const int64_t h = readHeader(m);
        if (h == 0) return received;
        if (h < 0) {
            setError(error, QStringLiteral("the sending program stopped the transfer"));
            return 0;
        }
        // A chunk larger than the data area or beyond the accepted total
        // breaks the protocol: refuse it and end with nothing.
        if (h > kChunk || h > total - received) {
            setError(error, QStringLiteral("the sending program broke the transfer protocol"));
            writeHeader(m, -1);
            sem_post(done.s);
            return 0;
        }
        std::memcpy(out + received, m.data(), size_t(h));
        received += h;
        writeHeader(m, 0);
        sem_post(done.s);
    }
}
