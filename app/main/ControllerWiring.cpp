#include "ControllerWiring.h"

#include "AdjustmentsControllers.h"
#include "BatchControllers.h"
#include "BatchCore.h"
#include "BrushToolController.h"
#include "FinalTouchController.h"
#include "FinishingControllers.h"
#include "InspectionControllers.h"
#include "PrefController.h"
#include "PreviewControllers.h"
#include "ShellControllers.h"
#include "StandIn.h"
#include "WorkflowControllers.h"

void installApplicationControllers(AppDelegate* delegate) {
    ShellControllers& controllers = ShellControllers::shared();
    installWorkflowControllers(controllers);
    installPreviewControllers(controllers);
    installAdjustmentsControllers(controllers);
    installFinishingControllers(controllers);
    controllers.finalTouchController = [] { return std::make_unique<FinalTouchController>(); };
    FinalTouchController::setContrastCurveBuilder(&tvbatch::getContrastCurveLUT);
    controllers.brushToolController = [] { return std::make_unique<BrushToolController>(); };
    installBatchControllers(controllers);
    installInspectionControllers(controllers);
    installPrefController(controllers);
    // Last, so that a stand-in keeps its slot until its window replaces it.
    installStandIns(delegate);
}
