#include "WorkflowControllers.h"

#include "DeghostingController.h"
#include "ShellControllers.h"

void installWorkflowControllers(ShellControllers& controllers) {
    controllers.deghostingController = [] { return std::make_unique<DeghostingController>(); };
}
