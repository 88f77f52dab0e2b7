/*
 * Hands work to the thread of the application object through Qt's queued calls, or runs it
 * directly when no application exists.
 */
#include "MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace MainQueue {

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return !app || QThread::currentThread() == app->thread();
}

void async(std::function<void()> work) {
    if (!work) return;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        work();
        return;
    }
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void sync(std::function<void()> work) {
    if (!work) return;
    // A blocking queued call to the caller's own thread would deadlock; this test also covers a
    // missing application, so instance() is not null below.
    if (isMainThread()) {
        work();
        return;
    }
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(work),
                              Qt::BlockingQueuedConnection);
}

}  // namespace MainQueue

void runOnMainQueueWithoutDeadlocking(const std::function<void()>& block) {
    MainQueue::sync(block);
}
