/*
 * Fills the shell's controller slots with two simple windows and routes opened files to documents.
 * Installation stores makers, so a controller is built only when a maker is called, and each one
 * keeps a plain pointer to the delegate. Dropped files go to the delegate, whose document opener
 * leads back here to the shared document controller. The hooks for closing documents hold a
 * guarded pointer instead, because they may run after the delegate is gone.
 */
#include "StandIn.h"

#include "AppDelegate.h"
#include "DocumentSaving.h"
#include "ShellControllers.h"

#include <QApplication>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A window that hands dropped files to the delegate's open routing.
class DropWindow : public QWidget {
  public:
    explicit DropWindow(AppDelegate* delegate) : delegate_(delegate) { setAcceptDrops(true); }

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override {
        // Qt sends no drop event unless the enter event was accepted. Any URL passes here; the
        // drop itself sorts out which are local.
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        QStringList paths;
        // Dropping one local file and one web link passes on a single path; web links alone leave
        // the drop unaccepted.
        for (const QUrl& u : e->mimeData()->urls())
            if (u.isLocalFile()) paths << u.toLocalFile();
        if (!paths.isEmpty()) {
            e->acceptProposedAction();
            delegate_->applicationOpenFiles(paths);
        }
    }

  private:
    // Not owned; it must outlive the window.
    AppDelegate* delegate_;
};

}  // namespace

void installDocumentFactory() {
    DocumentController::sharedDocumentController().setDocumentFactory(
        [](const QString&) { return std::make_unique<MyDocument>(); });
}

Document* openApplicationDocument(const QString& path) {
    DocumentController& dc = DocumentController::sharedDocumentController();
    // Checked on every call, so a factory already set is kept.
    if (!dc.hasDocumentFactory()) installDocumentFactory();
    return dc.openDocumentWithContentsOfURL(path, true);
}

// ---------------------------------------------------------------- the other stand-ins

QString StandInLoadPhotosController::getTabDialog() {
    // Only a count of exactly one picks the single tab; an empty list gets the bracketed one, just
    // as three photos do.
    return paths_.size() == 1 ? "TabSinglePhoto" : "TabBracketedStandard";
}

void StandInLoadPhotosController::processLoadPhotos(const QString&, bool) {
    if (paths_.size() == 1) delegate_->openDocument(paths_.first());
    // The run ends here: the controller, which no window shows, goes.
    deleteLater();
}

void StandInLoadPhotosController::showWindow() {
    if (paths_.size() == 1) {
        const QString path = paths_.first();
        delegate_->openDocument(path);
        // Deletion waits for the event loop because this method is still running on the object.
        deleteLater();
        return;
    }
    WindowController::showWindow();
}

QWidget* StandInLoadPhotosController::loadWindow() {
    auto* w = new QWidget;
    w->setWindowTitle(tr("Selected Photos"));
    auto* layout = new QVBoxLayout(w);
    auto* list = new QListWidget;
    // The list is filled once, from the paths held when the window is built; a later setInputFiles
    // does not change it.
    list->addItems(paths_);
    layout->addWidget(list);
    return w;
}

void StandInOverviewController::hideWQRInterfaceFor(const QString& mode) {
    if (mode == "ToneMappingPlugin" || mode == "BatchPlugin")
        window()->setWindowTitle(tr("Tonvantara Pro plug-in run"));
}

QWidget* StandInOverviewController::loadWindow() {
    auto* w = new DropWindow(delegate_);
    w->setWindowTitle(tr("Tonvantara Pro"));
    auto* layout = new QVBoxLayout(w);
    auto* load = new QPushButton(tr("Load photos…"));
    layout->addWidget(new QLabel(tr("Drop photographs here, or")));
    layout->addWidget(load);
    // With the delegate as receiver, Qt drops the connection when either side is destroyed.
    connect(load, &QPushButton::clicked, delegate_, &AppDelegate::browsePhotos);
    return w;
}

void installStandIns(AppDelegate* delegate) {
    ShellControllers& s = ShellControllers::shared();
    // Both makers capture the bare pointer, so neither may be called after the delegate is
    // destroyed.
    s.loadPhotosController = [delegate] {
        return std::make_unique<StandInLoadPhotosController>(delegate);
    };
    s.overviewController = [delegate](int) {
        return std::make_unique<StandInOverviewController>(delegate);
    };
    installDocumentFactory();
    delegate->setDocumentOpener(openApplicationDocument);
    // The document's close reads the plug-in state and may end the program;
    // a delegate gone by then reads as "no client waits".
    QPointer<AppDelegate> d(delegate);
    DocumentSaving::setApplicationHooks({[d] { return d ? d->automationWaitAction() : 0; },
                                         [d] { return d ? d->automationDico() : QVariantMap(); },
                                         [d] {
                                             // The zero timer lets the calling close return before
                                             // the program quits, and the delegate as context
                                             // cancels it if destroyed first.
                                             if (d)
                                                 QTimer::singleShot(0, d, [d] {
                                                     if (d) d->terminate();
                                                 });
                                         },
                                         [d](int v) {
                                             if (d) d->setAutomationWaitAction(v);
                                         },
                                         [d](const std::function<void(QVariantMap&)>& edit) {
                                             // Without a delegate the edit function is never run.
                                             if (d) d->updateAutomationDico(edit);
                                         }});
}
