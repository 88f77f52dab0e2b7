/*
 * Sets six factories in the given ShellControllers, replacing what those members held. Nothing is
 * built here: each call of a factory makes a new controller without a parent, and the returned
 * unique_ptr makes the caller its owner.
 */
#include "InspectionControllers.h"

#include "EmbeddedSettings.h"
#include "HDRViewerController.h"
#include "HistogramController.h"
#include "InfoController.h"
#include "RemapController.h"
#include "ShellControllers.h"

void installInspectionControllers(ShellControllers& controllers) {
    controllers.histogramController = [] { return std::make_unique<HistogramController>(); };
    controllers.hist32Controller = [] { return std::make_unique<Hist32Controller>(); };
    controllers.infoController = [] { return std::make_unique<InfoController>(); };
    controllers.embeddedSettings = [] { return std::make_unique<EmbeddedSettings>(); };
    controllers.hdrViewerController = [] { return std::make_unique<HDRViewerController>(); };
    controllers.remapController = [] { return std::make_unique<RemapController>(); };
}
