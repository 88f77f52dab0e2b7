// Tonvantara Pro: the windowed application.
#include "AppDelegate.h"
#include "AppPaths.h"
#include "ControllerWiring.h"
#include "DBusScripting.h"
#include "Document.h"
#include "Panels.h"
#include "PathBytes.h"
#include "PluginServer.h"
#include "PrivateFolders.h"
#include "TempFiles.h"
#include "ThreadStart.h"
#include "WindowController.h"

#include "BatchCore.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QSaveFile>
#include <QTimer>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The signals a desktop ends a program with (a logout's TERM, a closed
// terminal's HUP, an interrupt, a quit from the keyboard): the instance's
// temporary folder and the unfinished saves and batch results go first, then
// the signal ends the program as it would have.
constexpr int kEndingSignals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};

void endBySignal(int sig) {
    // Both wait for a removal already under way on another thread.
    PrivateFolders::removeAllAfterSignal();
    std::signal(sig, SIG_DFL);
    std::raise(sig);  // held until the handler returns, then ends the program
}

void removeTemporaryFilesOnSignals() {
    struct sigaction sa {};
    sa.sa_handler = endBySignal;
    sigemptyset(&sa.sa_mask);
    // While one runs, the others wait: none ends the program mid-removal.
    for (int sig : PrivateFolders::endingSignals()) sigaddset(&sa.sa_mask, sig);
    for (int sig : kEndingSignals) {
        // A signal ignored at the start (nohup) stays ignored.
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
}

// The end of a start whose files the running program did not take: said
// where the user started it, and by the exit status.
int endUnanswered() {
    std::fputs("tonvantara: the running program did not answer; the files were not opened\n",
               stderr);
    return 1;
}

// The command line as the system hands files over: every argument after the
// program that names an existing file, skipping the options and the value
// of "-port"; the others that name no file are kept apart to be named, and
// so are those that cannot be paths of the program (their bytes or the
// working folder's name not valid UTF-8: as text they would name another
// file).
struct CommandLine {
    QStringList files;
    QStringList missing;
    QStringList refused;  // why each refused argument is, naming it
    bool options = false;
};

CommandLine readCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 1; i < argc; ++i) {
        const QByteArrayView argument(argv[i]);
        if (argument == "-port") {
            line.options = true;
            ++i;
            continue;
        }
        if (argument.startsWith('-')) {
            line.options = true;
            continue;
        }
        QString path, problem;
        if (!PathBytes::fromArgument(argument, &path, &problem)) {
            line.refused << problem;
            continue;
        }
        if (QFileInfo(path).isFile())
            line.files << path;
        else
            line.missing << path;
    }
    return line;
}

// Each named file that is not there or cannot be named, said where the user
// started the program: a file silently left out looks like a file the
// program lost.
void nameMissing(const QStringList& missing, const QStringList& refused) {
    for (const QString& path : missing)
        std::fprintf(stderr, "tonvantara: %s: %s\n", QFile::encodeName(path).constData(),
                     QFileInfo::exists(path) ? "not a file" : "no such file");
    for (const QString& why : refused)
        std::fprintf(stderr, "tonvantara: not opened: %s - rename it\n",
                     why.toLocal8Bit().constData());
}

// A start as the desktop makes it (files, no option): the missing files
// named, and the files handed to the program already running. The exit
// status when this start ends here, -1 when it goes on as the program.
int handOverFirst(const CommandLine& line, bool bus) {
    nameMissing(line.missing, line.refused);
    if (line.files.isEmpty() && (!line.missing.isEmpty() || !line.refused.isEmpty())) return 1;
    if (!bus) return -1;
    // A second start as a desktop program does: the running program takes
    // the files and this one ends, also when the running program gives no
    // answer (a second program beside it would share its settings and
    // files).
    switch (DBusScripting::handOverToRunningInstance(line.files)) {
        case DBusScripting::HandOver::Taken:
            return 0;
        case DBusScripting::HandOver::NoAnswer:
            return endUnanswered();
        case DBusScripting::HandOver::NoneRunning:
            break;
    }
    return -1;
}

// A started program holds about 25 descriptors (the display, the bus, the
// wake-ups of its threads' event loops); opening a picture takes a few more
// and its tools (exiftool, wq_exr2) their pipes. Below this many the
// windows and the alerts cannot even be drawn.
constexpr rlim_t kDescriptorsNeeded = 64;

// The soft limit on open descriptors raised to the hard one, as programs
// that open many files do: a low soft limit (a shell's `ulimit -n`) is
// nobody's choice of how many pictures may be open. False, with the reason,
// when even the hard limit leaves too few to start. The programs it starts
// inherit the raised limit.
bool enoughDescriptors(std::string* why) {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;  // unknown: tried as it is
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kDescriptorsNeeded) return true;
    *why = std::string(std::strerror(EMFILE)) + ": the system lets it have " +
           std::to_string(limit.rlim_cur) + " open files at once, and it needs at least " +
           std::to_string(kDescriptorsNeeded) + " (ulimit -n)";
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything opens a descriptor: Qt's first connections and
    // threads take them at once.
    if (std::string why; !enoughDescriptors(&why)) {
        std::fprintf(stderr, "tonvantara: the program cannot start: %s\n", why.c_str());
        return 1;
    }
    // The session bus's connection waits for a thread of its own for good
    // when the system refuses it: without one the program runs without
    // scripting (and without the look for a running program). Asked where
    // the bus is first used: the kept picture threads take theirs between.
    QString noBus;
    // A start as the desktop makes it (files, no option) hands its files to
    // the program already running before anything needs a display, so that
    // a start from a session without one (a terminal over ssh, a display
    // that has gone) still hands them over. The files are read as Qt would
    // read them: a Qt option on the command line makes it a start with
    // options, read once the application object has taken its own (it
    // takes them out of argv, which keeps the others' own bytes).
    const CommandLine plain = readCommandLine(argc, argv);
    if (!plain.options) {
        int status = -1;
        {
            QCoreApplication core(argc, argv);
            AppDelegate::setApplicationIdentity();
            status = handOverFirst(plain, ThreadStart::threadAvailable(&noBus));
        }
        if (status >= 0) return status;
    }

    QApplication app(argc, argv);
    // Before anything else takes a thread: without the kept picture
    // threads a large picture would stop the windows for good, so a
    // program that cannot have one says why where it was started.
    if (QString why; !ThreadStart::keepImageThreads(&why)) {
        std::fprintf(stderr, "tonvantara: the program cannot start: %s\n",
                     why.toLocal8Bit().constData());
        // Not through the usual end: Qt's pool would wait there for a task
        // whose thread never started.
        std::fflush(stderr);
        std::_Exit(1);
    }
    AppDelegate::setApplicationIdentity();
    const QString icon = AppPaths::resourcePath("icons/tonvantara.png");
    if (!icon.isEmpty()) QApplication::setWindowIcon(QIcon(icon));
    AlertPresenter::installForPlatformAlerts();

    const bool bus = ThreadStart::threadAvailable(&noBus);
    const QStringList arguments = QCoreApplication::arguments();
    const CommandLine line = plain.options ? readCommandLine(argc, argv) : plain;
    // Only Qt's own options (which it has taken now): a desktop start all
    // the same. A host plug-in's start (with options) always runs on its own.
    if (plain.options && !line.options)
        if (const int status = handOverFirst(line, bus); status >= 0) return status;
    // A host plug-in's start opens what it can; what it cannot name is said.
    if (line.options) nameMissing({}, line.refused);
    const QStringList& files = line.files;
    const bool options = line.options;
    if (!bus) AppPaths::logLine("scripting over the session bus is off: " + noBus);

    // Every temporary file of this instance goes into a folder of its own,
    // which also goes when a kill ended the instance: the next start removes
    // the folders of instances no longer running.
    removeTemporaryFilesOnSignals();
    if (PrivateFolders::makeInstanceFolder().isEmpty())
        AppPaths::logLine("no private temporary folder could be made; temporary files go to " +
                          TempFiles::systemFolder());

    AppDelegate delegate;
    delegate.installMainMenu();
    installApplicationControllers(&delegate);
    DBusScripting scripting(&delegate);
    if (bus && !scripting.registerOnSessionBus() && !options) {
        // Another start took the program's name on the bus since the look
        // above: that one is the program, and takes the files.
        const auto handOver = DBusScripting::handOverToRunningInstance(files);
        if (handOver != DBusScripting::HandOver::NoneRunning) {
            PrivateFolders::removeInstanceFolder();
            return handOver == DBusScripting::HandOver::Taken ? 0 : endUnanswered();
        }
    }

    // Closing the last window quits through the quit sequence, and the
    // program never runs on without a window the user can reach.
    delegate.keepAWindowReachable();
    delegate.applicationWillFinishLaunching();
    delegate.applicationDidFinishLaunching(arguments);

    if (!files.isEmpty())
        QTimer::singleShot(0, &delegate, [&delegate, files] {
            if (files.size() == 1)
                delegate.applicationOpenFile(files.first());
            else
                delegate.applicationOpenFiles(files);
        });

    // For the program's end-to-end test: once a document window is up, save
    // a picture of it where TONVANTARA_SCREENSHOT says.
    const QString shot = qEnvironmentVariable("TONVANTARA_SCREENSHOT");
    if (!shot.isEmpty()) {
        auto* poll = new QTimer(&delegate);
        QObject::connect(poll, &QTimer::timeout, &delegate, [poll, shot] {
            for (WindowController* c : WindowController::orderedControllers()) {
                if (c->windowNibName() != "MyDocument" || !c->isVisible()) continue;
                // Written whole or not at all: the test waits for the file.
                QSaveFile file(shot);
                if (file.open(QIODevice::WriteOnly) && c->window()->grab().save(&file, "PNG"))
                    file.commit();
                AppPaths::logLine("document window shown: " + c->window()->windowTitle());
                poll->stop();
                return;
            }
        });
        poll->start(100);
    }

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &delegate, [&delegate] {
        if (delegate.pluginServer()) delegate.pluginServer()->stop();
        // Documents (and their temporary files) go while their windows can
        // still be closed, not after the application object is gone.
        DocumentController::sharedDocumentController().closeAllDocuments();
    });
    const int status = app.exec();
    PrivateFolders::removeInstanceFolder();
    return status;
}
