// The outside programs the application and batchrunner start (exiftool,
// wq_exr2) through QProcess. Their child side is the engine's one child
// start (wq_child.h): the default signal mask and dispositions, no
// descriptor of the parent beyond the standard ones, and SIGKILL when the
// parent ends (PR_SET_PDEATHSIG; the kernel sends it when the starting
// *thread* ends, so start it on a thread that waits for it or outlives it).
//
// Every wait on such a program is bounded by the time in which it makes no
// progress, never by the time it takes (wait() below): a tool stopped
// mid-work (SIGSTOP, a stalled network share) is killed once it has been
// quiet that long and is named in a line; the run goes on as after a failed
// tool. A tool that keeps working is never ended. A wait may also watch an
// ask to end (a window that closes).
#pragma once

#include <QString>
#include <QtGlobal>

#include <sys/types.h>

#include <functional>

#include "wq_child.h"

class QProcess;

namespace ChildProcesses {

// Has `process` start its program as described above (call before start()).
void prepare(QProcess& process);

// A descriptor that stays tied to the started `process` (a pidfd), taken
// while QProcess has not yet reaped it, so that a signal sent through it can
// never reach another process that took the same number later; -1 where the
// system has none or the process already ended. The caller closes it.
int holdProcess(const QProcess& process);

// Sends SIGKILL to the process held as `pidfd` and waits at most
// `waitMilliseconds` for it to end; system calls only, for a signal handler.
// Does not reap it.
void killHeld(int pidfd, int waitMilliseconds);

// The longest time, in milliseconds, a program may go without making
// progress (no CPU time, no bytes read or written, no answer) before a wait
// ends it: tv::child_quiet_limit_ms(), 30 s unless TV_TOOL_WAIT_MS says
// otherwise. A program that keeps working is waited for however long it
// takes.
int quietBound();

// One wait's limit: the quiet time allowed and an ask to end (when given,
// looked at about every 50 ms). The quiet time is measured on the program
// waited for, and starts again at anything it does; one limit may serve
// several waits on the same program.
class WaitLimit {
  public:
    explicit WaitLimit(int quietMs = quietBound(), std::function<bool()> endAsked = {});
    // The quiet time allowed.
    int boundMs() const { return boundMs_; }
    bool endAsked() const { return endAsked_ && endAsked_(); }
    bool watchesEnd() const { return bool(endAsked_); }
    // How long the program `pid` has been quiet, looked at now (a program
    // other than the last one looked at starts from nothing); `answered`
    // starts the quiet time again.
    qint64 quietMs(pid_t pid, bool answered) const;

  private:
    int boundMs_;
    std::function<bool()> endAsked_;
    mutable tv::ChildProgress progress_;
    mutable pid_t watched_ = 0;
};

enum class Until { Started, Finished, ReadyRead, BytesWritten };
enum class Waited {
    Reached,     // what was waited for came (Finished: also a program that had ended)
    NotRunning,  // the program ended, or never started, first
    TimedOut,    // it was quiet for the limit's time: the program was killed
    EndAsked,    // the caller asked to end: the program was killed
};

// The one wait on a started program: until `what` comes, while the program
// makes progress within `limit`. A program that stays quiet for the limit's
// time or is asked to end is killed (SIGKILL, which also ends a stopped
// one), reaped within a short wait, and named in a log line (its file name
// and path); callers say it again where their user looks (a report, an
// alert).
Waited wait(QProcess& process, Until what, const WaitLimit& limit);

// Kills `process` and reaps it, waiting at most a few seconds.
void end(QProcess& process);

// "<tool> did not answer within <n> s and was ended" (n: the quiet time it
// was allowed), for a log line, an alert or a report.
QString unansweredText(const QString& tool, int boundMs);

}  // namespace ChildProcesses
