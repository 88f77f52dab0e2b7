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

// ---------------------------------------------------------------- names made first by others

// How a name is made before the program comes: open to everybody, or owned
// by another user (root only).
enum class Foreign { OpenMode, OtherOwner };

std::string objectFile(const QByteArray& posix, bool semaphore) {
    return std::string("/dev/shm/") + (semaphore ? "sem." : "") + (posix.constData() + 1);
}

// Makes the semaphore or block `posix` the way `how` says; false when that
// cannot be done here.
bool precreate(const QByteArray& posix, bool semaphore, Foreign how) {
    if (semaphore) {
        sem_t* sem = sem_open(posix.constData(), O_CREAT | O_EXCL, 0600, 0);
        if (sem == SEM_FAILED) return false;
        sem_close(sem);
    } else {
        const int fd = shm_open(posix.constData(), O_CREAT | O_EXCL | O_RDWR, 0600);
        if (fd < 0) return false;
        close(fd);
    }
    const std::string file = objectFile(posix, semaphore);
    if (how == Foreign::OpenMode) return chmod(file.c_str(), 0666) == 0;
    return chown(file.c_str(), getuid() + 4242, getgid()) == 0;
}

struct Taken {
    const char* what;
    int which;  // 0 the block, 1 and 2 the semaphores
    Foreign how;
    const char* reason;
};

const std::vector<Taken> kOpenToAll = {
    {"block open to all", 0, Foreign::OpenMode, "mode 0666"},
    {"data-ready semaphore open to all", 1, Foreign::OpenMode, "mode 0666"},
    {"consumed semaphore open to all", 2, Foreign::OpenMode, "mode 0666"}};
const std::vector<Taken> kOfAnotherUser = {
    {"block of another user", 0, Foreign::OtherOwner, "another user"},
    {"data-ready semaphore of another user", 1, Foreign::OtherOwner, "another user"},
    {"consumed semaphore of another user", 2, Foreign::OtherOwner, "another user"}};

QByteArray nameOf(const QString& block, int which) {
    return which == 0 ? SharedMemoryComm::posixName(block)
                      : SharedMemoryComm::semaphoreName(block, which);
}

void removeNames(const QString& block) {
    shm_unlink(SharedMemoryComm::posixName(block).constData());
    sem_unlink(SharedMemoryComm::semaphoreName(block, 1).constData());
    sem_unlink(SharedMemoryComm::semaphoreName(block, 2).constData());
}

int semaphoreValue(const QByteArray& name) {
    sem_t* sem = sem_open(name.constData(), 0);
    if (sem == SEM_FAILED) return -1;
    int value = -1;
    sem_getvalue(sem, &value);
    sem_close(sem);
    return value;
}

// The sender refuses a name someone else made first: nothing of the image
// goes into it, it is not posted, and it is left where it is.
void expectSenderRefuses(const Taken& c) {
    SCOPED_TRACE(c.what);
    SharedMemoryComm::setWaitTimeoutMs(400);
    const auto data = pattern(5000);
    const QString block = uniqueBlock("taken");
    const QByteArray name = nameOf(block, c.which);
    ASSERT_TRUE(precreate(name, c.which != 0, c.how));
    QString why;
    EXPECT_EQ(
        SharedMemoryComm::writeImageToSharedBlock(block, data.data(), int64_t(data.size()), &why),
        0);
    EXPECT_TRUE(why.contains(c.reason)) << why.toStdString();
    EXPECT_TRUE(why.contains(QString::fromUtf8(name))) << why.toStdString();
    struct stat st {};
    ASSERT_EQ(stat(objectFile(name, c.which != 0).c_str(), &st), 0) << "the name was removed";
    if (c.which == 0)
        EXPECT_EQ(st.st_size, 0) << "the block was written";
    else
        EXPECT_EQ(semaphoreValue(name), 0) << "the semaphore was posted";
    // The names made for this attempt are gone again.
    for (int which = 0; which < 3; ++which)
        if (which != c.which) {
            EXPECT_FALSE(nameExists(nameOf(block, which), which != 0)) << which;
        }
    // Setting up the semaphores for a host refuses the same way.
    if (c.which != 0) {
        why.clear();
        EXPECT_FALSE(SharedMemoryComm::setUpSharedSemaphoresForBlock(block, &why));
        EXPECT_TRUE(why.contains(c.reason)) << why.toStdString();
    }
    removeNames(block);
}

// The receiver (a host's dump opened by the program) checks the same way,
// before it acknowledges or reads anything.
void expectReceiverRefuses(const Taken& c) {
    SCOPED_TRACE(c.what);
    SharedMemoryComm::setWaitTimeoutMs(20000);
    const QString block = uniqueBlock("takenread");
    // Everything a sender leaves, ready to be read...
    for (int which = 1; which <= 2; ++which) {
        if (which == c.which) continue;
        sem_t* sem = sem_open(nameOf(block, which).constData(), O_CREAT | O_EXCL, 0600, 0);
        ASSERT_NE(sem, SEM_FAILED);
        sem_close(sem);
    }
    if (c.which != 0) {
        const int fd = shm_open(nameOf(block, 0).constData(), O_CREAT | O_EXCL | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, SharedMemoryComm::kBlockSize), 0);
        close(fd);
    }
    // ...but one name made by somebody else.
    ASSERT_TRUE(precreate(nameOf(block, c.which), c.which != 0, c.how));
    const std::string blockFile = objectFile(nameOf(block, 0), false);
    const int64_t offered = 8;  // a sender's first header: the total
    if (c.which == 0) {
        ASSERT_EQ(truncate(blockFile.c_str(), SharedMemoryComm::kBlockSize), 0);
        FILE* f = fopen(blockFile.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        fwrite(&offered, 8, 1, f);
        fclose(f);
    }
    sem_t* ready = sem_open(nameOf(block, 1).constData(), 0);
    ASSERT_NE(ready, SEM_FAILED);
    sem_post(ready);
    sem_close(ready);

    uint8_t buf[16];
    QString why;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SharedMemoryComm::readImageFromSharedBlock(block, buf, 16, &why), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(why.contains(c.reason)) << why.toStdString();
    if (c.which == 0) {
        // The offer in somebody else's block was not answered.
        int64_t header = 0;
        FILE* f = fopen(blockFile.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fread(&header, 8, 1, f), 1u);
        fclose(f);
        EXPECT_EQ(header, offered);
    } else {
        // Nothing was acknowledged through somebody else's semaphore.
        EXPECT_EQ(semaphoreValue(nameOf(block, 2)), 0);
    }
    removeNames(block);
}

TEST(SharedMemoryComm, NamesOpenToAllAreRefused) {
    for (const Taken& c : kOpenToAll) {
        expectSenderRefuses(c);
        expectReceiverRefuses(c);
    }
}

TEST(SharedMemoryComm, NamesOfAnotherUserAreRefused) {
    if (getuid() != 0) GTEST_SKIP() << "giving a name to another user needs root";
    for (const Taken& c : kOfAnotherUser) {
        expectSenderRefuses(c);
        expectReceiverRefuses(c);
    }
}

// Names of our own with mode 0600, left by an earlier run or made by the
// host, are used.
TEST(SharedMemoryComm, OwnNamesWithOwnerOnlyModeAreUsed) {
    SharedMemoryComm::setWaitTimeoutMs(20000);
    const QString block = uniqueBlock("ownstale");
    const int fd =
        shm_open(SharedMemoryComm::posixName(block).constData(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    expectTransfer(block, pattern(150000), 150000, 150000);
}

}  // namespace
