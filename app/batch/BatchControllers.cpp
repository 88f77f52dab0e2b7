/*
 * Sets both makers in the shell's struct; a controller is built when its maker is called.
 */
#include "BatchControllers.h"

#include "BatchController.h"
#include "ConvertController.h"
#include "ShellControllers.h"

void installBatchControllers(ShellControllers& controllers) {
    controllers.batchController = [] { return std::make_unique<BatchController>(); };
    controllers.convertController = [] { return std::make_unique<ConvertController>(); };
}
