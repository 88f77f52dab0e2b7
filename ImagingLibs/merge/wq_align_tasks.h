// The alignment's detection and matching as one set of tasks shared by the
// threads, kept apart from the driver so that their order can be checked on
// its own. Internal to tv_align.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <vector>

namespace tv::align {

// The tasks of photographs 0..photos-1 (brightness positions) over `tiles`
// tiles: Detect (index = position), Match (index = pair i, between
// positions i - 1 and i, ready once both are detected) and Touch (index =
// block of the work image, 0..touches-1). take() hands out, in this order of
// preference: the matches of the first ready pair, the detections in
// position order, the touches. A task's tile is 0 for a touch.
class AlignTasks {
  public:
    enum Kind { Detect, Match, Touch };
    struct Task {
        Kind kind = Detect;
        int index = 0, tile = 0;
    };

    AlignTasks(int photos, int tiles, int touches);

    // The next task into t; waits while none is ready but running ones will
    // make one ready. False (nothing taken) once stopped or a task failed;
    // with waitFor > 0, once pair waitFor is matched; with 0, once every
    // task has been taken.
    bool take(Task& t, int waitFor);
    // Marks t done; ok false records a failure (every take() then returns
    // false).
    void finish(const Task& t, bool ok);
    // Marks t done as failed for what it threw; the first such exception of
    // all the tasks is kept for rethrow_failure().
    void finish(const Task& t, std::exception_ptr thrown);
    void stop();
    bool failed() const;
    // Throws, once, the first exception a task ended with, if one did.
    void rethrow_failure();

  private:
    // Whether a task can be had now; the lock is held.
    bool next(Task& t);

    const int photos_, tiles_, touches_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int nextDetect_ = 0;                      // over positions x tiles, position-major
    std::vector<int> detectLeft_;             // per position: tiles not finished
    std::vector<int> nextMatch_, matchLeft_;  // per pair (entry 0 unused)
    int nextTouch_ = 0;
    bool stopped_ = false, failed_ = false;
    std::exception_ptr thrown_;
};

// For tests: called, when set, on the thread about to run a task, with the
// task; what it throws ends the task as the task's own exception would.
using TaskHook = void (*)(const AlignTasks::Task&);
void set_task_hook(TaskHook hook);
void run_task_hook(const AlignTasks::Task& t);

// Runs a body on `count` threads of the engine's team from a thread started
// for the purpose, so that the calling thread stays free for its own part of
// the work. Nothing runs when count < 1 or that thread cannot be started:
// the caller's part must then include the whole work.
class Helpers {
  public:
    Helpers() = default;
    Helpers(const Helpers&) = delete;
    Helpers& operator=(const Helpers&) = delete;
    ~Helpers() { join(); }

    void start(int count, std::function<void()> body);
    // Waits for every body to return. What a body threw is kept (the first
    // of it), not thrown here: join() also runs on the way out of a failure.
    void join();
    // After join(): throws on what a body threw, if one did.
    void rethrow_failure();

  private:
    static void* run(void* self);

    std::function<void()> body_;
    std::exception_ptr failure_;  // written by the started thread before it ends
    int count_ = 0;
    pthread_t thread_{};
    bool started_ = false;
};

}  // namespace tv::align
