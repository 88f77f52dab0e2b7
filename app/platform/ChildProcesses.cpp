#include "ChildProcesses.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include "AppPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ChildProcesses {

void prepare(QProcess& process) {
    const pid_t parent = ::getpid();
    // QProcess has already put its pipes on 0, 1 and 2; its own pipe that
    // reports a failed exec is close-on-exec, as every other one becomes.
    process.setChildProcessModifier([parent] { tv::reset_child_side(parent); });
}

int holdProcess(const QProcess& process) {
    const qint64 pid = process.processId();
    if (pid <= 0) return -1;
    const int fd = int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (fd < 0) return -1;
    // QProcess reaps its child only while it handles the child's end, which
    // also leaves the NotRunning state: still running here, the number
    // was this child's when the descriptor was taken.
    if (process.state() != QProcess::Running) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}

void killHeld(int pidfd, int waitMilliseconds) {
    if (pidfd < 0) return;
    if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) return;
    // Readable once the process has ended; an interrupted wait ends too,
    // so the wait never outlasts its bound.
    struct pollfd ended = {pidfd, POLLIN, 0};
    ::poll(&ended, 1, waitMilliseconds);
}

int quietBound() {
    return tv::child_quiet_limit_ms();
}

WaitLimit::WaitLimit(int quietMs, std::function<bool()> endAsked)
    : boundMs_(qMax(quietMs, 0)), endAsked_(std::move(endAsked)) {}

qint64 WaitLimit::quietMs(pid_t pid, bool answered) const {
    if (pid != watched_) {
        watched_ = pid;
        progress_.watch(pid);
        return 0;
    }
    if (answered) progress_.answered();
    return progress_.quiet_ms();
}

namespace {

// One slice of the wait; true when `what` came.
bool waitSlice(QProcess& p, Until what, int ms) {
    switch (what) {
        case Until::Started:
            return p.waitForStarted(ms);
        case Until::Finished:
            return p.waitForFinished(ms);
        case Until::ReadyRead:
            return p.waitForReadyRead(ms);
        case Until::BytesWritten:
            return p.bytesToWrite() == 0 || p.waitForBytesWritten(ms);
    }
    return false;
}

// The line that says a program was ended (`what` names it by its file
// name), with its path.
void logEnded(const QProcess& p, const QString& what) {
    AppPaths::logLine(QStringLiteral("%1 (%2)").arg(what, p.program()));
}

}  // namespace

Waited wait(QProcess& p, Until what, const WaitLimit& limit) {
    // Output that came in during a slice (on either channel, still unread)
    // is an answer.
    const auto buffered = [&p] {
        const QProcess::ProcessChannel reading = p.readChannel();
        p.setReadChannel(QProcess::StandardOutput);
        const qint64 out = p.bytesAvailable();
        p.setReadChannel(QProcess::StandardError);
        const qint64 err = p.bytesAvailable();
        p.setReadChannel(reading);
        return out + err;
    };
    qint64 seen = buffered();
    bool answered = false;
    QElapsedTimer starting;
    starting.start();
    for (;;) {
        if (what == Until::BytesWritten && p.bytesToWrite() == 0) return Waited::Reached;
        if (p.state() == QProcess::NotRunning)
            return what == Until::Finished ? Waited::Reached : Waited::NotRunning;
        const QString name = QFileInfo(p.program()).fileName();
        if (limit.endAsked()) {
            logEnded(p, QStringLiteral("%1 was ended before it finished, as asked").arg(name));
            end(p);
            return Waited::EndAsked;
        }
        // Still starting, it has no process to look at yet: that time counts
        // as quiet.
        const qint64 pid = p.processId();
        const qint64 quiet = pid > 0 ? limit.quietMs(pid_t(pid), answered) : starting.elapsed();
        answered = false;
        if (quiet >= limit.boundMs()) {
            logEnded(p, unansweredText(name, limit.boundMs()));
            end(p);
            return Waited::TimedOut;
        }
        // The program's progress is looked at every quarter of a second, an
        // ask to end every 50 ms.
        const int left = int(qMin<qint64>(limit.boundMs() - quiet, 250));
        if (waitSlice(p, what, limit.watchesEnd() ? qMin(left, 50) : left)) {
            // An answer: a later wait within the same limit counts its
            // quiet time from here.
            if (what == Until::ReadyRead && pid > 0) limit.quietMs(pid_t(pid), true);
            return Waited::Reached;
        }
        const qint64 now = buffered();
        answered = now != seen;
        seen = now;
    }
}

void end(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    p.kill();
    // SIGKILL ends even a stopped program at once; one stuck in the kernel
    // (a dead share) is left to end by itself rather than waited for.
    p.waitForFinished(5000);
}

QString unansweredText(const QString& tool, int boundMs) {
    return QStringLiteral("%1 did not answer within %2 s and was ended")
        .arg(tool, QString::number(boundMs / 1000.0, 'g', 4));
}

}  // namespace ChildProcesses
