#include "SerialWorker.h"

#include "MainQueue.h"
#include "wq_vector_state.h"

#include <QDebug>

#include <chrono>
#include <exception>
#include <new>
#include <system_error>

namespace {

using Delivery = SerialWorker::Delivery;

// The finishes of every worker, in the order their jobs ended. They cross
// to the main thread here, under a plain mutex, and the queued call carries
// no data: that keeps the hand-over visible to ThreadSanitizer, which does
// not see the locks inside Qt's event queue. A list, so that a job's
// delivery, made when it was posted, joins it without allocating.
std::mutex gOutboxMutex;
std::list<Delivery> gOutbox;

// Runs on the main thread. Each queued call runs whatever is waiting, so a
// call lost with an application object that went away leaves nothing
// stuck; a call that finds the box empty does nothing.
void deliverPending() {
    for (;;) {
        std::list<Delivery> one;
        {
            std::lock_guard<std::mutex> lock(gOutboxMutex);
            if (gOutbox.empty()) return;
            one.splice(one.end(), gOutbox, gOutbox.begin());
        }
        Delivery& d = one.front();
        // The receiver is only looked at here, on the thread where it lives
        // and dies; the stop flag tells whether the owner is still there.
        if (d.stop->load(std::memory_order_acquire)) continue;
        if (d.hasReceiver && !d.receiver) continue;
        if (d.hasFailed)
            d.failed(d.failure);
        else
            d.finish();
    }
}

// Wakes the main thread for the outbox. The queued call is memory too: when
// the system refuses it, the job's captures are gone by now and a moment
// later it usually has room again; the delivery waits in the box meanwhile
// and goes with the next call that gets through.
void wakeMainThread() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        try {
            MainQueue::async(&deliverPending);
            return;
        } catch (const std::exception&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

}  // namespace

SerialWorker::SerialWorker() : stop_(std::make_shared<std::atomic<bool>>(false)) {}

SerialWorker::~SerialWorker() {
    std::deque<Entry> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_->store(true, std::memory_order_release);
        dropped.swap(queue_);
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The dropped jobs (and what they captured) go here, on the owner's
    // thread, once the worker thread has ended.
}

void SerialWorker::post(QObject* receiver, Job job, Failed failed) {
    if (!job) return;
    // The hand-over is made here, on the owner's thread: a failure of the
    // job then needs no memory to reach the main thread.
    Entry entry{std::move(job), {}};
    entry.delivery.push_back({stop_, QPointer<QObject>(receiver), receiver != nullptr, nullptr,
                              std::move(failed), JobFailure{}, false});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_->load(std::memory_order_acquire)) return;
        // Started here rather than in the constructor: most owners never
        // post.
        if (thread_.joinable() || thread_.start([this] { run(); })) {
            queue_.push_back(std::move(entry));
            wake_.notify_one();
            return;
        }
    }
    // No thread: the job fails with the refusal, as a job that threw, and
    // its failure is handed over outside the lock (without an application
    // object it runs at once, and may post again).
    Delivery& d = entry.delivery.front();
    d.failure = thread_.failure();
    d.hasFailed = true;
    try {
        qWarning() << "SerialWorker: a job failed:" << d.failure.text();
    } catch (...) {
    }
    entry.job = nullptr;
    if (!d.failed) return;
    {
        std::lock_guard<std::mutex> outbox(gOutboxMutex);
        gOutbox.splice(gOutbox.end(), entry.delivery);
    }
    wakeMainThread();
}

void SerialWorker::run() {
    for (;;) {
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(
                lock, [this] { return stop_->load(std::memory_order_acquire) || !queue_.empty(); });
            if (stop_->load(std::memory_order_acquire)) return;
            entry = std::move(queue_.front());
            queue_.pop_front();
        }
        runOne(std::move(entry));
    }
}

void SerialWorker::runOne(Entry entry) {
    Delivery& d = entry.delivery.front();
    // A job before this one may have left the vector state of the GUI
    // library's drawing on this thread; the engine's work would pay for it.
    tv::clear_upper_vector_state();
    try {
        d.finish = entry.job(CancelToken(stop_));
    } catch (...) {
        // Nothing here allocates: the cause is the exception's own object,
        // counted, and the delivery was made when the job was posted.
        d.failure.cause = std::current_exception();
        d.hasFailed = true;
    }
    // What the job captured is released here, on the worker thread, before
    // its finish is handed over (a failed job's memory is given back before
    // the failure is told).
    entry.job = nullptr;
    if (d.hasFailed) {
        try {
            qWarning() << "SerialWorker: a job failed:" << d.failure.text();
        } catch (...) {
        }
        if (!d.failed) return;
    } else if (!d.finish) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(gOutboxMutex);
        gOutbox.splice(gOutbox.end(), entry.delivery);
    }
    wakeMainThread();
}
