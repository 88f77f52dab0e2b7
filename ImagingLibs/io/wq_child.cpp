#include "wq_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace tv {
namespace {

int64_t nowMs() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void closeIfOpen(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

void reset_child_side(pid_t parent) {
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
    // The standard descriptors are in place; every other one, the pipes'
    // far ends included, closes with the exec.
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        struct rlimit limit {};
        const rlim_t top =
            ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                ? limit.rlim_cur
                : 65536;
        for (rlim_t fd = 3; fd < top; ++fd) ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
    }
}

ChildRun run_child(const std::vector<std::string>& argv, int waitMs, size_t maxOut) {
    ChildRun run;
    if (argv.empty()) return run;
    // Everything the child needs, made before the fork: after it, the child
    // of a threaded process may only make system calls.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        run.error = errno;
        return run;
    }
    int nul = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nul < 0) {
        run.error = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return run;
    }
    const pid_t parent = ::getpid();
    // Every signal is held across the fork: one that came in between would
    // run the parent's handler in the child (a clean-up of the parent's
    // files, say). The child sets every action back to the default before
    // it lets them through; the parent takes its own mask back.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid = ::fork();
    const int forkError = errno;
    if (pid == 0) {
        if (::dup2(nul, 0) < 0 || ::dup2(fds[1], 1) < 0) ::_exit(127);
        reset_child_side(parent);
        ::execve(args[0], args.data(), environ);
        ::_exit(127);
    }
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(nul);
    ::close(fds[1]);
    if (pid < 0) {
        run.error = forkError;
        ::close(fds[0]);
        return run;
    }
    run.started = true;
    int outFd = fds[0];
    // Readable once the child has ended (taken before it is reaped, so it
    // can only name this child); without it, the end is polled.
    int endFd = int(::syscall(SYS_pidfd_open, pid, 0));
    const int64_t deadline = nowMs() + std::max(waitMs, 0);
    int status = 0;
    bool ended = false, reaped = false;
    char buf[4096];
    while (!ended) {
        if (endFd < 0 && outFd < 0) {
            const pid_t got = ::waitpid(pid, &status, WNOHANG);
            if (got == pid) {
                ended = reaped = true;
                break;
            }
        }
        const int64_t left = deadline - nowMs();
        if (left <= 0) break;
        struct pollfd watch[2] = {{outFd, POLLIN, 0}, {endFd, POLLIN, 0}};
        const int step = endFd < 0 && outFd < 0 ? int(std::min<int64_t>(left, 10)) : int(left);
        const int n = ::poll(watch, 2, step);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (outFd >= 0 && watch[0].revents) {
            const ssize_t got = ::read(outFd, buf, sizeof buf);
            if (got > 0) {
                const size_t room = maxOut - std::min(maxOut, run.out.size());
                run.out.append(buf, std::min(size_t(got), room));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                closeIfOpen(outFd);
            }
        }
        // Its output read to the end first: what it wrote before ending is
        // still in the pipe.
        if (endFd >= 0 && watch[1].revents && outFd < 0) ended = true;
        // Ended while a descendant still holds the pipe: nothing more of
        // its own will come.
        if (endFd >= 0 && watch[1].revents && outFd >= 0 && !watch[0].revents) closeIfOpen(outFd);
    }
    closeIfOpen(outFd);
    closeIfOpen(endFd);
    if (!ended) ::kill(pid, SIGKILL);
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.ended = ended;
    run.status = ended ? status : 0;
    return run;
}

}  // namespace tv
