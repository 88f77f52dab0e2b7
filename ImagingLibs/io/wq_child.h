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
#include <string>
#include <vector>

namespace tv {

// The child's side of a start, run in the child between fork and exec once
// its standard descriptors are in place; `parent` is the starting process's
// id, taken before the fork. System calls only.
void reset_child_side(pid_t parent);

struct ChildRun {
    bool started = false;  // false: no pipe, no fork
    int error = 0;         // when not started: the errno of the call refused
    bool ended = false;    // ended by itself within the bound (else killed)
    int status = 0;        // waitpid() status, when it ended by itself
    std::string out;       // its standard output, the first `maxOut` bytes
};

// Runs the program `argv[0]` (a path, not searched) with the arguments
// `argv` as above, standard input from /dev/null, standard output read into
// the result and standard error the caller's. Every signal is held across
// the fork, so that none runs a handler of the parent in the child before
// reset_child_side() has set them back. Waits at most `waitMs` for it
// to end (its output read meanwhile); past that it is killed. It is always
// reaped before the call returns.
ChildRun run_child(const std::vector<std::string>& argv, int waitMs, size_t maxOut);

}  // namespace tv
