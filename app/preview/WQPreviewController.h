// WQPreviewController: the live preview of the adjustments window. A plain
// object without a window of its own, owned by the adjustments window, which
// hands it its outlets and the document's geometry, then sends it preview
// requests, view changes, zoom actions and mouse events.
//
// Threads: every render (a preview request, the rebuild after a size
// change, a loupe click) runs on the controller's own serial render queue,
// one at a time, the newest preview request replacing one that has not
// started. The render state (PreviewRenderer) lives on that queue; the GUI
// thread keeps its own copy of the sizes and of what is shown, and gets
// results, alerts and view changes back through MainQueue. The GUI thread
// never waits for the queue. `updateTMPreview` may be called from any
// thread; everything else on the GUI thread.
#pragma once

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

#include "PreviewInterfaces.h"
#include "PreviewLoupe.h"
#include "PreviewRenderer.h"
#include "PreviewSizes.h"
#include "SelectionMap.h"

class QAbstractButton;
class QAbstractSlider;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;
class MyDocument;
class SerialWorker;
class WQPreview;
class ITMPreviewLoupe;

class WQPreviewController : public QObject, public IWQPreviewController {
    Q_OBJECT
  public:
    WQPreviewController();
    ~WQPreviewController() override;

    // IWQPreviewController.
    void setInitPreviewObjectProperties(const QVariantMap& properties) override;
    void setBpr(int) override {}
    void setColorSyncProfileData(const QByteArray& icc) override { icc_ = icc; }
    void setIsLargeFileProc(int flag) override { isLargeFileProc_ = flag; }
    void setIsBatchPlugin(bool flag) override { isBatchPlugin_ = flag; }
    void initialiseAndSetPreviewSize() override;
    void updateTMPreview(const QVariantMap& request) override;
    void fitToWindow() override;
    void adjustScrollPreview() override;
    void changePreviewSizeLevelUpOrDown(bool up) override;
    void refreshResizingControls() override;
    void changePreviewZoomTo(int percent) override;
    int zoomForShownPercent(int shownPercent) override;
    QString shownZoomText() override;
    void changePreviewState(const QString& state) override;
    void displayHisto() override;
    int getPreviewSize() override;
    void updatePreviewSize() override;
    QVariantMap getScalingInfo(const QByteArray& settings) override;
    void parentWindowMouseDown(QPointF location) override;
    void parentWindowMouseMoved(QPointF location) override;
    int indexOfClickedSelectionAtPoint(QPointF point) override;
    int selectiveAdjustmentType() const override { return selectiveAdjustmentType_; }
    void setSelectiveAdjustmentType(int type) override { selectiveAdjustmentType_ = type; }
    void setToolType(int type) override { selectionToolType_ = type; }
    void setIsInBrushToolSession(bool) override {}
    bool isBilateralFilteredImageReady() const override { return isBilateralFilteredImageReady_; }
    void updateSelectionParametersList(QVariantList* list) override { selectionList_ = list; }
    bool hasReversiblePreviousSelection() override;
    QString undoBrushStroke(const QVariantMap& request) override;
    void adjustLocalAdjustmentMapsSelectionIndexBy(int difference, int firstIndex) override;
    void resetSelections() override;
    bool hasBrushStrokeInSelection(int selection, const QVariant& indexLastBrushMovement) override;
    int getSelectionIndexLastBrushStroke() override;
    void lassoSelectionDrawn(const QVariantMap& userInfo) override;
    void handleBrushToolActionsNotif(const QVariantMap& userInfo) override;
    QByteArray generateLocalAdjustmentMapAtSize(QSize size) override;
    std::shared_ptr<const KeptSelections> keptSelections() const override;
    void putBackSelections(const std::shared_ptr<const KeptSelections>& kept) override;
    quint64 selectionsRevision() const override { return selections_.revision(); }

    // Selective adjustments, read by the tests (GUI thread).
    const selection::SelectionMap& selectionMap() const { return selections_; }
    const selection::BrushSettings& brushSettings() const { return brush_; }
    // A brush step or a pointer move at `location` (view coordinates, y up);
    // `pressed` with the left button down, `press` for the press itself.
    void pointerAt(QPointF location, bool pressed, bool press);

    // Size arithmetic with this preview's view rectangle and limits.
    QSizeF previewDimForSizeLevel(int level, QSizeF orig) const;
    int sizeLevelForPreviewDim(QSizeF preview, QSizeF orig) const;
    void changeBasePreviewSizeLevelTo(int level);
    void sliderDoubleClicked();
    void savePreviewSize();
    void setEnabilityResizingControlsTo(bool on);
    void changeEnabilityZoomPlus(bool plus, bool minus);

    // State read by the window and the tests (GUI thread).
    int previewSizeLevel() const { return previewSizeLevel_; }
    PreviewSizes::LevelLimits levelLimits() const { return limits_; }
    QSize basePreviewSize() const { return {basePreviewW_, basePreviewH_}; }
    QSize tm3BasePreviewSize() const { return {tm3BasePreviewW_, tm3BasePreviewH_}; }
    QSize shownSize() const { return {previewW_, previewH_}; }
    float previewZoom() const { return previewZoom_; }
    int currentMethod() const { return curMethod_.load(); }
    bool isInit() const { return isInit_.load(); }
    // The last rendered base preview as displayed, its histogram's source.
    const QImage& calculatedBasePreview() const { return calculatedBasePreview_; }
    // The rendering as the view shows it: with a colour brush stroke being
    // painted, the current selection's pixels are marked over it.
    QImage shownRendering() const;
    // The reduced source photographs (the "Original" view's source).
    const QByteArray& basePreviewSourcePhotos() const { return sourcePhotos_; }
    const QByteArray& bilateralFilteredTm3Original() const { return bilateralFilteredTm3Original_; }
    const QString& previewState() const { return previewState_; }
    Qt::Alignment initialScrollAlignment() const { return initialScrollAlignment_; }

    // Waits, running the GUI event loop, until every queued render has run
    // and its result has been applied; false when `msecs` passed first.
    bool waitUntilIdle(int msecs = 60000);
    // Replaces the engine's dispatcher for the renders queued after this.
    void setDispatcherForTesting(HdrDispatcher dispatcher);

  private:
    struct Pending {
        int method = 0;
        QByteArray settings;
        std::optional<bool> sameCore, blendOnly;
        bool refreshLoupeOnly = false;
        bool isInit = false;
        // The loupe's detail to refresh with the same settings.
        std::optional<LoupeRequest> loupe;
    };
    // The document's loupe, or null.
    ITMPreviewLoupe* loupe() const;
    LoupeRequest loupeRequest(bool cropUpdate);
    void postLoupeJob(const LoupeRequest& q);
    QPointF loupeClick_;

    void postJob(std::function<std::function<void()>(PreviewRenderer&)> job);
    void scheduleRequest();
    // Rebuilds the inputs at the sizes now set and re-lays the view; on
    // failure restores the sizes and level in `restore`.
    struct SizeState {
        int level, baseW, baseH, tm3W, tm3H;
        float zoom;
    };
    SizeState sizeState() const;
    void restoreSizeState(const SizeState& s);
    void redimPreviewWindow(bool rebuild, QSizeF fromSize, bool isFit,
                            std::function<void(int result)> done);
    void relayView();
    void scrollPreviewToTop();
    // The zoom field: the shown size against the image's.
    void showZoom();
    void showRendered();
    void applyRender(const PreviewRenderResult& result, bool plain, bool isInit);
    // The loupe's detail, or a blank loupe for a photograph refused whole.
    void showLoupe(const PreviewRenderResult& result);
    // The method whose refusal of the whole photograph the user was last
    // told, until a render succeeds or the preview is set up again; 0 none.
    int refusalShownForMethod_ = 0;
    QImage imageOf(const QByteArray& bitmap, int w, int h) const;
    QImage calculateOriginalImage(bool split);
    void postHistogram(const QImage& image);
    void startSmoothing();
    QSizeF methodBaseSize() const;
    // Selective adjustments.
    int selectionCount() const { return selectionList_ ? int(selectionList_->size()) : 0; }
    QList<QByteArray> selectionBlocks() const;
    void syncSelectionSize();
    void refreshPreviewFor(const QString& reason);
    void publishSelectionMap();
    selection::SelectionMap selections_;
    selection::BrushSettings brush_;
    // The map and its size for the final processing's thread (under
    // pendingMutex_).
    QByteArray mapForProcessing_;
    QSize mapForProcessingSize_;

    // The queue and its state; the worker goes first, so no job outlives
    // the renderer.
    std::unique_ptr<PreviewRenderer> renderer_;
    std::unique_ptr<SerialWorker> worker_;
    std::unique_ptr<SerialWorker> smoother_;
    std::atomic<int> inFlight_{0};
    std::mutex pendingMutex_;
    std::optional<Pending> pending_;
    std::atomic<bool> previewOn_{true};
    // The "isInit" of the last request that reached the method check.
    std::atomic<bool> isInit_{false};
    // The last kept "Ravu Radedovo" block, for getScalingInfo from the
    // final processing's thread (under pendingMutex_).
    QByteArray radedovoParams_;

    // Document and outlets (references: the adjustments window keeps them).
    QPointer<MyDocument> doc_;
    QPointer<QObject> histoSender_;
    QPointer<QWidget> window_;
    QPointer<WQPreview> view_;
    QPointer<QWidget> boxPreviewFrame_;
    QPointer<QScrollArea> scrollPreview_;
    QPointer<QAbstractButton> chkPreview_, chkRefresh_, btnZoomPlus_, btnZoomMinus_,
        btnFitToScreen_;
    QPointer<QLabel> txtRefresh_;
    QPointer<QAbstractSlider> sldPreviewZoom_, sldBlendingOpacity_;
    QPointer<QLineEdit> txtPreviewZoom_;

    int wOrig_ = 0, hOrig_ = 0, rowStrideOrig_ = 0, spp_ = 3, iDocType_ = 0, bpsIn_ = 32;
    int kMax_ = 1, bpsSourcePhotos_ = 8, nbProc_ = 0;
    float pixMoy_ = 0;
    std::atomic<int> curMethod_{1};
    QByteArray listEvPerPhoto_;
    QByteArray icc_;
    int isLargeFileProc_ = 0;
    bool isBatchPlugin_ = false;
    int selectiveAdjustmentType_ = 0;
    // A colour brush stroke is being painted: the view marks the current
    // selection's pixels over the rendering until the button is let go.
    bool colourStrokeShown_ = false;
    int selectionToolType_ = 0;
    QVariantList* selectionList_ = nullptr;
    bool isBilateralFilteredImageReady_ = false;
    QByteArray bilateralFilteredOriginal_;
    // The middle photograph at the "Devareze Rivudorid" base size, the
    // brush's colour reference while the method is 3.
    QByteArray bilateralFilteredTm3Original_;

    QRectF previewViewInitRect_;
    int basePreviewW_ = 0, basePreviewH_ = 0, tm3BasePreviewW_ = 0, tm3BasePreviewH_ = 0;
    int previewW_ = 0, previewH_ = 0;
    float previewZoom_ = 1.0f;
    int previewSizeLevel_ = 0;
    PreviewSizes::LevelLimits limits_;
    // How the scroll view places a preview smaller than itself, as found at
    // set-up; centred while the size level is negative.
    Qt::Alignment initialScrollAlignment_ = Qt::AlignLeft | Qt::AlignTop;

    QImage calculatedBasePreview_;
    QByteArray sourcePhotos_;
    QString previewState_ = "Rendered";
    // What setEnabilityResizingControlsTo was last asked.
    bool resizingAllowed_ = true;
    quint64 sliderToken_ = 0;
};
