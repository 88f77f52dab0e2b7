#include "ChildProcesses.h"

#include <QProcess>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace ChildProcesses {
namespace {

// Runs in the child between fork and exec: system calls only.
void childSide(pid_t parent) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have ended before the line above: the child was then
    // handed to another parent and no signal will come.
    if (::getppid() != parent) ::raise(SIGKILL);
    // QProcess has already put the pipes on 0, 1 and 2; its own pipe that
    // reports a failed exec is close-on-exec, as every other one becomes.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit limit {};
        const rlim_t top =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 65536;
        for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    }
}

}  // namespace

void prepare(QProcess& process) {
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] { childSide(parent); });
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
