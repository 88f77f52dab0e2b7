// The outside programs the application and batchrunner start (exiftool,
// wq_exr2) through QProcess. Such a program must never outlive the process
// that started it: a run ended by SIGKILL or by a memory limit would leave
// it running with init as its parent, holding its memory (charged to the
// run's control group) and whatever files it keeps open. So every child:
//  - is sent SIGKILL when its parent ends (PR_SET_PDEATHSIG; the kernel sends
//    it when the starting *thread* ends, so start it on a thread that waits
//    for it or outlives it);
//  - starts with every signal at its default action and none blocked, not
//    with the mask of the thread that started it (which may hold the ending
//    signals for a step that must not be cut) nor with its ignored signals;
//  - holds no descriptor of its parent beyond its standard input, output and
//    error.
#pragma once

#include <sys/types.h>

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

}  // namespace ChildProcesses
