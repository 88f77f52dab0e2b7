/*
 * Fills the shell's two panel factory slots with lambdas; each call builds a fresh controller the
 * caller owns.
 */
#include "PreviewControllers.h"

#include "ShellControllers.h"
#include "WQPresetsController.h"
#include "WQPreviewController.h"

void installPreviewControllers(ShellControllers& controllers) {
    controllers.wqPresetsController = [] { return std::make_unique<WQPresetsController>(); };
    controllers.wqPreviewController = [] { return std::make_unique<WQPreviewController>(); };
}
