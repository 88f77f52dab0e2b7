#include "ChildProcesses.h"

#include <QProcess>

#include "wq_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <limits>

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

int waitBound(qint64 workBytes) {
    bool ok = false;
    const qint64 set = qEnvironmentVariableIntValue("TV_TOOL_WAIT_MS", &ok);
    const qint64 base = ok && set > 0 ? set : 120000;
    const qint64 work = qMax<qint64>(workBytes, 0) / (4 << 20) * 1000;
    return int(qMin<qint64>(base + work, std::numeric_limits<int>::max()));
}

WaitLimit::WaitLimit(int boundMs, std::function<bool()> endAsked)
    : boundMs_(qMax(boundMs, 0)), deadline_(boundMs_), endAsked_(std::move(endAsked)) {}

int WaitLimit::leftMs() const {
    return int(qMax<qint64>(deadline_.remainingTime(), 0));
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

}  // namespace

Waited wait(QProcess& p, Until what, const WaitLimit& limit) {
    for (;;) {
        if (what == Until::BytesWritten && p.bytesToWrite() == 0) return Waited::Reached;
        if (p.state() == QProcess::NotRunning)
            return what == Until::Finished ? Waited::Reached : Waited::NotRunning;
        if (limit.endAsked()) {
            end(p);
            return Waited::EndAsked;
        }
        const int left = limit.leftMs();
        if (left <= 0) {
            end(p);
            return Waited::TimedOut;
        }
        // Watching an ask to end, the wait looks up every 50 ms.
        if (waitSlice(p, what, limit.watchesEnd() ? qMin(left, 50) : left)) return Waited::Reached;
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
