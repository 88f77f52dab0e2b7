/*
 * Hands out detection, matching and touch tasks to several threads under one mutex, and runs a
 * body on helper threads beside the caller. A thread loops on take(), runs the task and reports it
 * with finish(), whose counters make matches ready and wake the waiting threads. A failure or
 * stop() ends the loop for every thread, and a kept exception is rethrown later on request.
 */
#include "wq_align_tasks.h"

#include <atomic>
#include <utility>

#include "wq_parallel_rows.h"
#include "wq_workdiv.h"

namespace tv::align {

AlignTasks::AlignTasks(int photos, int tiles, int touches)
    : photos_(photos < 0 ? 0 : photos),
      tiles_(tiles < 0 ? 0 : tiles),
      touches_(touches < 0 ? 0 : touches),
      detectLeft_(size_t(photos_), tiles_),
      nextMatch_(size_t(photos_), 0),
      matchLeft_(size_t(photos_), tiles_) {}

bool AlignTasks::next(Task& t) {
    // A pair is ready only when no tile of either photograph is still being detected. Pair 0 does
    // not exist, so the scan starts at 1.
    for (int i = 1; i < photos_; ++i)
        if (nextMatch_[size_t(i)] < tiles_ && detectLeft_[size_t(i - 1)] == 0 &&
            detectLeft_[size_t(i)] == 0) {
            t = {Match, i, nextMatch_[size_t(i)]++};
            return true;
        }
    if (nextDetect_ < photos_ * tiles_) {
        // With 4 tiles, nextDetect_ = 6 gives position 1, tile 2. The bound above also keeps
        // tiles_ = 0 from reaching this division.
        t = {Detect, nextDetect_ / tiles_, nextDetect_ % tiles_};
        ++nextDetect_;
        return true;
    }
    if (nextTouch_ < touches_) {
        t = {Touch, nextTouch_++, 0};
        return true;
    }
    return false;
}

bool AlignTasks::take(Task& t, int waitFor) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (stopped_ || failed_) return false;
        if (waitFor > 0 && (waitFor >= photos_ || matchLeft_[size_t(waitFor)] == 0)) return false;
        if (next(t)) return true;
        if (waitFor <= 0) {
            bool untaken = false;
            // Untaken matches that are not ready depend on detections still running, so waiting is
            // right; without any, no further task can appear.
            for (int i = 1; i < photos_; ++i) untaken = untaken || nextMatch_[size_t(i)] < tiles_;
            if (!untaken) return false;
        }
        changed_.wait(lock);
    }
}

void AlignTasks::finish(const Task& t, bool ok) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!ok) failed_ = true;
        if (t.kind == Detect) --detectLeft_[size_t(t.index)];
        if (t.kind == Match) --matchLeft_[size_t(t.index)];
    }
    // Waiters may want different pairs, so waking just one could pick a thread that cannot go on.
    changed_.notify_all();
}

void AlignTasks::finish(const Task& t, std::exception_ptr thrown) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before failed_ is set, so whoever sees the failure also finds its exception. The
        // lock must be released before finish() takes it again.
        if (!thrown_) thrown_ = std::move(thrown);
    }
    finish(t, false);
}

void AlignTasks::rethrow_failure() {
    std::exception_ptr e;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        e = std::exchange(thrown_, nullptr);
    }
    if (e) std::rethrow_exception(e);
}

namespace {
std::atomic<TaskHook> taskHook{nullptr};
}

void set_task_hook(TaskHook hook) {
    taskHook.store(hook);
}

void run_task_hook(const AlignTasks::Task& t) {
    if (TaskHook hook = taskHook.load(std::memory_order_relaxed)) hook(t);
}

void AlignTasks::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    changed_.notify_all();
}

bool AlignTasks::failed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
}

void Helpers::start(int count, std::function<void()> body) {
    // An earlier thread still reads body_ and count_, so it has to end before they change.
    join();
    failure_ = nullptr;
    if (count < 1) return;
    body_ = std::move(body);
    count_ = count;
    started_ = tv::start_thread(&thread_, nullptr, &Helpers::run, this) == 0;
}

void Helpers::join() {
    if (!started_) return;
    pthread_join(thread_, nullptr);
    started_ = false;
}

void Helpers::rethrow_failure() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void* Helpers::run(void* self) {
    Helpers& h = *static_cast<Helpers*>(self);
    // Nothing may leave this thread's body: it would end the process. The
    // team throws on the first of its bodies' exceptions once all are done.
    try {
        tv::parallel_rows(h.count_, 0, h.count_, [&h](int64_t from, int64_t to) {
            for (int64_t i = from; i < to; ++i) h.body_();
        });
    } catch (...) {
        h.failure_ = std::current_exception();
    }
    return nullptr;
}

}  // namespace tv::align
