// What the workflow room's window tests share: paths as texts, the folder of
// screenshots, and turning the event loop until deferred deletions ran or a
// condition holds.
#pragma once

#include "MyDocument.h"
#include "ShellFakes.h"
#include "WorkflowControllers.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QString>

#include <filesystem>
#include <functional>

namespace wftest {

inline QString q(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

// build/screens, made when missing.
inline QString screens() {
    const QString dir = q(tvtest::build_dir() / "screens");
    QDir().mkpath(dir);
    return dir;
}

inline void settle() {
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

inline bool waitFor(const std::function<bool()>& done, int ms = 300000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return done();
}

// The room as its window tests use it: fakes for the other rooms, the
// workflow's own makers, and MyDocument for every document type.
inline void installWorkflowRoom() {
    installFakeControllers();
    installWorkflowControllers(ShellControllers::shared());
    DocumentController::sharedDocumentController().setDocumentFactory(
        [](const QString&) { return std::make_unique<MyDocument>(); });
}

// Closes every document (their windows go with them), then empties the
// makers and the document factory.
inline void removeWorkflowRoom() {
    DocumentController::sharedDocumentController().closeAllDocuments();
    settle();
    DocumentController::sharedDocumentController().setDocumentFactory({});
    removeFakeControllers();
}

}  // namespace wftest
