// The private folders beside a user's files, made by processes side by side
// in one folder, as saves and batch runs into one results folder make them:
// each make first clears what killed processes left there, and that
// clean-up never takes a folder whose maker still lives, even one not yet
// locked; a maker killed before it could lock and mark its folder leaves
// an empty one that the next clean-up takes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_support.h"
#include "wq_replace.h"

namespace fs = std::filesystem;

namespace {

// In a child that sets them: the first blocking lock it takes (its maker's
// lock on the folder just made) first says so on `gInWindow` and waits for
// a byte on `gGoOn`, as a maker held up by a busy machine between making
// its folder and locking it.
int gInWindow = -1, gGoOn = -1;

}  // namespace

// Stands in for the system's flock() in this program (the engine is linked
// in statically); every call goes on to the system.
extern "C" int flock(int fd, int op) {
    if (op == LOCK_EX && gInWindow >= 0) {
        const char byte = 'w';
        if (::write(gInWindow, &byte, 1) != 1) ::_exit(90);
        char go = 0;
        if (::read(gGoOn, &go, 1) != 1) ::_exit(91);
        gInWindow = -1;
    }
    return int(::syscall(SYS_flock, fd, op));
}

namespace {

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename());
    return out;
}

}  // namespace

// Four processes each make, write into and drop 2000 private folders in
// one folder: every make succeeds and nothing is left.
TEST(PrivateFolder, ProcessesMakingFoldersInOneFolderAtOnceNeverFail) {
    constexpr int kProcesses = 4, kMakes = 2000;
    tvtest::TempDir dir;
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            int failed = 0;
            for (int k = 0; k < kMakes && parent >= 0; ++k) {
                tv::PrivateFolder folder;
                if (const int e = folder.make(parent, "photo.tif"); e != 0) {
                    // The first failure's reason, for the parent's message.
                    if (failed++ == 0) {
                        const std::string why = std::strerror(e);
                        (void)!::write(report[1], why.data(), why.size());
                    }
                    continue;
                }
                const int file = ::openat(folder.fd(), "photo.tif",
                                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (file < 0 || ::write(file, "pixels", 6) != 6) ++failed;
                if (file >= 0) ::close(file);
            }
            ::_exit(parent < 0 ? 99 : failed > 98 ? 98 : failed);
        }
        children.push_back(child);
    }
    ::close(report[1]);
    for (const pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0) << "makes failed in one process (98: 98 or more)";
    }
    std::string why(256, '\0');
    const ssize_t n = ::read(report[0], why.data(), why.size());
    ::close(report[0]);
    EXPECT_LE(n, 0) << "a make failed: " << why.substr(0, size_t(std::max<ssize_t>(n, 0)));
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
}

// A maker held up between making its folder and locking it while another
// process clears the folder: the clean-up leaves that folder, and the maker
// keeps it. Killed just there instead, the maker leaves an empty folder
// without its mark, which the next clean-up takes.
TEST(PrivateFolder, ACleanUpLeavesAFolderItsMakerHasNotLockedYetAndTakesAKilledMakers) {
    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "the maker killed before its lock" : "the maker held up");
        tvtest::TempDir dir;
        int inWindow[2], goOn[2], made[2];
        ASSERT_EQ(::pipe(inWindow), 0);
        ASSERT_EQ(::pipe(goOn), 0);
        ASSERT_EQ(::pipe(made), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            gInWindow = inWindow[1];
            gGoOn = goOn[0];
            const int parent = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            tv::PrivateFolder folder;
            const int e = folder.make(parent, "photo.tif");
            const std::string answer =
                e != 0 ? "failed: " + std::string(std::strerror(e)) : folder.name();
            (void)!::write(made[1], answer.data(), answer.size());
            folder.drop();
            ::_exit(e != 0 ? 1 : 0);
        }
        ::close(inWindow[1]);
        ::close(goOn[0]);
        ::close(made[1]);
        char byte = 0;
        ASSERT_EQ(::read(inWindow[0], &byte, 1), 1) << "the maker did not reach its lock";
        // The maker's folder, made and not yet locked.
        const std::vector<std::string> seen = names(dir.path());
        ASSERT_EQ(seen.size(), 1u);
        if (killed) {
            ::kill(child, SIGKILL);
        }
        // Another process's save into the folder.
        const int parentFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        {
            int status = 0;
            if (killed) {
                ASSERT_EQ(::waitpid(child, &status, 0), child);
            }
            tv::PrivateFolder other;
            ASSERT_EQ(other.make(parentFd, "other.tif"), 0);
        }
        ::close(parentFd);
        if (killed) {
            EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
        } else {
            EXPECT_EQ(names(dir.path()), seen);
            ASSERT_EQ(::write(goOn[1], "g", 1), 1);
            std::string answer(512, '\0');
            const ssize_t n = ::read(made[0], answer.data(), answer.size());
            answer.resize(size_t(std::max<ssize_t>(n, 0)));
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
            EXPECT_EQ(answer, seen.front());
            EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
        }
        ::close(inWindow[0]);
        ::close(goOn[1]);
        ::close(made[0]);
    }
}
