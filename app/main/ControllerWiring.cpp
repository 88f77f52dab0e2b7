/*
 * Connects the window rooms, the documents and the delegate at start-up by filling registries of
 * makers and callbacks, so that rooms reach the delegate through stored functions. One call with
 * the delegate fills the shared ShellControllers, then sets the hand-back hooks and the
 * application hooks, which also set the document factory and opener. Callbacks that need the
 * delegate hold it by a QPointer, so they outlive it harmlessly: commands then do nothing and
 * questions answer false, 0 or an empty map.
 */
#include "ControllerWiring.h"

#include "AdjustmentsControllers.h"
#include "AppDelegate.h"
#include "BatchControllers.h"
#include "BatchCore.h"
#include "DocumentSaving.h"
#include "BrushToolController.h"
#include "FinalTouchController.h"
#include "FileUtilsHandBack.h"
#include "FinishingControllers.h"
#include "InspectionControllers.h"
#include "Keys.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PrefController.h"
#include "PreviewControllers.h"
#include "ShellControllers.h"
#include "WorkflowControllers.h"
#include "WorkflowHooks.h"

#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace {

// The adjustments and Finishing Touch windows hand their results back to a
// waiting host through these.
void installHandBackHooks(AppDelegate* delegate) {
    QPointer<AppDelegate> d(delegate);
    // Captures nothing, so it works without a delegate, unlike reimport. Both hook sets below get
    // a copy, which keeps the two windows handing back in the same way.
    auto sendBack = [](const WQBitmap& b, const QString& path, MyDocument& doc) {
        return FileUtilsHandBack::sendSharedMemoryBackToPhotoshop(b, path, &doc);
    };
    // The test of d comes first, so once the delegate is gone this answers false and nothing is
    // saved or reimported.
    auto reimport = [d](const WQBitmap& b, MyDocument& doc) {
        return d && FileUtilsHandBack::automaticallySaveAndReimportToLR(b, &doc, d);
    };
    DocumentSaving::setHandBackHooks(
        {sendBack, reimport,
         [](const WQBitmap& b, const QString& path, MyDocument& doc, const QVariantMap& dico) {
             return FileUtilsHandBack::saveProcessedImage(b, path, &doc, dico);
         }});
    FinalTouchController::setHostHooks({[d](int v) {
                                            if (d) d->setAutomationWaitAction(v);
                                        },
                                        sendBack, reimport,
                                        [] {
                                            // A cancel is only announced: the notification has no
                                            // sender, and observers tell it from other user
                                            // actions by the "actionTaken" value.
                                            NotificationCenter::defaultCenter().post(
                                                NotificationName::kUserAction, nullptr,
                                                {{"actionTaken", "CancelToneMappingPlugin"}});
                                        }});
}

}  // namespace

void installApplicationControllers(AppDelegate* delegate) {
    ShellControllers& controllers = ShellControllers::shared();
    installWorkflowControllers(controllers);
    installPreviewControllers(controllers);
    installAdjustmentsControllers(controllers);
    installFinishingControllers(controllers);
    controllers.finalTouchController = [] { return std::make_unique<FinalTouchController>(); };
    FinalTouchController::setContrastCurveBuilder(&tvbatch::getContrastCurveLUT);
    installHandBackHooks(delegate);
    controllers.brushToolController = [] { return std::make_unique<BrushToolController>(); };
    installBatchControllers(controllers);
    installInspectionControllers(controllers);
    installPrefController(controllers);
    installApplicationHooks(delegate);
}

void installDocumentFactory() {
    DocumentController::sharedDocumentController().setDocumentFactory(
        [](const QString&) { return std::make_unique<MyDocument>(); });
}

Document* openApplicationDocument(const QString& path) {
    DocumentController& dc = DocumentController::sharedDocumentController();
    // A factory already set is kept; only a missing one is filled in, so opening a path also works
    // before the hooks are installed.
    if (!dc.hasDocumentFactory()) installDocumentFactory();
    return dc.openDocumentWithContentsOfURL(path, true);
}

void installApplicationHooks(AppDelegate* delegate) {
    installDocumentFactory();
    // Called on the bare pointer, so the delegate must not be null here; only its later
    // destruction is provided for.
    delegate->setDocumentOpener(openApplicationDocument);
    // The document's close reads the plug-in state and may end the program;
    // a delegate gone by then reads as "no client waits".
    QPointer<AppDelegate> d(delegate);
    DocumentSaving::setApplicationHooks({[d] { return d ? d->automationWaitAction() : 0; },
                                         [d] { return d ? d->automationDico() : QVariantMap(); },
                                         [d] {
                                             // The quit is queued, not run here, so the close that
                                             // asks for it gets control back before terminate
                                             // starts. With the delegate as the timer's context,
                                             // the queued call is dropped if the delegate is
                                             // destroyed first.
                                             if (d)
                                                 QTimer::singleShot(0, d, [d] {
                                                     if (d) d->terminate();
                                                 });
                                         }});
    WorkflowHooks::ApplicationHooks hooks;
    hooks.browsePhotos = [d] {
        if (d) d->browsePhotos();
    };
    hooks.openDocumentPanel = [d] {
        if (d) d->openDocumentPanel();
    };
    hooks.processBatch = [d] {
        if (d) d->processBatch();
    };
    hooks.batchConvert = [d] {
        if (d) d->batchConvert();
    };
    hooks.checkForUpdate = [d] {
        if (d) d->checkForUpdate();
    };
    // False when the delegate is gone, so the caller sees the files as not taken.
    hooks.receiveFilesToOpen = [d](const QStringList& paths, bool isDragAndDrop) {
        return d && FileUtilsRouting::receiveFilesToOpen(d, paths, isDragAndDrop);
    };
    hooks.openTutorial = [d] {
        if (d) d->openTutorial();
    };
    // The shortcuts window names the language it found: the web page in
    // that language with the language as "la", else the bundled manual.
    hooks.openManual = [d](const QString& language) {
        if (!d) return;
        QUrl address = AppDelegate::manualPageAddress(language);
        if (address.isEmpty()) {
            d->openManual();
            return;
        }
        // Starts from the address's own query so that setQuery keeps what it already holds. For
        // "fr" the page opens with la=fr added; "en" has no page, so its address is empty and
        // openManual has run instead.
        QUrlQuery query(address);
        query.addQueryItem("la", language);
        address.setQuery(query);
        d->openUrl(address);
    };
    WorkflowHooks::setApplicationHooks(std::move(hooks));
}
