// The outside programs the application and batchrunner start (exiftool,
// wq_exr2) through QProcess. Their child side is the engine's one child
// start (wq_child.h): the default signal mask and dispositions, no
// descriptor of the parent beyond the standard ones, and SIGKILL when the
// parent ends (PR_SET_PDEATHSIG; the kernel sends it when the starting
// *thread* ends, so start it on a thread that waits for it or outlives it).
//
// Every wait on such a program is bounded (wait() below): a tool stopped
// mid-work (SIGSTOP, a stalled network share) ends the wait at its bound,
// is killed and is named by the caller; the run goes on as after a failed
// tool. A wait may also watch an ask to end (a window that closes).
#pragma once

#include <QDeadlineTimer>
#include <QString>
#include <QtGlobal>

#include <sys/types.h>

#include <functional>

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

// The longest wait, in milliseconds, for a program that reads or writes
// `workBytes`: a base for its start and its fixed work (120 s; the
// environment variable TV_TOOL_WAIT_MS replaces it, so that tests need not
// wait minutes), and one second more for every 4 MB of the work, which even
// a slow share moves in that time.
int waitBound(qint64 workBytes);

// One wait's limit: a deadline taken when it is made, and an ask to end
// (when given, looked at about every 50 ms).
class WaitLimit {
  public:
    explicit WaitLimit(int boundMs, std::function<bool()> endAsked = {});
    int boundMs() const { return boundMs_; }
    // Milliseconds left before the deadline (0 once it has passed).
    int leftMs() const;
    bool endAsked() const { return endAsked_ && endAsked_(); }
    bool watchesEnd() const { return bool(endAsked_); }

  private:
    int boundMs_;
    QDeadlineTimer deadline_;
    std::function<bool()> endAsked_;
};

enum class Until { Started, Finished, ReadyRead, BytesWritten };
enum class Waited {
    Reached,     // what was waited for came (Finished: also a program that had ended)
    NotRunning,  // the program ended, or never started, first
    TimedOut,    // the bound passed: the program was killed
    EndAsked,    // the caller asked to end: the program was killed
};

// The one wait on a started program: until `what` comes, within `limit`.
// A program that passes the bound or is asked to end is killed (SIGKILL,
// which also ends a stopped one) and reaped within a short wait.
Waited wait(QProcess& process, Until what, const WaitLimit& limit);

// Kills `process` and reaps it, waiting at most a few seconds.
void end(QProcess& process);

// "<tool> did not answer within <n> s and was ended", for a log line, an
// alert or a report.
QString unansweredText(const QString& tool, int boundMs);

}  // namespace ChildProcesses
