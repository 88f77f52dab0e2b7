// batchrunner: merges and renders a set of photographs with one preset file
// from the command line (see BatchCommandLine.h for the options and exit
// statuses, BatchProcess.h for the run).
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <atomic>
#include <csignal>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "AppPaths.h"
#include "BatchCommandLine.h"
#include "BatchFileUtils.h"
#include "BatchProcess.h"
#include "ExifToolSession.h"
#include "FileUtils.h"

namespace {

// Qt's own messages (from the shared batch steps) are diagnostics: the system
// log, and standard error only when debugging.
void qtMessages(QtMsgType, const QMessageLogContext&, const QString& text) {
    AppPaths::debugLine(text);
}

void print(const QString& text, FILE* to) {
    const QByteArray b = text.toLocal8Bit();
    std::fwrite(b.constData(), 1, size_t(b.size()), to);
}

// The run's large buffers are cleared or first written page by page, and
// on virtual machines every 4 KiB page fault is costly (a third of the
// processor time of a 24 MP run went to them). The C library's allocator
// asks for transparent huge pages only when GLIBC_TUNABLES holds
// glibc.malloc.hugetlb=1 at start-up, so the program starts itself once
// more with it: the same executable, the same arguments. The second start
// puts the variable back as the caller had it, so the tools it runs
// (exiftool, wq_exr2) see the caller's environment. When the new start
// fails, the run goes on as it is.
void restartWithHugePages(char** argv) {
    static const char kMark[] = "TONVANTARA_HUGEPAGES";
    if (const char* mark = std::getenv(kMark)) {
        const std::string saved = mark;
        if (saved.size() > 1 && saved[0] == '+')
            setenv("GLIBC_TUNABLES", saved.c_str() + 1, 1);
        else
            unsetenv("GLIBC_TUNABLES");
        unsetenv(kMark);
        return;
    }
    const char* given = std::getenv("GLIBC_TUNABLES");
    const bool had = given != nullptr && given[0] != '\0';
    const std::string old = had ? given : "";
    if (old.find("glibc.malloc.hugetlb") != std::string::npos) return;  // the caller chose
    setenv(kMark, had ? ("+" + old).c_str() : "-", 1);
    std::string tunables = (had ? old + ":" : std::string()).append("glibc.malloc.hugetlb=1");
    // The engine starts a set of threads for each parallel step, each with
    // an 8 MB stack. The C library keeps 40 MB of freed stacks for reuse,
    // fewer than one set takes, so most stacks were unmapped after every
    // step (a flush of every core's address cache each time) and mapped
    // and faulted in again for the next. Only the stacks' touched pages
    // take memory.
    if (old.find("glibc.pthread.stack_cache_size") == std::string::npos)
        tunables.append(":glibc.pthread.stack_cache_size=536870912");
    setenv("GLIBC_TUNABLES", tunables.c_str(), 1);
    execv("/proc/self/exe", argv);
    unsetenv(kMark);
    if (had)
        setenv("GLIBC_TUNABLES", old.c_str(), 1);
    else
        unsetenv("GLIBC_TUNABLES");
}

// A run ended by a signal (a kill other than SIGKILL, an interrupt, or a
// fault) first removes its temporary folder and its unfinished results with
// the writers' temporary files, then ends as the signal says.
void endBySignal(int sig) {
    // A signal sent to the process and to its group arrives twice, maybe on
    // two threads at once: the second waits until the first has removed all.
    static std::atomic<bool> begun{false}, done{false};
    if (!begun.exchange(true)) {
        batchtool::ExifToolSession::removeFolderAfterSignal();
        PrivateFolders::removeAllAfterSignal();
        done = true;
    } else {
        for (int wait = 0; wait < 5000 && !done; ++wait) {
            struct timespec pause = {0, 1000000};
            nanosleep(&pause, nullptr);
        }
    }
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

// Every signal whose default ends the process, but SIGKILL, SIGSTOP,
// SIGXFSZ and SIGPIPE (ignored: see main). While the handler runs, the other handled
// signals wait, so that none ends the process in the middle of the removal.
void removeTemporaryFoldersOnSignals() {
    std::vector<int> handled = tvbatch::endingSignals();
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL, SIGTRAP, SIGSYS})
        handled.push_back(sig);
    struct sigaction sa {};
    sa.sa_handler = endBySignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : handled) sigaddset(&sa.sa_mask, sig);
    for (int sig : handled) {
        // A signal ignored when the run started (nohup, a shell's
        // background job) stays ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// Under a limit on the address space, one malloc arena. Every further arena
// the C library makes for a thread reserves 64 MiB of address space, and how
// many it makes depends on how the threads happen to meet: the same run would
// fit under the limit or not by chance.
void oneArenaUnderAnAddressSpaceLimit() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Past a file-size limit a write fails with EFBIG ("File too large"),
    // which the writers report and clean up after; the signal would end the
    // run at once and leave the writer's temporary file behind.
    std::signal(SIGXFSZ, SIG_IGN);
    // A write to a pipe whose reader has gone (exiftool that ended, a
    // standard error read by a program that quit) fails with EPIPE, which
    // the writers report, and the run goes on to its results. Qt ignores
    // SIGPIPE itself as soon as it writes to a child, so a handler set here
    // would hold only until the first copy: ignored from the start, the run
    // behaves the same throughout.
    std::signal(SIGPIPE, SIG_IGN);
    restartWithHugePages(argv);
    // The arguments' own bytes, before Qt sees them: QCoreApplication's
    // copies are decoded text.
    const std::vector<const char*> given(argv, argv + argc);
    oneArenaUnderAnAddressSpaceLimit();
    removeTemporaryFoldersOnSignals();
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(qtMessages);
    batchtool::ExifToolSession::removeStaleFolders();
    FileUtils::removeStaleExchangeFolders();
    batchtool::useToolDefaults();
    const auto log = [](const QString& line) { AppPaths::logLine(line); };
    const auto debug = [](const QString& line) { AppPaths::debugLine(line); };
    int status = 0;
    try {
        // What was left out or not read comes first; the parser's own lines
        // (why a start cannot go on) follow it, then the usage.
        QStringList held;
        const batchtool::CommandLine cl = batchtool::parseArguments(
            int(given.size()), given.data(), [&held](const QString& line) { held << line; }, debug);
        if (cl.help) {
            print(cl.out, stdout);
            return 0;
        }
        print(cl.notes, stderr);
        for (const QString& line : held) log(line);
        if (cl.status != 0) {
            print(cl.err, stderr);
            return cl.status;
        }
        int result = 0;
        // The photographs the host exported are noted as the run takes
        // them: what the folder holds besides them afterwards stays.
        const int exportUse = batchtool::takeLightroomExportFolder(cl.photos);
        {
            batchtool::BatchProcess process;
            process.setBatchSettingsDico(cl.settings);
            process.setFilteredPathList(cl.photos);
            process.setGivenCount(cl.givenCount, cl.missing);
            process.setResPath(cl.outputPath);
            result = process.runBatch();
        }
        batchtool::removeLightroomExportFolder(exportUse, log);
        // The run refused to start without an output path: the synopsis
        // shows what was missing.
        if (result == -1) print(batchtool::usageText(), stderr);
        status = result < 0 ? result : 0;
    } catch (const std::exception& e) {
        AppPaths::logLine(QStringLiteral("batchrunner stopped: %1").arg(e.what()));
        status = -6;
    }
    AppPaths::debugLine(QStringLiteral("returning:  %1").arg(status));
    return status;
}
