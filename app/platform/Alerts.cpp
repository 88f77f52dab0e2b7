/*
 * Passes alerts from any thread to one replaceable, mutex-guarded presenter.
 */
#include "Alerts.h"

#include "AppPaths.h"
#include "MainQueue.h"

#include <QMutex>

namespace Alerts {

namespace {
QMutex gLock;
Presenter gPresenter;
}  // namespace

void setPresenter(Presenter presenter) {
    QMutexLocker l(&gLock);
    gPresenter = std::move(presenter);
}

void show(const QString& title, const QString& message, const QString& button) {
    Presenter p;
    {
        QMutexLocker l(&gLock);
        // Copied so that the lock is free while the alert is open; a presenter calling
        // setPresenter would otherwise deadlock.
        p = gPresenter;
    }
    if (!p) {
        AppPaths::logLine(title + ": " + message);
        return;
    }
    runOnMainQueueWithoutDeadlocking([&] { p(title, message, button); });
}

}  // namespace Alerts
