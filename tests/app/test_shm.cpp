// The shared-memory hand-over between two processes: this test is the
// sender, a forked child the receiver (or a receiver that dies).
#include "SharedMemoryComm.h"
#include "test_support.h"

#include <QString>

#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::vector<uint8_t> pattern(int64_t n) {
    std::vector<uint8_t> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[size_t(i)] = uint8_t((i * 7 + i / 251) & 0xff);
    return v;
}

bool nameExists(const QByteArray& posix, bool semaphore) {
    const std::string file =
        std::string("/dev/shm/") + (semaphore ? "sem." : "") + (posix.constData() + 1);
    return access(file.c_str(), F_OK) == 0;
}

void expectNamesGone(const QString& block) {
    EXPECT_FALSE(nameExists(SharedMemoryComm::posixName(block), false));
    EXPECT_FALSE(nameExists(SharedMemoryComm::semaphoreName(block, 1), true));
    EXPECT_FALSE(nameExists(SharedMemoryComm::semaphoreName(block, 2), true));
}

QString uniqueBlock(const char* tag) {
    return QString("/tmp/tvtest/%1-%2/out.tif").arg(tag).arg(getpid());
}

// Forks a receiver with the given capacity; it exits 0 when it received
// exactly `expect` (and, when non-empty, those bytes), else 1.
pid_t forkReceiver(const QString& block, int64_t capacity, const std::vector<uint8_t>& expect,
                   int64_t expectResult) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    std::vector<uint8_t> buf(size_t(std::max<int64_t>(capacity, 1)), 0xEE);
    const int64_t got = SharedMemoryComm::readImageFromSharedBlock(block, buf.data(), capacity);
    bool ok = got == expectResult;
    if (ok && got > 0) ok = std::memcmp(buf.data(), expect.data(), size_t(got)) == 0;
    // Nothing is written past the capacity.
    if (ok && capacity < int64_t(buf.size())) ok = buf[size_t(capacity)] == 0xEE;
    _exit(ok ? 0 : 1);
}

int waitChild(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends `data` under `block` to a forked receiver of `capacity` bytes: both
// sides answer `expectResult` and no name is left behind.
void expectTransfer(const QString& block, const std::vector<uint8_t>& data, int64_t capacity,
                    int64_t expectResult) {
    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
    EXPECT_TRUE(nameExists(SharedMemoryComm::semaphoreName(block, 1), true));
    const pid_t child = forkReceiver(block, capacity, data, expectResult);
    EXPECT_EQ(SharedMemoryComm::writeImageToSharedBlock(block, data.data(), int64_t(data.size())),
              expectResult);
    EXPECT_EQ(waitChild(child), 0);
    expectNamesGone(block);
}

TEST(SharedMemoryComm, TransfersOfEverySizeCrossIntactAndLeaveNoNames) {
    SharedMemoryComm::setWaitTimeoutMs(20000);
    for (int64_t size : {int64_t(0), int64_t(102400), int64_t(102401), int64_t(1000000)}) {
        SCOPED_TRACE(size);
        expectTransfer(uniqueBlock("size"), pattern(size), size + 10, size);
    }
}

TEST(SharedMemoryComm, ReceiverWithTooSmallABufferRefusesAndGetsNothing) {
    SharedMemoryComm::setWaitTimeoutMs(20000);
    expectTransfer(uniqueBlock("small"), pattern(5000), 4999, 0);
}

TEST(SharedMemoryComm, ReadingWithoutSemaphoresReturnsAtOnce) {
    SharedMemoryComm::setWaitTimeoutMs(20000);
    uint8_t buf[16];
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SharedMemoryComm::readImageFromSharedBlock(uniqueBlock("none"), buf, 16), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(SharedMemoryComm, ASenderWhoseReaderDiesStopsAfterTheTimeOutAndRemovesTheNames) {
    SharedMemoryComm::setWaitTimeoutMs(400);
    const auto data = pattern(300000);
    // The reader accepts the total, takes one chunk and dies without
    // acknowledging it.
    {
        const QString block = uniqueBlock("dies");
        ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
        const pid_t pid = fork();
        if (pid == 0) {
            sem_t* ready = sem_open(SharedMemoryComm::semaphoreName(block, 1).constData(), 0);
            sem_t* done = sem_open(SharedMemoryComm::semaphoreName(block, 2).constData(), 0);
            if (ready == SEM_FAILED || done == SEM_FAILED) _exit(2);
            sem_wait(ready);
            const int fd = shm_open(SharedMemoryComm::posixName(block).constData(), O_RDWR, 0);
            if (fd < 0) _exit(3);
            void* p = mmap(nullptr, SharedMemoryComm::kBlockSize, PROT_READ | PROT_WRITE,
                           MAP_SHARED, fd, 0);
            *static_cast<volatile int64_t*>(p) = 0;
            sem_post(done);
            sem_wait(ready);  // the first chunk
            _exit(0);         // gone mid-transfer
        }
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(
            SharedMemoryComm::writeImageToSharedBlock(block, data.data(), int64_t(data.size())), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        EXPECT_EQ(waitChild(pid), 0);
        expectNamesGone(block);
    }
    // The reader never comes: the first wait times out.
    {
        const QString block = uniqueBlock("never");
        EXPECT_EQ(SharedMemoryComm::writeImageToSharedBlock(block, data.data(), 1000), 0);
        expectNamesGone(block);
    }
    // A sender that never comes: the reader stops after the time-out.
    {
        const QString block = uniqueBlock("nosender");
        ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
        uint8_t buf[16];
        EXPECT_EQ(SharedMemoryComm::readImageFromSharedBlock(block, buf, 16), 0);
        sem_unlink(SharedMemoryComm::semaphoreName(block, 1).constData());
        sem_unlink(SharedMemoryComm::semaphoreName(block, 2).constData());
    }
}

TEST(SharedMemoryComm, NamesOfPathsAndOfPathsTooLongForTheSystem) {
    EXPECT_EQ(SharedMemoryComm::posixName("/Users/me/out.tif"), "/_Users_me_out.tif");
    EXPECT_EQ(SharedMemoryComm::semaphoreName("/Users/me/out.tif", 2), "/_Users_me_out.tif2");
    const QString longPath = "/very/" + QString(400, 'x') + "/out.tif";
    const QByteArray n = SharedMemoryComm::posixName(longPath);
    EXPECT_TRUE(n.startsWith("/tv_"));
    EXPECT_EQ(n.size(), 4 + 64);
    EXPECT_EQ(n.count('/'), 1);
    EXPECT_NE(n, SharedMemoryComm::posixName(longPath + "x"));
    // A transfer under the long name works and cleans up.
    SharedMemoryComm::setWaitTimeoutMs(20000);
    expectTransfer(longPath + QString::number(getpid()), pattern(2000), 2000, 2000);
}

TEST(SharedMemoryComm, ObjectsAreOwnerOnly) {
    const QString block = uniqueBlock("mode");
    ASSERT_TRUE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block));
    struct stat st {};
    const std::string file =
        std::string("/dev/shm/sem.") + (SharedMemoryComm::semaphoreName(block, 1).constData() + 1);
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    sem_unlink(SharedMemoryComm::semaphoreName(block, 1).constData());
    sem_unlink(SharedMemoryComm::semaphoreName(block, 2).constData());
}

}  // namespace
