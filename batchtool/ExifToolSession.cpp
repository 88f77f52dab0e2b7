#include "ExifToolSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "BatchCore.h"
#include "ChildProcesses.h"
#include "PrivateFolders.h"
#include "TempFiles.h"

namespace batchtool {
namespace {

QString absolute(const QString& path) {
    return QFileInfo(path).absoluteFilePath();
}

// The markers that end a command's answer: the first on standard output
// (exiftool's own "{readyN}"), the second on standard error with the
// command's exit status.
QByteArray readyLine(int id) {
    return "{ready" + QByteArray::number(id) + "}\n";
}
QByteArray doneMark(int id) {
    return "{tv-done " + QByteArray::number(id) + " ";
}

// The position just after a whole line `line` in `text`, or -1.
qsizetype lineEnd(const QByteArray& text, const QByteArray& line) {
    qsizetype at = 0;
    while ((at = text.indexOf(line, at)) >= 0) {
        if (at == 0 || text.at(at - 1) == '\n') return at + line.size();
        at += 1;
    }
    return -1;
}

// The session's folder in the system's temporary folder: "tv-batch-exif-"
// and six random characters. It is locked while its session lives, so that
// a later run removes it when a SIGKILL ended this one (a name of its own:
// the program's unlocked folders there are never taken for such).
constexpr char kFolderPrefix[] = "tv-batch-exif-";

// The folder as plain values for the signal handler (one session at a
// time: a run keeps one).
int gParentFd = -1, gDirFd = -1;
char gName[256];
std::atomic<bool> gFolderSet{false};
// The running tool: it writes into the folder (the warm-up, a copy's
// temporary file), so a signal's clean-up stops it first. Held through a
// pidfd where the system has them, so that the signal can never reach a
// process that took its number after it was reaped; else by its number,
// which the handler signals only while the tool is still an unreaped child.
// Whoever takes these values (the handler or close()) owns the tool's end.
std::atomic<int> gToolPidFd{-1};
std::atomic<pid_t> gToolPid{0};

// Stops the held tool and waits a bounded time for it; signal-safe.
void stopHeldTool() {
    const int fd = gToolPidFd.exchange(-1);
    const pid_t pid = gToolPid.exchange(0);
    if (fd >= 0) {
        ChildProcesses::killHeld(fd, 2000);
        return;
    }
    if (pid <= 0) return;
    const auto unreaped = [pid](bool* ended) {
        siginfo_t info{};
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
        *ended = info.si_pid != 0;
        return true;
    };
    bool ended = false;
    if (!unreaped(&ended) || ended) return;
    ::kill(pid, SIGKILL);
    for (int wait = 0; wait < 2000 && unreaped(&ended) && !ended; ++wait) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
}

// Lets go of the tool without signalling it: close() is ending it.
void forgetHeldTool() {
    gToolPid = 0;
    if (const int fd = gToolPidFd.exchange(-1); fd >= 0) ::close(fd);
}

// A session starting or closing on one thread while a signal's clean-up runs
// on another would make its folder (or its tool) after the clean-up looked,
// or hide a folder not yet removed: those steps are unsignalled.
using FolderStep = PrivateFolders::UnsignalledStep;

}  // namespace

void ExifToolSession::removeFolderAfterSignal() {
    PrivateFolders::endSteps();
    stopHeldTool();
    if (!gFolderSet.exchange(false)) return;
    tvbatch::removeFolderAfterSignal(gParentFd, gName, gDirFd);
}

void ExifToolSession::removeStaleFolders() {
    const int fd = ::open(QFile::encodeName(TempFiles::systemFolder()).constData(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    tvbatch::removeStaleFolders(fd, kFolderPrefix, "");
    ::close(fd);
}

void ExifToolSession::forgetFolder() {
    gFolderSet = false;
    if (gDirFd >= 0) ::close(gDirFd);  // the lock with it
    if (gParentFd >= 0) ::close(gParentFd);
    gDirFd = gParentFd = -1;
}

ExifToolSession::~ExifToolSession() {
    close();
}

bool ExifToolSession::sendable(const QString& argument) {
    if (argument.isEmpty() || argument.startsWith(QLatin1Char('#')) || argument.at(0).isSpace())
        return false;
    return !argument.contains(QLatin1Char('\n')) && !argument.contains(QLatin1Char('\r'));
}

bool ExifToolSession::start(const QString& tool, const QString& source,
                            const QStringList& tagArguments,
                            const std::function<bool(const QString&)>& writeWarmTarget) {
    const FolderStep step;
    close();
    // exiftool reads '%' in a source name as a format code: the ordinary
    // copy hands such a source over through a link.
    if (source.contains(QLatin1Char('%'))) return false;
    const QString parent = TempFiles::systemFolder();
    auto dir = std::make_unique<QTemporaryDir>(
        QDir(parent).filePath(QLatin1String(kFolderPrefix) + QStringLiteral("XXXXXX")));
    if (!dir->isValid()) return false;
    const QByteArray name = QFile::encodeName(QFileInfo(dir->path()).fileName());
    gParentFd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    gDirFd = gParentFd < 0 ? -1
                           : ::openat(gParentFd, name.constData(),
                                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (gDirFd < 0 || size_t(name.size()) >= sizeof gName || !tvbatch::lockFolder(gDirFd)) {
        forgetFolder();
        return false;
    }
    std::memcpy(gName, name.constData(), size_t(name.size()) + 1);
    gFolderSet = true;
    const QString warmTarget = dir->filePath(QStringLiteral("warm.jpg"));
    const QStringList warmUp = QStringList{QStringLiteral("-overwrite_original"),
                                           QStringLiteral("-tagsfromfile"), absolute(source)} +
                               tagArguments + QStringList{absolute(warmTarget)};
    if (!std::all_of(warmUp.begin(), warmUp.end(), &ExifToolSession::sendable) ||
        !writeWarmTarget(warmTarget)) {
        forgetFolder();
        return false;
    }
    auto p = std::make_unique<QProcess>();
    // This thread holds the ending signals just now: the tool must not
    // start with them held, nor outlive the run.
    ChildProcesses::prepare(*p);
    p->setProgram(tool);
    p->setArguments({QStringLiteral("-stay_open"), QStringLiteral("True"), QStringLiteral("-@"),
                     QStringLiteral("-")});
    const ChildProcesses::WaitLimit limit;
    p->start(QIODevice::ReadWrite);
    if (ChildProcesses::wait(*p, ChildProcesses::Until::Started, limit) !=
        ChildProcesses::Waited::Reached) {
        forgetFolder();
        return false;
    }
    gToolPidFd = ChildProcesses::holdProcess(*p);
    gToolPid = pid_t(p->processId());
    process_ = std::move(p);
    dir_ = std::move(dir);
    // A tool that ends at once (it cannot run here, or a stand-in that
    // keeps no session) may take the warm-up before it goes or be gone
    // first: either way the session counts as started, and the first copy
    // finds the tool gone and is made the ordinary way. Only a tool that
    // is still there and takes nothing is ended here.
    const ChildProcesses::Waited sent = send(warmUp, limit);
    if (sent == ChildProcesses::Waited::TimedOut || sent == ChildProcesses::Waited::EndAsked) {
        close();
        return false;
    }
    warmPending_ = true;
    return true;
}

ChildProcesses::Waited ExifToolSession::send(const QStringList& arguments,
                                             const ChildProcesses::WaitLimit& limit) {
    if (!process_) return ChildProcesses::Waited::NotRunning;
    QByteArray text;
    for (const QString& a : arguments) text += QFile::encodeName(a) + '\n';
    const int id = nextId_++;
    text += "-echo4\n" + doneMark(id) + "${status}}\n-execute" + QByteArray::number(id) + "\n";
    // A write is refused once the tool is gone; one still there that
    // refuses it is of no use either.
    if (process_->write(text) != text.size()) {
        ChildProcesses::end(*process_);
        return ChildProcesses::Waited::NotRunning;
    }
    // The command is short: the pipe takes it whole, unless the tool has
    // stopped reading for long.
    return ChildProcesses::wait(*process_, ChildProcesses::Until::BytesWritten, limit);
}

bool ExifToolSession::answer(int id, FileUtils::ExifToolAnswer* a,
                             const ChildProcesses::WaitLimit& limit, bool* unanswered) {
    *unanswered = false;
    QByteArray out, err;
    const QByteArray ready = readyLine(id), done = doneMark(id);
    qsizetype outEnd = -1, errEnd = -1;
    // exiftool writes the status on standard error before "{ready}" on
    // standard output.
    while (outEnd < 0 || errEnd < 0) {
        out += process_->readAllStandardOutput();
        err += process_->readAllStandardError();
        if (outEnd < 0) outEnd = lineEnd(out, ready);
        if (errEnd < 0) {
            const qsizetype at = err.lastIndexOf(done);
            const qsizetype close = at < 0 ? -1 : err.indexOf("}\n", at);
            if (close >= 0 && (at == 0 || err.at(at - 1) == '\n')) {
                bool ok = false;
                a->status = err.mid(at + done.size(), close - at - done.size()).toInt(&ok);
                if (!ok) a->status = 1;
                err.truncate(at);
                errEnd = at;
            }
        }
        if (outEnd >= 0 && errEnd >= 0) break;
        // The status is written before "{ready}": once that is in, a
        // missing status is not waited for long.
        process_->setReadChannel(outEnd < 0 ? QProcess::StandardOutput : QProcess::StandardError);
        const ChildProcesses::Waited got = ChildProcesses::wait(
            *process_, ChildProcesses::Until::ReadyRead,
            outEnd < 0 ? limit : ChildProcesses::WaitLimit(qMin(limit.boundMs(), 10000)));
        if (got == ChildProcesses::Waited::TimedOut) *unanswered = true;
        if (got != ChildProcesses::Waited::Reached) return false;
    }
    out.truncate(outEnd - ready.size());
    a->out = out;
    a->err = err;
    a->outcome = FileUtils::ExifToolAnswer::Exited;
    return true;
}

std::optional<FileUtils::ExifToolAnswer> ExifToolSession::copy(const QString& source,
                                                               const QStringList& tagArguments,
                                                               const QString& dest,
                                                               FileUtils::ExifToolAnswer* ended) {
    if (!process_ || source.contains(QLatin1Char('%'))) return std::nullopt;
    const QStringList args = QStringList{QStringLiteral("-overwrite_original"),
                                         QStringLiteral("-tagsfromfile"), absolute(source)} +
                             tagArguments + QStringList{absolute(dest)};
    for (const QString& a : args)
        if (!sendable(a)) return std::nullopt;
    FileUtils::ExifToolAnswer warm;
    bool unanswered = false;
    if (warmPending_) {
        warmPending_ = false;
        // The warm-up's own answer (its file is of no interest). A tool
        // that does not answer it is left for the ordinary copy, whose
        // own exiftool is bounded too; that it was ended is still said.
        const ChildProcesses::WaitLimit warmLimit;
        if (!answer(nextId_ - 1, &warm, warmLimit, &unanswered)) {
            if (ended != nullptr && unanswered) {
                ended->outcome = FileUtils::ExifToolAnswer::Unanswered;
                ended->boundMs = warmLimit.boundMs();
            }
            close();
            return std::nullopt;
        }
    }
    const ChildProcesses::WaitLimit limit;
    const int id = nextId_;
    if (send(args, limit) != ChildProcesses::Waited::Reached) {
        close();
        return std::nullopt;
    }
    FileUtils::ExifToolAnswer a;
    if (!answer(id, &a, limit, &unanswered)) {
        if (ended != nullptr && unanswered) {
            ended->outcome = FileUtils::ExifToolAnswer::Unanswered;
            ended->boundMs = limit.boundMs();
        } else if (ended != nullptr && process_->state() == QProcess::NotRunning) {
            if (process_->exitStatus() == QProcess::CrashExit) {
                ended->outcome = FileUtils::ExifToolAnswer::Crashed;
                // After a crash QProcess keeps the signal as the exit code.
                ended->signal = process_->exitCode();
            } else {
                ended->outcome = FileUtils::ExifToolAnswer::Exited;
                ended->status = process_->exitCode();
            }
        }
        close();
        return std::nullopt;
    }
    return a;
}

void ExifToolSession::close() {
    if (process_) {
        forgetHeldTool();
        if (process_->state() != QProcess::NotRunning) {
            process_->write("-stay_open\nFalse\n");
            const ChildProcesses::WaitLimit limit;
            if (ChildProcesses::wait(*process_, ChildProcesses::Until::BytesWritten, limit) ==
                ChildProcesses::Waited::Reached) {
                process_->closeWriteChannel();
                ChildProcesses::wait(*process_, ChildProcesses::Until::Finished, limit);
            }
            // Killed by a wait that passed its bound, or here.
            ChildProcesses::end(*process_);
        }
        process_.reset();
    }
    warmPending_ = false;
    if (dir_) {
        const FolderStep step;
        gFolderSet = false;
        dir_.reset();  // the warm-up's file with it
        forgetFolder();
    }
}

}  // namespace batchtool
