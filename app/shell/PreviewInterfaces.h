// What the adjustments window, the brush panel and the preview view use of
// the preview and preset panels (subsystem 9): the embedded preview
// controller (WQPreviewController) and the embedded preset panel
// (WQPresetsController). Neither owns a window of its own.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QPointF>
#include <QSize>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <memory>

// A copy of the selections of a preview (their map and its history), as the
// preview keeps them; only the preview that made it reads it.
struct KeptSelections;

class IWQPreviewController {
  public:
    virtual ~IWQPreviewController() = default;

    // Set-up and display.
    virtual void setInitPreviewObjectProperties(const QVariantMap& properties) = 0;
    virtual void setBpr(int bytesPerRow) = 0;
    virtual void setColorSyncProfileData(const QByteArray& icc) = 0;
    virtual void setIsLargeFileProc(int flag) = 0;
    virtual void setIsBatchPlugin(bool flag) = 0;
    virtual void initialiseAndSetPreviewSize() = 0;
    // {tmMethod, baseHdrRenderingParamData, isSameCoreHdrParam,
    // needsBlendingOnly, RefreshLoupeOnly, isInit}; may be called from any
    // thread. Queues the request on the preview's own render queue (a newer
    // request replaces one that has not started) and returns at once; the
    // result reaches the view on the GUI thread.
    virtual void updateTMPreview(const QVariantMap& request) = 0;
    virtual void fitToWindow() = 0;
    virtual void adjustScrollPreview() = 0;
    virtual void changePreviewSizeLevelUpOrDown(bool up) = 0;
    // Sets the zoom "+", "-" and "Fit" as the preview last decided them
    // (off while it resizes, shows the photograph or a selection is being
    // drawn; "+" off at the largest size, "-" at the smallest), after the
    // window turned them all off for a while.
    virtual void refreshResizingControls() {}
    virtual void changePreviewZoomTo(int percent) = 0;
    // The zoom field reads the shown image against the full image: the
    // magnification (percent of the base preview) nearest to showing it at
    // `shownPercent`, and the field's text for the image as shown.
    virtual int zoomForShownPercent(int shownPercent) { return shownPercent; }
    virtual QString shownZoomText() { return {}; }
    // "Rendered", "Original" or "Split".
    virtual void changePreviewState(const QString& state) = 0;
    virtual void displayHisto() = 0;
    virtual int getPreviewSize() = 0;
    virtual void updatePreviewSize() = 0;
    // {FloorForScaling, CeilForScaling}, or empty.
    virtual QVariantMap getScalingInfo(const QByteArray& settings) = 0;

    // Mouse events of the adjustments window, in preview view coordinates.
    virtual void parentWindowMouseDown(QPointF location) = 0;
    virtual void parentWindowMouseMoved(QPointF location) = 0;

    // Selective adjustments.
    // Index of the selection painted at `point`; -1 when only one selection
    // exists or none is painted there, -2 without a selection map, -4 when
    // memory runs out.
    virtual int indexOfClickedSelectionAtPoint(QPointF point) = 0;
    virtual int selectiveAdjustmentType() const = 0;
    virtual void setSelectiveAdjustmentType(int type) = 0;
    virtual void setToolType(int type) = 0;
    virtual void setIsInBrushToolSession(bool flag) = 0;
    virtual bool isBilateralFilteredImageReady() const = 0;
    virtual void updateSelectionParametersList(QVariantList* list) = 0;
    virtual bool hasReversiblePreviousSelection() = 0;
    // "IsNotLastInSelection", "ReachedEndOfClickedSelection" or null.
    virtual QString undoBrushStroke(const QVariantMap& request) = 0;
    virtual void adjustLocalAdjustmentMapsSelectionIndexBy(int difference, int firstIndex) = 0;
    virtual void resetSelections() = 0;
    virtual bool hasBrushStrokeInSelection(int selection,
                                           const QVariant& indexLastBrushMovement) = 0;
    virtual int getSelectionIndexLastBrushStroke() = 0;
    virtual void lassoSelectionDrawn(const QVariantMap& userInfo) = 0;
    virtual void handleBrushToolActionsNotif(const QVariantMap& userInfo) = 0;
    // The selection map at `size` (width x height x 2 bytes), or null.
    virtual QByteArray generateLocalAdjustmentMapAtSize(QSize size) = 0;
    // The selections as they are, so that what an undo takes can be put
    // back; null when the preview keeps none. putBackSelections() makes them
    // the selections again and renders the preview with them.
    virtual std::shared_ptr<const KeptSelections> keptSelections() const { return nullptr; }
    virtual void putBackSelections(const std::shared_ptr<const KeptSelections>&) {}
    // Changes with every change of the selections (map, size or history).
    virtual quint64 selectionsRevision() const { return 0; }
};

class IWQPresetsController {
  public:
    virtual ~IWQPresetsController() = default;
    virtual void setPresetsControllerObjectsAndProperties(const QVariantMap& properties) = 0;
    virtual void setBpr(int bytesPerRow) = 0;
    virtual void setColorSyncProfileData(const QByteArray& icc) = 0;
    virtual void setIsBatchPlugin(bool flag) = 0;
    // Renders the thumbnails on a thread of its own; posts
    // "PresetThumbsLoaded" when done.
    virtual void initialiseAndLoadPresetThumbnails() = 0;
    virtual int thumbRefreshingInProgressNumber() const = 0;
    virtual void setNeedToClose(bool flag) = 0;
    virtual void refreshPresetList() = 0;
    // "ShowBuiltin" or "ShowCustom".
    virtual void changePresetType(const QString& type) = 0;
    virtual void changePresetCategory() = 0;
    // "ChangeThumbnailsSize" or "ChangeThumbnailsColumn".
    virtual void adjustThumbnailDisplay(const QString& change, bool isInit) = 0;
    virtual void showHideCollection(bool show) = 0;
    virtual void checkNeedScroller() = 0;
    virtual bool needsResizeWindowForThumbnails() const = 0;
    // +1 / -1: next or previous thumbnail.
    virtual void receivedArrowKeyDown(int step) = 0;
};
