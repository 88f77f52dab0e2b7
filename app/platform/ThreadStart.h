// The one start of the program's own threads (the engine's bands have
// theirs in the engine), and what a thread hands back when it could not do
// its work.
//
// A thread the system refuses (a process limit, no room for its stack) and
// whatever escapes a thread's body would end the whole program if left to
// std::thread. Here both become the caller's failure: `start` says false
// with the cause kept, and `join` keeps what escaped the body, so that the
// caller tells the user why its work did not happen ("could not start a
// thread: Resource temporarily unavailable") or does the work itself.
//
// Threads: a StartedThread is started, joined and destroyed on its owner's
// thread. The failure is read there after `join`. The body starts with the
// upper vector state clear (wq_vector_state.h), whatever its creator ran.
#pragma once

#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <system_error>
#include <thread>

// Why a piece of work ended without its result: the exception that escaped
// it, or the refused start of its thread (a ThreadStartError).
struct JobFailure {
    std::exception_ptr cause;
    // Memory ran out: a std::bad_alloc, or a std::system_error (a thread,
    // a lock or a mapping the system refused for want of room). A thread
    // refused for want of room is one; a thread refused by a process limit
    // is not.
    bool outOfMemory() const;
    // The cause in words, for the log and the alerts.
    QString text() const;
};

// A thread start the system refused. what() is "could not start a thread: "
// and the system's reason.
class ThreadStartError : public std::system_error {
  public:
    explicit ThreadStartError(std::error_code code);
    // True when memory for the thread's stack could not be had at the time
    // of the refusal (else a limit on processes refused it).
    bool forWantOfMemory() const { return memory_; }

  private:
    bool memory_ = false;
};

class StartedThread {
  public:
    StartedThread() = default;
    // Waits for a thread still running.
    ~StartedThread();
    StartedThread(StartedThread&& other) noexcept = default;
    StartedThread& operator=(StartedThread&& other) noexcept;
    StartedThread(const StartedThread&) = delete;
    StartedThread& operator=(const StartedThread&) = delete;

    // Runs `body` on a thread of its own (after waiting for the one this
    // object started before). False when the system gives no thread: the
    // body never runs (what it captured is released here) and failure()
    // holds a ThreadStartError.
    bool start(std::function<void()> body);
    // True from a successful start until `join`.
    bool joinable() const { return state_ && state_->thread.joinable(); }
    // Runs `body` as start() does while this thread's event loop keeps
    // answering (scripting, repaints; user input waits) until the body
    // ends, whatever ends it; then joins. False when the system gave no
    // thread (the body never ran).
    bool runWhileAnswering(std::function<void()> body);
    // Waits for the body to return; does nothing when no thread runs.
    void join();
    // After join: the refused start, or what escaped the body; empty when
    // the body ran to its end.
    const JobFailure& failure() const;
    // After join: throws the failure on the caller's thread, if any.
    void rethrowFailure() const;

  private:
    struct State {
        std::thread thread;
        JobFailure failure;
    };
    std::unique_ptr<State> state_;
};

namespace ThreadStart {

// The words for a refused start with the system's code `error` (EAGAIN,
// ...): "could not start a thread: Resource temporarily unavailable".
QString refusedText(int error);

// Qt scales, converts and paints large pictures (a document's screen image,
// the progress window's bar, the previews) on its global thread pool, and
// a task whose pool thread the system refuses is lost: its caller waits for
// it for good and the windows stop answering. So the pool's threads are
// started once and kept (they never expire), and the pool never asks for
// another: as many as the pool would use when the system gives twice that,
// else half of what it gives, so that the program's other threads still
// find room under a limit. False, with the cause in `why`, when the system
// gives none. Later calls return at once.
bool keepImageThreads(QString* why);

// Whether a thread can be had now: one started and ended again. For the
// parts of Qt that wait for a thread of their own for good when the system
// refuses it (the D-Bus connection's): they are left out instead, with the
// cause in `why`.
bool threadAvailable(QString* why);

}  // namespace ThreadStart
