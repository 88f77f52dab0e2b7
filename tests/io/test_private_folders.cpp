// The private folders beside a user's files, made by processes side by side
// in one folder, as saves and batch runs into one results folder make them:
// each make first clears what killed processes left there, and that
// clean-up never takes a folder whose maker still lives, even one not yet
// locked, unless that maker was held for minutes (it then makes another);
// a maker killed before it could lock and mark its folder leaves an empty
// one that a clean-up takes once it is old. No make waits on a lock, nor
// asks for one its own process holds. The removal of a program's tree
// never enters a folder mounted inside it, nor does the removal of a
// host's folder, which also keeps a folder that holds a file the program
// wrote.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "private_mounts.h"
#include "test_support.h"
#include "wq_replace.h"

namespace fs = std::filesystem;

namespace {

// In a child that sets them: the first blocking lock it takes (its maker's
// lock on the folder just made) first says so on `gInWindow` and waits for
// a byte on `gGoOn`, as a maker held up by a busy machine between making
// its folder and locking it.
int gInWindow = -1, gGoOn = -1;
// The locks the system refused because another descriptor held them.
std::atomic<int> gRefused{0};
// How far the wall clock is put ahead, in seconds, for this process's
// clean-ups: the folders there look that much older.
std::atomic<long> gClockAhead{0};

}  // namespace

// Stand in for the system's flock() and clock_gettime() in this program
// (the engine is linked in statically); every call goes on to the system.
extern "C" int flock(int fd, int op) {
    if (op == LOCK_EX && gInWindow >= 0) {
        const char byte = 'w';
        if (::write(gInWindow, &byte, 1) != 1) ::_exit(90);
        char go = 0;
        if (::read(gGoOn, &go, 1) != 1) ::_exit(91);
        gInWindow = -1;
    }
    const int answer = int(::syscall(SYS_flock, fd, op));
    if (answer != 0 && errno == EWOULDBLOCK) ++gRefused;
    return answer;
}

extern "C" int clock_gettime(clockid_t clock, struct timespec* now) {
    const int answer = int(::syscall(SYS_clock_gettime, clock, now));
    if (answer == 0 && clock == CLOCK_REALTIME) now->tv_sec += gClockAhead;
    return answer;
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
// keeps it; held for minutes, it finds its folder taken and makes another.
// Killed just there instead, the maker leaves an empty folder without its
// mark, which a clean-up leaves while it is young and takes once it is old.
TEST(PrivateFolder, ACleanUpLeavesAFolderItsMakerHasNotLockedYetAndTakesAKilledMakersWhenOld) {
    const struct {
        const char* what;
        bool killed;
        long ahead;  // how much older the folders look to the clean-up (s)
        bool taken;
    } cases[] = {
        {"the maker held up", false, 0, false},
        {"the maker held up a minute", false, 60, false},
        {"the maker held up ten minutes", false, 600, true},
        {"the maker killed before its lock, just now", true, 0, false},
        {"the maker killed before its lock, a minute ago", true, 60, false},
        {"the maker killed before its lock, ten minutes ago", true, 600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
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
        if (c.killed) {
            ::kill(child, SIGKILL);
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
        }
        // Another process's save into the folder.
        {
            const int parentFd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            gClockAhead = c.ahead;
            tv::PrivateFolder other;
            const int e = other.make(parentFd, "other.tif");
            gClockAhead = 0;
            EXPECT_EQ(e, 0) << std::strerror(e);
            other.drop();
            ::close(parentFd);
        }
        EXPECT_EQ(names(dir.path()), c.taken ? std::vector<std::string>{} : seen);
        if (!c.killed) {
            ASSERT_EQ(::write(goOn[1], "g", 1), 1);
            std::string answer(512, '\0');
            const ssize_t n = ::read(made[0], answer.data(), answer.size());
            answer.resize(size_t(std::max<ssize_t>(n, 0)));
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << answer;
            // A maker whose folder was taken made another.
            EXPECT_EQ(answer == seen.front(), !c.taken) << answer;
            EXPECT_EQ(answer.rfind(".photo.tif-", 0), 0u) << answer;
            EXPECT_EQ(names(dir.path()), std::vector<std::string>{});
        }
        ::close(inWindow[0]);
        ::close(goOn[1]);
        ::close(made[0]);
    }
}

// batchrunner's metadata session keeps its folder locked as its own while
// it writes its warm-up file there through the replacing write, and the
// batch's results are saved side by side into one folder: no make asks for
// a lock that anyone holds, this process or another, so none waits. A
// killed save's folder there, whose lock is free, still goes.
TEST(PrivateFolder, MakesInAFolderTheProcessHoldsLockedAndSideBySideAskForNoHeldLock) {
    tvtest::TempDir dir;
    const fs::path session = dir / "tv-batch-exif-Ab12Cd";
    ASSERT_TRUE(fs::create_directory(session));
    const int sessionFd = ::open(session.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(sessionFd, 0);
    ASSERT_TRUE(tv::lock_folder(sessionFd)) << std::strerror(errno);
    const fs::path killed = dir / ".r1.tif-Zz9Yy8.tvpart";
    ASSERT_TRUE(fs::create_directory(killed));
    tvtest::write_file(killed / tv::kOwnMark, "", 0);
    tvtest::write_file(killed / "r1.tif", "half", 4);

    gRefused = 0;
    const auto save = [](tv::ReplacingFile& file, const char* bytes) {
        ASSERT_TRUE(file.ok()) << file.reason();
        ASSERT_GE(std::fputs(bytes, file.stream()), 0);
    };
    {
        tv::ReplacingFile warm((session / "warm.jpg").c_str());
        save(warm, "warm");
        EXPECT_TRUE(warm.commit()) << std::strerror(errno);
    }
    {
        tv::ReplacingFile first((dir / "r1.tif").c_str()), second((dir / "r2.tif").c_str());
        save(first, "one");
        save(second, "two");
        EXPECT_TRUE(first.commit()) << std::strerror(errno);
        EXPECT_TRUE(second.commit()) << std::strerror(errno);
    }
    EXPECT_EQ(gRefused.load(), 0) << "locks refused because they were held";
    ::close(sessionFd);

    const auto text = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(text(session / "warm.jpg"), "warm");
    EXPECT_EQ(text(dir / "r1.tif"), "one");
    EXPECT_EQ(text(dir / "r2.tif"), "two");
    std::vector<std::string> left = names(session);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{tv::kOwnMark, "warm.jpg"}));
    left = names(dir.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"r1.tif", "r2.tif", "tv-batch-exif-Ab12Cd"}));
}

// A user's folder bound into a folder of the program's own (with a bind
// mount, on the same file system and device) is never entered by the
// removal of that folder: a killed instance's, which the next start takes,
// and a living instance's, which its end (a SIGTERM's handler) removes. The
// mount point stays, with the folders that hold it; all else goes.
TEST(PrivateFolder, TheRemovalOfAProgramsFolderNeverEntersAFolderMountedInIt) {
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "a killed instance's folder, taken at the next start"
                            : "a living instance's folder, removed at its end");
        tvtest::TempDir dir;
        const fs::path tmp = dir / "tmp", user = dir / "photos";
        fs::create_directories(tmp);
        fs::create_directories(user / "album");
        tvtest::write_file(user / "IMG_0001.jpg", "pixels", 6);
        tvtest::write_file(user / "album" / "IMG_0002.jpg", "more", 4);
        const fs::path dead = tmp / "tv-instance-Dead01";
        if (killed) {
            fs::create_directories(dead / "tv-batch-exif-Ab12Cd");
            tvtest::write_file(dead / tv::kOwnMark, "", 0);
            tvtest::write_file(dead / "dump", "x", 1);
        }
        std::string holder;
        const std::string why = tvtest::with_private_mounts([&]() -> std::string {
            const int parentFd = ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (parentFd < 0) return std::strerror(errno);
            if (killed) {
                // Bound straight in, and into a tool's folder in it.
                for (const fs::path& onto : {dead / "mine", dead / "tv-batch-exif-Ab12Cd" / "mine"})
                    if (std::string e = tvtest::bind_folder(user, onto); !e.empty()) return e;
                tv::for_each_stale_folder(parentFd, "tv-instance-", "",
                                          [parentFd](const char* name, int fd) {
                                              tv::remove_tree_after_signal(parentFd, name, fd);
                                          });
                return std::string();
            }
            tv::FolderSlot slot;
            std::string name;
            if (tv::make_locked_folder(parentFd, "tv-instance-", "", &name, &slot) < 0)
                return std::string("no instance folder: ") + std::strerror(errno);
            const fs::path own = tmp / name;
            fs::create_directories(own / "tv-batch-exif-Ab12Cd");
            tvtest::write_file(own / "dump", "x", 1);
            for (const fs::path& onto : {own / "mine", own / "tv-batch-exif-Ab12Cd" / "mine"})
                if (std::string e = tvtest::bind_folder(user, onto); !e.empty()) return e;
            tv::remove_tree_after_signal(parentFd, slot.name, slot.dirFd);
            return std::string();
        });
        if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
        ASSERT_EQ(why, "");
        EXPECT_EQ(tvtest::read_file(user / "IMG_0001.jpg"),
                  (std::vector<unsigned char>{'p', 'i', 'x', 'e', 'l', 's'}));
        EXPECT_EQ(tvtest::read_file(user / "album" / "IMG_0002.jpg"),
                  (std::vector<unsigned char>{'m', 'o', 'r', 'e'}));
        // Seen from here, where nothing is mounted: the folders that held
        // the mount points, and nothing else of the program's.
        std::vector<std::string> left = names(tmp);
        ASSERT_EQ(left.size(), 1u);
        const fs::path own = tmp / left.front();
        left = names(own);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, (std::vector<std::string>{tv::kOwnMark, "mine", "tv-batch-exif-Ab12Cd"}));
        EXPECT_EQ(names(own / "mine"), std::vector<std::string>{});
        EXPECT_EQ(names(own / "tv-batch-exif-Ab12Cd"), std::vector<std::string>{"mine"});
    }
}

// A host's export folder loses the files the host put there, by their
// identity, and goes once it is empty; nothing else it holds goes, nothing
// in it is entered, and a folder that is not the one the files were taken
// from (a link, a user's folder bound at its name, another folder put in
// its place) is left as it is.
TEST(HostFolder, TheRemovalTakesOnlyTheHostsFiles) {
    struct Case {
        const char* what;
        const char* bindOnto;  // where the user's folder is bound, from the export folder
        const char* change;    // what happens after the files were noted
        int result;
        std::string held;               // "+" marks a mount point
        std::vector<std::string> left;  // what stays in the export folder, seen unmounted
    };
    const Case cases[] = {
        {"nothing but the host's files", nullptr, nullptr, 0, "", {}},
        {"a user's folder bound inside", "mine", nullptr, ENOTEMPTY, "+mine", {"mine"}},
        {"bound at the folder's own name", ".", nullptr, EBUSY, "", {"IMG_1.tif", "IMG_2.tif"}},
        {"a result written inside", nullptr, "result", ENOTEMPTY, "r.jpg", {"r.jpg"}},
        {"a name that leads to another file now",
         nullptr,
         "replace",
         ENOTEMPTY,
         "IMG_2.tif",
         {"IMG_2.tif"}},
        {"a host's file in a folder inside", nullptr, "sub", ENOTEMPTY, "sub", {"sub"}},
        {"a link to a user's file the host named",
         nullptr,
         "link",
         ENOTEMPTY,
         "IMG_3.tif",
         {"IMG_3.tif"}},
        {"a link named as the folder", nullptr, "folder link", ELOOP, "", {}},
        {"another folder in its place",
         nullptr,
         "moved",
         ESTALE,
         "",
         {"IMG_1.tif", "IMG_2.tif", "sub"}},
        {"gone already", nullptr, "gone", ENOENT, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tvtest::TempDir dir;
        const fs::path user = dir / "photos";
        fs::create_directories(user / "album");
        tvtest::write_file(user / "IMG_0001.jpg", "pixels", 6);
        tvtest::write_file(user / "album" / "IMG_0002.jpg", "more", 4);
        const fs::path host = dir / "temp_lrexport2tonvantara_0123456789";
        fs::create_directories(host / "sub");
        tvtest::write_file(host / "IMG_1.tif", "x", 1);
        tvtest::write_file(host / "IMG_2.tif", "y", 1);
        tvtest::write_file(host / "sub" / "IMG_4.tif", "z", 1);
        // The files as the host's photographs are noted: those the paths
        // lead to.
        tv::FileIdentity folder;
        ASSERT_TRUE(tv::file_identity(host.string(), &folder));
        std::vector<tv::FileIdentity> files;
        for (const fs::path& p :
             {host / "IMG_1.tif", host / "IMG_2.tif", host / "sub" / "IMG_4.tif"}) {
            files.emplace_back();
            ASSERT_TRUE(tv::file_identity(p.string(), &files.back()));
        }
        const std::string change = c.change ? c.change : "";
        if (change != "sub") fs::remove_all(host / "sub");
        if (change == "result") tvtest::write_file(host / "r.jpg", "result", 6);
        if (change == "replace") {
            fs::remove(host / "IMG_2.tif");
            tvtest::write_file(host / "IMG_2.tif", "new", 3);
        }
        if (change == "link") {
            fs::create_symlink(user / "IMG_0001.jpg", host / "IMG_3.tif");
            files.emplace_back();
            ASSERT_TRUE(tv::file_identity((host / "IMG_3.tif").string(), &files.back()));
        }
        if (change == "folder link") {
            fs::remove_all(host);
            fs::create_directory_symlink(user, host);
        }
        if (change == "moved") {
            fs::rename(host, dir / "away");
            fs::create_directories(host / "sub");
            tvtest::write_file(host / "IMG_1.tif", "x", 1);
            tvtest::write_file(host / "IMG_2.tif", "y", 1);
        }
        if (change == "gone") fs::remove_all(host);
        const std::string why = tvtest::with_private_mounts([&]() -> std::string {
            if (c.bindOnto)
                if (std::string e = tvtest::bind_folder(user, host / c.bindOnto); !e.empty())
                    return e;
            std::vector<tv::HeldEntry> held;
            int removed = -1;
            const int result = tv::remove_host_files(host.string(), folder, files, &held, &removed);
            // The answer, to the parent.
            std::string answer = "=" + std::to_string(result) + " ";
            for (const tv::HeldEntry& h : held) answer += (h.mountPoint ? "+" : "") + h.name;
            return answer;
        });
        if (why.rfind("skip: ", 0) == 0) GTEST_SKIP() << why.substr(6);
        ASSERT_EQ(why.rfind('=', 0), 0u) << why;
        EXPECT_EQ(why, "=" + std::to_string(c.result) + " " + c.held);
        EXPECT_EQ(tvtest::read_file(user / "IMG_0001.jpg"),
                  (std::vector<unsigned char>{'p', 'i', 'x', 'e', 'l', 's'}));
        EXPECT_EQ(tvtest::read_file(user / "album" / "IMG_0002.jpg"),
                  (std::vector<unsigned char>{'m', 'o', 'r', 'e'}));
        if (change == "folder link") {
            EXPECT_TRUE(fs::is_symlink(host));
            continue;
        }
        if (change == "moved") {
            std::vector<std::string> away = names(dir / "away");
            std::sort(away.begin(), away.end());
            EXPECT_EQ(away, (std::vector<std::string>{"IMG_1.tif", "IMG_2.tif"}));
        }
        if (c.result == 0 || c.result == ENOENT) {
            EXPECT_FALSE(fs::exists(host));
            continue;
        }
        std::vector<std::string> left = names(host);
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left);
        if (change == "sub") {
            EXPECT_EQ(names(host / "sub"), std::vector<std::string>{"IMG_4.tif"});
        }
    }
}
