// Every outside program the project starts (the engine's lens lookup, the
// metadata copy of the program, batchrunner's kept exiftool, the OpenEXR
// converter) goes through the one child start; and the steps a signal's
// clean-up must not cut are one step for every caller.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "AppPaths.h"
#include "BatchCore.h"
#include "BatchFileUtils.h"
#include "ExifToolSession.h"
#include "FileUtils.h"
#include "PrivateFolders.h"
#include "test_support.h"
#include "wq_child.h"
#include "wq_lens.h"

namespace fs = std::filesystem;

namespace {

const std::string kStandin = TV_CHILD_STANDIN;

std::map<std::string, std::string> readReport(const fs::path& path) {
    std::map<std::string, std::string> fields;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t blank = line.find(' ');
        fields[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return fields;
}

// Running: neither gone nor a zombie its new parent has not reaped yet.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

bool waitUntil(const std::function<bool()>& done, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

void writeSmallFile(const fs::path& p) {
    std::ofstream(p) << "x";
}

// A folder for the sites: the stand-in as the tools folder's converter and
// the small files the sites open and write. The stand-in's report goes to
// the path returned.
fs::path standinFolder(const fs::path& dir) {
    fs::create_directory(dir / "tools");
    fs::create_symlink(kStandin, dir / "tools" / "wq_exr2");
    writeSmallFile(dir / "photo.jpg");
    writeSmallFile(dir / "photo.exr");
    writeSmallFile(dir / "result.jpg");
    return dir / "report";
}

struct StartSite {
    const char* name;
    // Starts the stand-in `tool` the way the site starts its program; may
    // return at once (the kept tool) or wait for the tool to end.
    std::function<void(const QString& tool, const fs::path& dir)> start;
};

const StartSite kSites[] = {
    {"lens lookup",
     [](const QString& tool, const fs::path& dir) {
         lensIdFromExiftool(tool.toStdString(), (dir / "photo.jpg").string());
     }},
    {"metadata copy",
     [](const QString& tool, const fs::path& dir) {
         FileUtils::runExifToolCopy(tool, QString::fromStdString((dir / "photo.jpg").string()),
                                    {"-exif:all"},
                                    QString::fromStdString((dir / "result.jpg").string()));
     }},
    {"kept metadata tool",
     [](const QString& tool, const fs::path& dir) {
         static batchtool::ExifToolSession session;
         session.start(tool, QString::fromStdString((dir / "photo.jpg").string()), {"-exif:all"},
                       [](const QString& warm) {
                           writeSmallFile(QFile::encodeName(warm).toStdString());
                           return true;
                       });
     }},
    {"OpenEXR converter",
     [](const QString&, const fs::path& dir) {
         // Found as the tool of that name in the tools folder.
         AppPaths::setToolsFolder(QString::fromStdString((dir / "tools").string()));
         FileUtils::loadExr(QString::fromStdString((dir / "photo.exr").string()));
     }},
};

// Started from a thread that blocks and ignores signals and holds a
// descriptor without close-on-exec, the program sees none of that, has
// SIGKILL as its parent-death signal, and ends when the process that started
// it is killed with SIGKILL in the middle of the start or the wait.
TEST(ChildStarts, EveryStartGivesACleanChildThatEndsWithItsParent) {
    for (const StartSite& site : kSites) {
        SCOPED_TRACE(site.name);
        tvtest::TempDir dir;
        const fs::path report = standinFolder(dir.path());

        const pid_t parent = ::fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            ::setenv("TV_STANDIN_REPORT", report.c_str(), 1);
            ::setenv("TV_STANDIN_STAY", "1", 1);
            // What the start leaves behind when it is killed stays in the
            // test's folder.
            ::setenv("TMPDIR", dir.path().c_str(), 1);
            sigset_t held;
            sigemptyset(&held);
            for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGCHLD}) sigaddset(&held, sig);
            ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
            // batchrunner ignores SIGXFSZ and SIGPIPE; nohup ignores SIGHUP.
            for (int sig : {SIGXFSZ, SIGPIPE, SIGHUP, SIGUSR2}) ::signal(sig, SIG_IGN);
            int leaked[2];
            if (::pipe(leaked) != 0) ::_exit(2);
            site.start(QString::fromStdString(kStandin), dir.path());
            for (;;) ::pause();
        }
        const bool reported = waitUntil([&] { return fs::exists(report); }, 60);
        const auto fields = readReport(report);
        ::kill(parent, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(parent, &status, 0), parent);
        ASSERT_TRUE(reported) << "the stand-in was not started";
        EXPECT_EQ(fields.at("blocked"), "0000000000000000");
        EXPECT_EQ(fields.at("ignored"), "0000000000000000");
        EXPECT_EQ(fields.at("death"), std::to_string(SIGKILL));
        EXPECT_EQ(fields.at("fds"), "0 1 2");
        const pid_t tool = std::atoi(fields.at("pid").c_str());
        ASSERT_GT(tool, 0);
        EXPECT_TRUE(waitUntil([&] { return !running(tool); }, 30))
            << "the tool " << tool << " outlived its parent";
        if (running(tool)) ::kill(tool, SIGKILL);
    }
}

// The engine's start: a tool's output and status; a program that cannot be
// run; a tool that waits without end is killed once quiet for the bound
// (made small through TV_TOOL_WAIT_MS) and reaped.
TEST(ChildStarts, TheEnginesStartReadsWaitsAndBoundsItsWait) {
    tvtest::TempDir dir;
    const fs::path report = dir / "report";
    ::setenv("TV_STANDIN_REPORT", report.c_str(), 1);

    const tv::ChildRun done = tv::run_child({kStandin}, 1 << 20);
    EXPECT_TRUE(done.started);
    ASSERT_TRUE(done.ended);
    EXPECT_TRUE(WIFEXITED(done.status) && WEXITSTATUS(done.status) == 0);
    EXPECT_EQ(done.out.rfind("pid ", 0), 0u) << done.out;
    EXPECT_NE(done.out.find("\nfds 0 1 2\n"), std::string::npos) << done.out;
    // Kept up to the given size only.
    EXPECT_EQ(tv::run_child({kStandin}, 4).out, "pid ");

    const tv::ChildRun missing = tv::run_child({(dir / "no-such-tool").string()}, 1024);
    ASSERT_TRUE(missing.ended);
    EXPECT_TRUE(WIFEXITED(missing.status) && WEXITSTATUS(missing.status) == 127);

    fs::remove(report);
    ::setenv("TV_STANDIN_STAY", "1", 1);
    ::setenv("TV_TOOL_WAIT_MS", "300", 1);
    const tv::ChildRun hung = tv::run_child({kStandin}, 1024);
    ::unsetenv("TV_TOOL_WAIT_MS");
    ::unsetenv("TV_STANDIN_STAY");
    ::unsetenv("TV_STANDIN_REPORT");
    EXPECT_TRUE(hung.started);
    EXPECT_FALSE(hung.ended);
    const pid_t tool = std::atoi(readReport(report)["pid"].c_str());
    ASSERT_GT(tool, 0);
    // Reaped by the call: no such process any more, not even a zombie.
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(tool)));
}

// A signal that comes while the engine's start forks must not run the
// parent's handler in the child: the child of a start is in the caller's
// process group, so a signal sent to the group (as a terminal's Ctrl-C is)
// reaches it too. Run in a process group of its own, which a thread keeps
// signalling while the starts go on; the handler notes every call made in a
// process other than the one that installed it.
TEST(ChildStarts, TheEnginesStartHoldsSignalsAcrossTheFork) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        static pid_t owner;
        static int noted[2];
        owner = ::getpid();
        if (::pipe2(noted, O_CLOEXEC | O_NONBLOCK) != 0) ::_exit(2);
        struct sigaction act {};
        act.sa_handler = [](int) {
            if (::getpid() != owner) {
                const int saved = errno;
                (void)!::write(noted[1], "x", 1);
                errno = saved;
            }
        };
        sigemptyset(&act.sa_mask);
        act.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR1, &act, nullptr);
        std::atomic<bool> done{false};
        std::thread noise([&] {
            while (!done) ::kill(0, SIGUSR1);
        });
        for (int k = 0; k < 300; ++k) tv::run_child({"/bin/true"}, 16);
        done = true;
        noise.join();
        char c;
        ::_exit(::read(noted[0], &c, 1) == 1 ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a child of the start ran the parent's signal handler";
}

// Every wait on an outside program ends a tool for making no progress, never
// for being slow, and says so. Each site meets the stand-in twice: stopped
// (SIGSTOP, as on a stalled share) it is ended once quiet for the bound,
// with a line naming it, and the site answers as after a failed tool (the
// kept metadata tool's copy is then made by a new exiftool, and the end is
// still said); busy (spinning the CPU for twice the bound before it
// answers) it is never ended and the site's result is right. The bound is
// made small through TV_TOOL_WAIT_MS.
TEST(ChildWaits, AStoppedToolIsEndedAndNamedABusyOneIsNever) {
    tvtest::TempDir dir;
    const fs::path report = standinFolder(dir.path());
    const QString photo = QString::fromStdString((dir / "photo.jpg").string());
    const QString result = QString::fromStdString((dir / "result.jpg").string());
    const QString exr = QString::fromStdString((dir / "photo.exr").string());
    const QString tool = QString::fromStdString(kStandin);
    const fs::path stopped = dir / "stopped";
    // batchrunner's exiftool is found in its tools folder.
    fs::create_directory(dir / "tools" / "metadata");
    fs::create_symlink(kStandin, dir / "tools" / "metadata" / "exiftool");
    AppPaths::setToolsFolder(QString::fromStdString((dir / "tools").string()));
    batchtool::setToolFolder(QString::fromStdString((dir / "tools").string()));
    ::setenv("TV_STANDIN_REPORT", report.c_str(), 1);
    ::setenv("TV_TOOL_WAIT_MS", "700", 1);
    struct Site {
        const char* name;
        // Runs the site; true when its answer is the one for `stops` (the
        // tool ended and named, else the tool's result).
        std::function<bool(bool stops)> run;
    };
    const std::string unanswered = "did not answer within 0.7 s and was ended";
    const Site sites[] = {
        {"lens lookup's start",
         [&](bool stops) {
             const tv::ChildRun r = tv::run_child({kStandin}, 1 << 20);
             return stops ? !r.ended && r.reaped
                          : r.ended && WIFEXITED(r.status) && r.out.rfind("pid ", 0) == 0;
         }},
        {"metadata copy",
         [&](bool stops) {
             const auto a = FileUtils::runExifToolCopy(tool, photo, {"-exif:all"}, result);
             return stops ? a.outcome == FileUtils::ExifToolAnswer::Unanswered &&
                                a.boundMs == 700 && a.status == -6
                          : a.outcome == FileUtils::ExifToolAnswer::Exited && a.status == 0 &&
                                a.copied();
         }},
        {"kept metadata tool, then a new one",
         [&](bool stops) {
             batchtool::ExifToolSession session;
             if (!batchtool::startMetadataCopy(session, photo, [](const QString& warm) {
                     writeSmallFile(QFile::encodeName(warm).toStdString());
                     return true;
                 }))
                 return false;
             QString problem, ended;
             const int status =
                 batchtool::copyMetadataFrom(photo, result, &problem, &session, &ended);
             return status == 0 && problem.isEmpty() &&
                    ended ==
                        (stops ? QString::fromStdString("exiftool " + unanswered) : QString()) &&
                    session.running() == !stops;
         }},
        {"OpenEXR converter, open",
         [&](bool stops) {
             QString problem;
             int w = 0, h = 0;
             const QByteArray pixels = FileUtils::loadExr(exr, &w, &h, &problem);
             return stops ? pixels.isEmpty() &&
                                problem == QString::fromStdString("the OpenEXR converter wq_exr2 " +
                                                                  unanswered)
                          : pixels.size() == 16 && w == 2 && h == 2 && problem.isEmpty();
         }},
        {"OpenEXR converter, save",
         [&](bool stops) {
             const QByteArray rgbe(4 * 8 * 8, '\x80');
             QString problem;
             const int r = FileUtils::saveExrViaIlm(
                 rgbe, QString::fromStdString((dir / "out.exr").string()), 8, 8, &problem);
             return stops ? r == -6 && problem == QString::fromStdString(
                                                      "the OpenEXR converter wq_exr2 " + unanswered)
                          : r == 0 && fs::file_size(dir / "out.exr") > 0;
         }},
    };
    for (const bool stops : {true, false}) {
        if (stops) {
            ::unsetenv("TV_STANDIN_BUSY_MS");
            ::setenv("TV_STANDIN_STOP", stopped.c_str(), 1);
        } else {
            ::unsetenv("TV_STANDIN_STOP");
            ::setenv("TV_STANDIN_BUSY_MS", "1400", 1);
        }
        for (const Site& site : sites) {
            SCOPED_TRACE(std::string(site.name) + (stops ? ", stopped" : ", busy"));
            fs::remove(report);
            fs::remove(stopped);
            fs::remove(dir / "out.exr");
            testing::internal::CaptureStderr();
            const auto began = std::chrono::steady_clock::now();
            const bool answered = site.run(stops);
            const double took =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
            const std::string log = testing::internal::GetCapturedStderr();
            EXPECT_TRUE(answered) << log;
            // Its quiet time and the kill, not a wait without end.
            EXPECT_LT(took, 30.0);
            const pid_t started = std::atoi(readReport(report)["pid"].c_str());
            ASSERT_GT(started, 0) << "the stand-in was not started";
            if (stops) {
                EXPECT_TRUE(fs::exists(stopped)) << "the stand-in did not stop";
                EXPECT_FALSE(fs::exists("/proc/" + std::to_string(started))) << "left running";
                // The seam's own line (the engine's goes to the system log).
                if (std::string(site.name) != "lens lookup's start") {
                    EXPECT_NE(log.find(unanswered), std::string::npos) << log;
                }
            } else {
                EXPECT_EQ(log.find("did not answer"), std::string::npos) << log;
            }
        }
    }
    ::unsetenv("TV_TOOL_WAIT_MS");
    ::unsetenv("TV_STANDIN_BUSY_MS");
    ::unsetenv("TV_STANDIN_STOP");
    ::unsetenv("TV_STANDIN_REPORT");
    AppPaths::setToolsFolder(QString());
    batchtool::setToolFolder(QString());
}

// One end for every caller: once a clean-up has begun (here the batch's), a
// step already under way on another thread is waited for, and no step of
// any caller begins any more: neither a saved file's folder, nor a batch
// result's, nor the kept metadata tool's. Run in a process of its own,
// whose threads stay stopped in their steps.
TEST(UnsignalledStep, OneEndStopsTheStepsOfEveryCaller) {
    tvtest::TempDir dir;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        int failures = 0;
        const auto blocked = [] {
            sigset_t now;
            ::pthread_sigmask(SIG_SETMASK, nullptr, &now);
            return sigismember(&now, SIGTERM) == 1 && sigismember(&now, SIGRTMIN) == 1;
        };
        {
            const PrivateFolders::UnsignalledStep step;
            if (!blocked()) failures |= 1;
        }
        if (blocked()) failures |= 2;

        std::atomic<bool> inStep{false}, release{false}, released{false}, endDone{false};
        std::atomic<bool> endSawRelease{false};
        std::thread underWay([&] {
            const PrivateFolders::UnsignalledStep step;
            inStep = true;
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            released = true;
        });
        while (!inStep) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::thread ending([&] {
            PrivateFolders::removeAllAfterSignal();
            endSawRelease = bool(released);
            endDone = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (endDone) failures |= 4;  // did not wait for the step under way
        release = true;
        underWay.join();
        ending.join();
        if (!endSawRelease) failures |= 4;

        std::atomic<int> passed{0};
        const QString folder = QString::fromStdString(dir.path().string());
        std::thread save([&] {
            PrivateFolders::Replacement r(folder + "/saved.jpg");
            ++passed;
        });
        std::thread result([&] {
            tvbatch::PendingResult r(folder + "/result.jpg");
            ++passed;
        });
        std::thread tool([&] {
            batchtool::ExifToolSession s;
            s.start("/bin/cat", folder + "/photo.jpg", {}, [](const QString&) { return true; });
            ++passed;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (passed != 0) failures |= 8;
        for (const auto& e : fs::directory_iterator(dir.path())) {
            const std::string name = e.path().filename().string();
            if (name.find(".tvpart") != std::string::npos || name.rfind("tv-batch-exif-", 0) == 0)
                failures |= 16;
        }
        std::fflush(nullptr);
        ::_exit(failures);  // the stopped threads with it
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const int failures = WEXITSTATUS(status);
    EXPECT_EQ(failures & 1, 0) << "a step does not hold the ending signals";
    EXPECT_EQ(failures & 2, 0) << "a step does not give the signals back";
    EXPECT_EQ(failures & 4, 0) << "the end did not wait for a step under way";
    EXPECT_EQ(failures & 8, 0) << "a step began after the end";
    EXPECT_EQ(failures & 16, 0) << "a folder was made after the end";
}

}  // namespace
