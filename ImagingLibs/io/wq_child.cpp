#include "wq_child.h"

#include "wq_log.h"

#include <dirent.h>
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
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// The first bytes of a small /proc file, NUL-ended; false when it cannot be
// read.
bool readProc(const char* path, char* buf, size_t size) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buf + have, size - 1 - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += size_t(got);
        if (have == size - 1) break;
    }
    ::close(fd);
    buf[have] = '\0';
    return have > 0;
}

// The number after `key` in /proc/<pid>/io's text, 0 when absent.
uint64_t ioField(const char* text, const char* key) {
    const char* at = std::strstr(text, key);
    return at == nullptr ? 0 : std::strtoull(at + std::strlen(key), nullptr, 10);
}

// Processes looked at below one child at most: a tool that starts more is
// still measured by the first ones.
constexpr int kMostProcesses = 64;

// The work done so far by `pid` and the processes below it: CPU ticks (its
// own and those of the children it waited for) and bytes read and written.
// Only a change of it matters, so the two are simply added. `runnable` is
// set when one of them is running or waits only for a CPU (state R): on a
// busy machine such a one is working, not quiet.
uint64_t workOf(pid_t pid, int& budget, bool& runnable) {
    if (budget-- <= 0) return 0;
    char path[320], buf[1024];
    uint64_t work = 0;
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    if (readProc(path, buf, sizeof buf)) {
        // After the name (which may hold anything, up to its last ')'):
        // the state, then fields 4 to 17 of proc(5); utime, stime, cutime
        // and cstime are the last four of those.
        if (const char* close = std::strrchr(buf, ')')) {
            const char* at = close + 1;
            for (int field = 3; field <= 17 && *at != '\0'; ++field) {
                while (*at == ' ') ++at;
                if (field == 3 && *at == 'R') runnable = true;
                if (field >= 14) work += std::strtoull(at, nullptr, 10);
                while (*at != ' ' && *at != '\0') ++at;
            }
        }
    }
    std::snprintf(path, sizeof path, "/proc/%d/io", int(pid));
    if (readProc(path, buf, sizeof buf)) work += ioField(buf, "rchar:") + ioField(buf, "wchar:");
    // The processes it started, listed by each of its threads.
    std::snprintf(path, sizeof path, "/proc/%d/task", int(pid));
    if (DIR* tasks = ::opendir(path)) {
        while (const dirent* t = ::readdir(tasks)) {
            if (t->d_name[0] == '.') continue;
            std::snprintf(path, sizeof path, "/proc/%d/task/%.32s/children", int(pid), t->d_name);
            if (!readProc(path, buf, sizeof buf)) continue;
            for (char* at = buf; *at != '\0';) {
                char* end = nullptr;
                const long child = std::strtol(at, &end, 10);
                if (end == at) break;
                if (child > 0) work += workOf(pid_t(child), budget, runnable);
                at = end;
            }
        }
        ::closedir(tasks);
    }
    return work;
}

}  // namespace

int child_quiet_limit_ms() {
    if (const char* set = std::getenv("TV_TOOL_WAIT_MS"); set != nullptr && *set != '\0') {
        char* end = nullptr;
        errno = 0;
        const long ms = std::strtol(set, &end, 10);
        if (errno == 0 && end != set && *end == '\0' && ms > 0 && ms <= 24L * 3600 * 1000)
            return int(ms);
    }
    return 30000;
}

void ChildProgress::watch(pid_t pid) {
    pid_ = pid;
    int budget = kMostProcesses;
    bool runnable = false;
    work_ = workOf(pid, budget, runnable);
    lastProgressMs_ = nowMs();
}

void ChildProgress::answered() {
    lastProgressMs_ = nowMs();
}

int64_t ChildProgress::quiet_ms() {
    const int64_t now = nowMs();
    int budget = kMostProcesses;
    bool runnable = false;
    const uint64_t work = pid_ > 0 ? workOf(pid_, budget, runnable) : 0;
    if (work != work_ || runnable) {
        work_ = work;
        lastProgressMs_ = now;
    }
    return now - lastProgressMs_;
}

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

ChildRun run_child(const std::vector<std::string>& argv, size_t maxOut) {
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
    const int64_t quietLimit = child_quiet_limit_ms();
    ChildProgress progress;
    progress.watch(pid);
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
        const int64_t quiet = progress.quiet_ms();
        if (quiet >= quietLimit) break;
        // The child's progress is looked at every quarter of a second.
        const int64_t look = std::min<int64_t>(quietLimit - quiet, 250);
        struct pollfd watch[2] = {{outFd, POLLIN, 0}, {endFd, POLLIN, 0}};
        const int step = int(endFd < 0 && outFd < 0 ? std::min<int64_t>(look, 10) : look);
        const int n = ::poll(watch, 2, step);
        if (n < 0 && errno != EINTR) break;
        if (n <= 0) continue;
        if (outFd >= 0 && watch[0].revents) {
            const ssize_t got = ::read(outFd, buf, sizeof buf);
            if (got > 0) {
                progress.answered();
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
    if (!ended) {
        wq_log("%s did not answer within %g s and was ended\n", args[0], double(quietLimit) / 1000);
        ::kill(pid, SIGKILL);
    }
    // SIGKILL ends even a stopped child at once; one stuck in the kernel (a
    // dead share) ends only when the kernel lets it go: it is not waited
    // for past a few seconds.
    const int64_t reapBy = nowMs() + 5000;
    while (!reaped) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno != EINTR)) {
            reaped = got == pid;
            break;
        }
        if (nowMs() >= reapBy) {
            wq_log("%s (process %d) did not end within 5 s of being killed and was left\n", args[0],
                   int(pid));
            run.reaped = false;
            break;
        }
        struct timespec pause = {0, 10 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    run.ended = ended;
    run.status = ended ? status : 0;
    return run;
}

}  // namespace tv
