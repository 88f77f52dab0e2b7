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
// another failure.
bool timedWait(sem_t* s) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const int ms = gTimeoutMs.load();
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

bool SharedMemoryComm::setUpSharedSemaphoresForBlock(const QString& blockName) {
    if (blockName.isEmpty()) return false;
    Sem a, b;
    a.s = sem_open(semaphoreName(blockName, 1).constData(), O_CREAT, 0600, 0);
    b.s = sem_open(semaphoreName(blockName, 2).constData(), O_CREAT, 0600, 0);
    return a.ok() && b.ok();
}

int64_t SharedMemoryComm::writeImageToSharedBlock(const QString& blockName, const void* bytes,
                                                  int64_t size) {
    AppPaths::logLine(
        QStringLiteral("writeImageToSharedBlock: %1  - size: %2").arg(blockName).arg(size));
    if (blockName.isEmpty() || size < 0 || (size > 0 && !bytes)) return 0;
    const QByteArray shmName = posixName(blockName);
    const QByteArray ready = semaphoreName(blockName, 1);
    const QByteArray consumed = semaphoreName(blockName, 2);
    int64_t sent = 0;
    {
        Sem dataReady, done;
        dataReady.s = sem_open(ready.constData(), O_CREAT, 0600, 0);
        done.s = sem_open(consumed.constData(), O_CREAT, 0600, 0);
        Mapping m;
        if (dataReady.ok() && done.ok()) {
            m.fd = shm_open(shmName.constData(), O_CREAT | O_RDWR, 0600);
            if (m.fd >= 0 && ftruncate(m.fd, kBlockSize) == 0)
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
            bool ok = acknowledged && readHeader(m) == 0;
            const uint8_t* src = static_cast<const uint8_t*>(bytes);
            while (ok && sent < size) {
                const int64_t n = std::min(kChunk, size - sent);
                writeHeader(m, n);
                std::memcpy(m.data(), src + sent, size_t(n));
                sem_post(dataReady.s);
                if (!timedWait(done.s) || readHeader(m) != 0) {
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
    // Remove the names again (also when something failed before the first
    // removal); errors are of no interest here.
    shm_unlink(shmName.constData());
    sem_unlink(ready.constData());
    sem_unlink(consumed.constData());
    AppPaths::logLine(
        QStringLiteral("writeImageToSharedBlock end - about to return with value: %1").arg(sent));
    return sent;
}

int64_t SharedMemoryComm::readImageFromSharedBlock(const QString& blockName, void* dest,
                                                   int64_t capacity) {
    if (blockName.isEmpty()) return 0;
    Sem dataReady, done;
    dataReady.s = sem_open(semaphoreName(blockName, 1).constData(), 0);
    done.s = sem_open(semaphoreName(blockName, 2).constData(), 0);
    if (!dataReady.ok() || !done.ok()) return 0;
    if (!timedWait(dataReady.s)) return 0;
    Mapping m;
    m.fd = shm_open(posixName(blockName).constData(), O_RDWR, 0);
    struct stat st {};
    if (m.fd >= 0 && fstat(m.fd, &st) == 0 && st.st_size >= kBlockSize)
        m.p = mmap(nullptr, size_t(kBlockSize), PROT_READ | PROT_WRITE, MAP_SHARED, m.fd, 0);
    if (m.p == MAP_FAILED) {
        sem_post(done.s);
        return 0;
    }
    const int64_t total = readHeader(m);
    if (total < 0 || total > capacity || (total > 0 && !dest)) {
        writeHeader(m, -1);
        sem_post(done.s);
        return 0;
    }
    writeHeader(m, 0);
    sem_post(done.s);
    int64_t received = 0;
    uint8_t* out = static_cast<uint8_t*>(dest);
    for (;;) {
        if (!timedWait(dataReady.s)) return 0;
        const int64_t h = readHeader(m);
        if (h == 0) return received;
        if (h < 0) return 0;
        // A chunk larger than the data area or beyond the accepted total
        // breaks the protocol: refuse it and end with nothing.
        if (h > kChunk || h > total - received) {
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
