// A serial work queue owned by the object whose work it runs: the way work
// leaves the GUI thread in the application.
//
// Ownership: the owner (a document, a window controller) holds the
// SerialWorker by value or std::unique_ptr and nobody else does. The owner
// decides how long the work may live: when it destroys the worker, the work
// ends with it.
//
// Threads:
//  - One worker thread, started by the first `post`, runs the jobs one at a
//    time in the order they were posted. Everything a job captures is used
//    on that thread only; a job works on its own copies, never on the
//    owner's fields.
//  - `post` and the destructor are called on the owner's thread (the main
//    thread for the windows and documents).
//  - What a job returns (its finish) runs on the main thread through
//    MainQueue, after the job; the finishes of one worker run in the order
//    of their jobs. A finish is dropped, never run, when by then the
//    receiver named in `post` is gone or the worker has been destroyed, so
//    it may use the receiver freely. Without an application object there
//    is no main thread: the finish then runs at once on a worker thread, as
//    MainQueue does.
//  - A job must never wait for the main thread (MainQueue::sync and the
//    like): the owner's destructor waits for the job on that thread.
//
// Destruction: the destructor sets the stop flag that the running job reads
// through its CancelToken, drops the jobs that have not started, waits for
// the running job to return (a job that never looks at the flag is waited
// for to its end) and drops every finish not yet run. It must not be called
// from a job.
//
// Errors: whatever escapes a job (memory that ran out where the job did not
// look, a thread the system refused, any other exception) is caught on the
// worker thread and handed to the job's `failed` finish with its cause, on
// the main thread and under the same rules as a finish; the jobs after it
// still run. A worker thread the system refuses fails the job posted with
// its cause ("could not start a thread: ..."); the next post tries again.
// Everything a failure needs on its way there is had when the
// job is posted, so running out of memory cannot lose it. Every poster
// names its `failed`: whatever waits for a job's end (a progress window, a
// busy flag, a batch window) is told of a failure as of a finish.
#pragma once

#include "ThreadStart.h"

#include <QPointer>
#include <QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

// The stop flag a job reads. Thread-safe; copies share one flag.
class CancelToken {
  public:
    // True once the job's owner wants the work to end: the job should
    // return as soon as it can (its finish will not run anyway).
    bool stopRequested() const { return flag_->load(std::memory_order_acquire); }

  private:
    friend class SerialWorker;
    explicit CancelToken(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> flag_;
};

class SerialWorker {
  public:
    // What a job hands back to the main thread; may be empty (nothing to
    // deliver).
    using Finish = std::function<void()>;
    // The work itself, run on the worker thread.
    using Job = std::function<Finish(const CancelToken&)>;
    // The finish of a job that failed, with its cause.
    using Failed = std::function<void(const JobFailure&)>;

    SerialWorker();
    // Stops, drops and joins as described above.
    ~SerialWorker();
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    // Queues `job` behind the jobs already posted. Its finish runs on the
    // main thread only while `receiver` (which must live on the main thread,
    // or be null for "no receiver") and this worker still exist. A job
    // posted without a receiver is guarded by the worker alone. Ignored
    // after the destructor started. `failed` runs instead of the finish
    // when the job throws, under the same conditions.
    void post(QObject* receiver, Job job, Failed failed);

    // One hand-over to the main thread, made when its job is posted (the
    // worker's own, public only for the outbox that carries it).
    struct Delivery {
        std::shared_ptr<std::atomic<bool>> stop;
        QPointer<QObject> receiver;
        bool hasReceiver = false;
        Finish finish;
        Failed failed;
        JobFailure failure;
        bool hasFailed = false;
    };

  private:
    struct Entry {
        Job job;
        // Its one hand-over, spliced whole into the outbox when the job
        // ends.
        std::list<Delivery> delivery;
    };
    void run();
    void runOne(Entry entry);

    // Set by the destructor; shared with the tokens and the finishes that
    // are still queued on the main thread.
    const std::shared_ptr<std::atomic<bool>> stop_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> queue_;
    StartedThread thread_;
};
