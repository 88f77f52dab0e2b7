#include "SerialWorker.h"

#include "MainQueue.h"

#include <QDebug>

#include <exception>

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
    // its finish is queued.
    entry.job = nullptr;
    if (!finish) return;
    // The receiver is only looked at on the main thread, where it lives and
    // dies; the stop flag tells whether the owner is still there.
    MainQueue::async([stop = stop_, receiver = std::move(entry.receiver),
                      hasReceiver = entry.hasReceiver, finish = std::move(finish)] {
        if (stop->load(std::memory_order_acquire)) return;
        if (hasReceiver && !receiver) return;
        finish();
    });
}
