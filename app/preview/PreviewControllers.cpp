#include "PreviewControllers.h"

#include "ShellControllers.h"
#include "WQPresetsController.h"

void installPreviewControllers(ShellControllers& controllers) {
    controllers.wqPresetsController = [] { return std::make_unique<WQPresetsController>(); };
}
