// Shared pieces of the application tests: a private runtime folder, event
// waits, and the delegate wired to fakes of the workflow windows.
#pragma once

#include "AppDelegate.h"
#include "ShellFakes.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <sys/stat.h>

#include <functional>
#include <vector>

namespace apptest {

// Processes events until `done` or `ms` passed; returns done().
inline bool waitUntil(const std::function<bool()>& done, int ms = 10000) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

// XDG_RUNTIME_DIR pointed at a fresh 0700 folder for the test's life.
class PrivateRuntime {
  public:
    PrivateRuntime() {
        chmod(dir_.path().c_str(), 0700);
        old_ = qgetenv("XDG_RUNTIME_DIR");
        had_ = qEnvironmentVariableIsSet("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", QByteArray::fromStdString(dir_.path().string()));
    }
    ~PrivateRuntime() {
        if (had_)
            qputenv("XDG_RUNTIME_DIR", old_);
        else
            qunsetenv("XDG_RUNTIME_DIR");
    }
    QString path() const { return QString::fromStdString(dir_.path().string()); }

  private:
    tvtest::TempDir dir_;
    QByteArray old_;
    bool had_ = false;
};

// The Selected Photos dialogs the fake maker made, newest last.
struct LoadPhotosLog {
    std::vector<QPointer<FakeLoadPhotosController>> made;
    QString tab;  // what every new fake answers to getTabDialog
    FakeLoadPhotosController* last() const { return made.empty() ? nullptr : made.back().data(); }
};

// Fakes for every window; the Selected Photos maker records into `log`.
inline void installFakes(LoadPhotosLog* log) {
    installFakeControllers();
    ShellControllers::shared().loadPhotosController = [log] {
        auto c = std::make_unique<FakeLoadPhotosController>();
        c->tab = log->tab;
        log->made.emplace_back(c.get());
        return c;
    };
}

}  // namespace apptest
