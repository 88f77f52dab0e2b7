// The outside programs the application and batchrunner start (exiftool,
// wq_exr2) through QProcess. Their child side is the engine's one child
// start (wq_child.h): the default signal mask and dispositions, no
// descriptor of the parent beyond the standard ones, and SIGKILL when the
// parent ends (PR_SET_PDEATHSIG; the kernel sends it when the starting
// *thread* ends, so start it on a thread that waits for it or outlives it).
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
