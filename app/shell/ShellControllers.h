// Where the window subsystems are wired together: one maker per controller
// that another subsystem creates. app/main installs the real ones; tests
// install fakes (tests/app/fakes). A maker that is not installed gives null,
// and callers treat that as "the window cannot be made".
#pragma once

#include "AdjustmentsInterfaces.h"
#include "BatchInterfaces.h"
#include "FinishingInterfaces.h"
#include "PreviewInterfaces.h"
#include "WorkflowInterfaces.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>

struct ShellControllers {
    template <class T>
    using Maker = std::function<std::unique_ptr<T>()>;

    Maker<IWQWindowController> wqWindowController;
    Maker<IProgressController> progressController;
    Maker<ILoadPhotosController> loadPhotosController;
    // Nib type 0 "Overview", 1 "AppBackground".
    std::function<std::unique_ptr<IOverviewController>(int nibType)> overviewController;
    Maker<IPrefController> prefController;
    Maker<IDeghostingController> deghostingController;
    Maker<IRawController> rawController;
    // The live preview and the preset panel that the adjustments window
    // embeds (they live in a room it does not link).
    Maker<IWQPreviewController> wqPreviewController;
    Maker<IWQPresetsController> wqPresetsController;
    // Nib type 1 with preview, 2 the batch settings panel.
    std::function<std::unique_ptr<ISettingsAdjustments>(int nibType)> settingsAdjustments;
    Maker<IAttentionController> attentionController;
    Maker<IFinalTouchController> finalTouchController;
    Maker<IHDRViewerController> hdrViewerController;
    Maker<IHistogramController> histogramController;
    Maker<IHist32Controller> hist32Controller;
    Maker<IInfoController> infoController;
    Maker<IEmbeddedSettings> embeddedSettings;
    Maker<IRemapController> remapController;
    Maker<ITMPreviewLoupe> tmPreviewLoupe;
    Maker<IBrushToolController> brushToolController;
    Maker<IBatchController> batchController;
    Maker<IConvertController> convertController;
    // The settings check of the adjustments room: the name of the first
    // setting of a block that no control of the method can give (not a
    // number, or outside its control's range), empty when every value fits.
    std::function<QString(const QByteArray& settings, int method)> settingOutOfRange;

    // The process's makers.
    static ShellControllers& shared();

    // Calls a maker when installed; null otherwise.
    template <class T>
    static std::unique_ptr<T> make(const Maker<T>& maker) {
        return maker ? maker() : nullptr;
    }
};
