#include "SerialWorker.h"

#include "MainQueue.h"

#include <QDebug>

#include <exception>

namespace {

// A finish on its way to the main thread, with what decides whether it
// may still run there.
struct Delivery {
    std::shared_ptr<std::atomic<bool>> stop;
    QPointer<QObject> receiver;
    bool hasReceiver = false;
    SerialWorker::Finish finish;
};

// The finishes of every worker, in the order their jobs ended. They cross
// to the main thread here, under a plain mutex, and the queued call carries
// no data: that keeps the hand-over visible to ThreadSanitizer, which does
// not see the locks inside Qt's event queue.
std::mutex gOutboxMutex;
std::deque<Delivery> gOutbox;

// Runs on the main thread. Each queued call runs whatever is waiting, so a
// call lost with an application object that went away leaves nothing
// stuck; a call that finds the box empty does nothing.
void deliverPending() {
    for (;;) {
        Delivery d;
        {
            std::lock_guard<std::mutex> lock(gOutboxMutex);
            if (gOutbox.empty()) return;
            d = std::move(gOutbox.front());
            gOutbox.pop_front();
        }
        // The receiver is only looked at here, on the thread where it lives
        // and dies; the stop flag tells whether the owner is still there.
        if (d.stop->load(std::memory_order_acquire)) continue;
        if (d.hasReceiver && !d.receiver) continue;
        d.finish();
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

void SerialWorker::post(QObject* receiver, Job job) {
    if (!job) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_->load(std::memory_order_acquire)) return;
    queue_.push_back({QPointer<QObject>(receiver), receiver != nullptr, std::move(job)});
    // Started here rather than in the constructor: most owners never post.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    wake_.notify_one();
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
    Finish finish;
    try {
        finish = entry.job(CancelToken(stop_));
    } catch (const std::exception& e) {
        qWarning() << "SerialWorker: a job failed:" << e.what();
        return;
    } catch (...) {
        qWarning() << "SerialWorker: a job failed";
        return;
    }
    // What the job captured is released here, on the worker thread, before
    // its finish is handed over.
    entry.job = nullptr;
    if (!finish) return;
    {
        std::lock_guard<std::mutex> lock(gOutboxMutex);
        gOutbox.push_back({stop_, std::move(entry.receiver), entry.hasReceiver, std::move(finish)});
    }
    MainQueue::async(&deliverPending);
}
