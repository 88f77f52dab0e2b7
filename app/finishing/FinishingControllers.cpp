/*
 * Stores a maker that builds a new preview loupe whenever it is called.
 */
#include "FinishingControllers.h"

#include "ShellControllers.h"
#include "TMPreviewLoupe.h"

void installFinishingControllers(ShellControllers& controllers) {
    controllers.tmPreviewLoupe = [] { return std::make_unique<TMPreviewLoupe>(); };
}
