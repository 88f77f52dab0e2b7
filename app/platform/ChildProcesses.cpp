#include "ChildProcesses.h"

#include <QProcess>

#include "wq_child.h"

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

}  // namespace ChildProcesses
