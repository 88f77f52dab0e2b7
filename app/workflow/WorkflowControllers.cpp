/*
 * Gives the shell one maker for each workflow window's controller, so that it can create them
 * without naming their classes. Nothing is built at installation: a maker creates a new controller
 * at each call, and the caller owns it through the unique_ptr.
 */
#include "WorkflowControllers.h"

#include "AttentionController.h"
#include "DeghostingController.h"
#include "LoadPhotosController.h"
#include "OverviewController.h"
#include "ProgressController.h"
#include "RawController.h"
#include "ShellControllers.h"
#include "WQWindowController.h"

void installWorkflowControllers(ShellControllers& controllers) {
    controllers.deghostingController = [] { return std::make_unique<DeghostingController>(); };
    controllers.progressController = [] { return std::make_unique<ProgressController>(); };
    controllers.wqWindowController = [] { return std::make_unique<WQWindowController>(); };
    controllers.rawController = [] { return std::make_unique<RawController>(); };
    controllers.attentionController = [] { return std::make_unique<AttentionController>(); };
    controllers.loadPhotosController = [] { return std::make_unique<LoadPhotosController>(); };
    // The only maker with an argument, which goes unchanged to the controller.
    controllers.overviewController = [](int nibType) {
        return std::make_unique<OverviewController>(nibType);
    };
}
