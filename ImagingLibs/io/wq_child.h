// Starting an outside program so that it never outlives the process that
// started it and takes nothing of it along: the one child start of the
// project. The engine runs its tools (exiftool's lens lookup) through
// run_child(); the application and batchrunner start theirs through
// QProcess, whose child runs reset_child_side() between fork and exec.
//
// Such a program must not outlive its parent: a run ended by SIGKILL or by
// a memory limit would leave it running with init as its parent, holding its
// memory (charged to the run's control group) and whatever files it keeps
// open. So every child:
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

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// The child's side of a start, run in the child between fork and exec once
// its standard descriptors are in place; `parent` is the starting process's
// id, taken before the fork. System calls only.
void reset_child_side(pid_t parent);

// How a wait on an outside program is bounded: by the time in which it made
// no progress, never by the time it takes. A tool is making progress while
// it (or a process it started) uses CPU time, reads or writes bytes (its
// output, its files), or answers the caller. One that does none of these
// for the quiet limit (SIGSTOP, a share that stalls, a wait that never
// ends) is taken for one that stopped answering and is ended; a busy one,
// however slow, never is.
//
// The quiet limit in milliseconds: 30 s; the environment variable
// TV_TOOL_WAIT_MS (a positive number) replaces it, so that tests need not
// wait that long.
int child_quiet_limit_ms();

// The quiet time of one running child, measured from /proc: its CPU time
// (user and system, with that of its children it has waited for) and the
// bytes it read and wrote, each summed over the child and the processes
// below it; one of them that is running or waits only for a CPU counts as
// working too. Not thread-safe; one per wait.
class ChildProgress {
  public:
    // Starts watching `pid`: its quiet time starts now. Watching another
    // process starts it again.
    void watch(pid_t pid);
    // The caller got something of the child's (an answer, output): its
    // quiet time starts again.
    void answered();
    // Looks at the child now and returns how long, in milliseconds, it has
    // been quiet (0 right after any progress). A child that cannot be
    // looked at (already gone) counts as quiet.
    int64_t quiet_ms();

  private:
    pid_t pid_ = 0;
    uint64_t work_ = 0;  // CPU ticks and bytes moved, at the last look
    bool looked_ = false;
    int64_t lastProgressMs_ = 0;
};

struct ChildRun {
    bool started = false;  // false: no pipe, no fork
    int error = 0;         // when not started: the errno of the call refused
    bool ended = false;    // ended by itself (else killed as quiet too long)
    int status = 0;        // waitpid() status, when it ended by itself
    bool reaped = true;    // false: killed, but it did not end within a few seconds
    std::string out;       // its standard output, the first `maxOut` bytes
};

// Runs the program `argv[0]` (a path, not searched) with the arguments
// `argv` as above, standard input from /dev/null, standard output read into
// the result and standard error the caller's. Every signal is held across
// the fork, so that none runs a handler of the parent in the child before
// reset_child_side() has set them back. Waits for it to end (its output
// read meanwhile) as long as it makes progress; once it has been quiet for
// child_quiet_limit_ms() it is killed. A killed child is reaped within a
// few seconds; one that does not end by then (stuck in the kernel on a dead
// share) is left, with a log line, rather than waited for.
ChildRun run_child(const std::vector<std::string>& argv, size_t maxOut);

}  // namespace tv
