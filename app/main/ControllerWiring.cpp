#include "ControllerWiring.h"

#include "AdjustmentsControllers.h"
#include "AppDelegate.h"
#include "BatchControllers.h"
#include "BatchCore.h"
#include "DocumentSaving.h"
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
#include "StandIn.h"
#include "WorkflowControllers.h"

#include <QPointer>

namespace {

// The adjustments and Finishing Touch windows hand their results back to a
// waiting host through these.
void installHandBackHooks(AppDelegate* delegate) {
    QPointer<AppDelegate> d(delegate);
    auto sendBack = [](const WQBitmap& b, const QString& path, MyDocument& doc) {
        return FileUtilsHandBack::sendSharedMemoryBackToPhotoshop(b, path, &doc);
    };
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
    installBatchControllers(controllers);
    installInspectionControllers(controllers);
    installPrefController(controllers);
    // Last, so that a stand-in keeps its slot until its window replaces it.
    installStandIns(delegate);
}
