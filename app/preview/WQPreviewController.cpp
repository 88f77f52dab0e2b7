/*
 * Keeps the adjustments window's preview in step with its settings: it renders the document at a
 * reduced base size, shows the picture with its histogram, and handles zoom, the loupe and brush
 * or lasso selections. The renderer is touched only in jobs of one serial queue: GUI code copies
 * what a job needs and the job returns a closure that updates the views. Settings requests merge
 * into one pending request, while size changes go through redimPreviewWindow, which rebuilds the
 * inputs before rendering. Properties must be set before initialiseAndSetPreviewSize, which
 * derives the level limits from them. pendingMutex_ guards the state shared between threads.
 */
#include "WQPreviewController.h"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QGuiApplication>
#include <QColorSpace>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QWidget>

#include <algorithm>
#include <limits>
#include <cstring>

#include "Alerts.h"
#include "AppPaths.h"
#include "DocumentCommands.h"
#include "MainQueue.h"
#include "MergeToHDR.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "PreviewInputs.h"
#include "PreviewLoupe.h"
#include "ShellControllers.h"
#include "AdjustmentsInterfaces.h"
#include "FinishingInterfaces.h"
#include "Keys.h"
#include "SerialWorker.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreview.h"
#include "wq_bilateral.h"

namespace {

// Reads a widget or object out of the property map. A missing key, a null pointer or an object of
// another class gives nullptr, so callers test the result before using it.
template <class T>
T* outlet(const QVariantMap& properties, const char* key) {
    return qobject_cast<T*>(qvariant_cast<QObject*>(properties.value(key)));
}

// Methods 1 to 4 and 10 to 15 have a preview rendering. For another number, such as 7,
// updateTMPreview records the init flag and stops, leaving the current method and the pending
// request as they were.
bool isRenderedMethod(int m) {
    return (m >= 1 && m <= 4) || (m >= 10 && m <= 15);
}

}  // namespace

// The renderer and its queue are separate from the smoothing queue, so a long bilateral filter
// does not hold up renders. The observer captures this, which is why the destructor has to remove
// it by its token.
WQPreviewController::WQPreviewController()
    : renderer_(std::make_unique<PreviewRenderer>()),
      worker_(std::make_unique<SerialWorker>()),
      smoother_(std::make_unique<SerialWorker>()) {
    sliderToken_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kSliderDoubleClicked,
        [this](const Notification&) { sliderDoubleClicked(); });
}

WQPreviewController::~WQPreviewController() {
    // Removed first, so that a slider double-click can no longer call into an object that is being
    // taken apart.
    NotificationCenter::defaultCenter().removeObserver(sliderToken_);
    // The queues stop and join before the render state goes.
    smoother_.reset();
    worker_.reset();
}

// Takes a partial update: a key that is absent leaves its member unchanged, so the method can be
// called again with just a few properties. The order of the reads matters where one value feeds
// another, as the base and original sizes do for the method 3 size.
void WQPreviewController::setInitPreviewObjectProperties(const QVariantMap& p) {
    if (p.contains("wOrig")) wOrig_ = p.value("wOrig").toInt();
    if (p.contains("hOrig")) hOrig_ = p.value("hOrig").toInt();
    if (p.contains("basePreviewW")) {
        basePreviewW_ = p.value("basePreviewW").toInt();
        previewViewInitRect_.setWidth(basePreviewW_);
    }
    if (p.contains("basePreviewH")) {
        basePreviewH_ = p.value("basePreviewH").toInt();
        previewViewInitRect_.setHeight(basePreviewH_);
    }
    // Recomputed on each call, after both sizes have been read, so the method 3 size follows
    // whichever of them the caller changed.
    const QSizeF tm3 = PreviewSizes::tm3BasePreviewSize(QSizeF(basePreviewW_, basePreviewH_),
                                                        QSizeF(wOrig_, hOrig_));
    tm3BasePreviewW_ = int(tm3.width()), tm3BasePreviewH_ = int(tm3.height());
    if (p.contains("basePreviewX"))
        previewViewInitRect_.moveLeft(p.value("basePreviewX").toDouble());
    if (p.contains("basePreviewY"))
        previewViewInitRect_.moveTop(p.value("basePreviewY").toDouble());
    if (p.contains("sppImage")) spp_ = p.value("sppImage").toInt();
    if (p.contains("imagesCount")) kMax_ = p.value("imagesCount").toInt();
    // At least one photograph is assumed from here on: the code treats a count below 2 as a single
    // image and takes index 0 for it.
    if (kMax_ < 1) kMax_ = 1;
    if (p.contains("rowStrideOrig")) rowStrideOrig_ = p.value("rowStrideOrig").toInt();
    if (p.contains("docType")) iDocType_ = p.value("docType").toInt();
    // The sample depth follows the document type: type 0 gives 32 bits, type 1 gives 16, and other
    // types give 8. It is recomputed even when docType was not among the properties.
    bpsIn_ = iDocType_ == 0 ? 32 : (iDocType_ == 1 ? 16 : 8);
    if (p.contains("nbProc")) nbProc_ = p.value("nbProc").toInt();
    if (p.contains("CurrentMethod")) curMethod_ = p.value("CurrentMethod").toInt();
    if (p.contains("bpsSourcePhotos")) bpsSourcePhotos_ = p.value("bpsSourcePhotos").toInt();
    if (p.contains("hdrImageAverage")) pixMoy_ = p.value("hdrImageAverage").toFloat();
    if (p.contains("docuForImage")) doc_ = outlet<MyDocument>(p, "docuForImage");
    if (p.contains("adjustAndPreviewWindow"))
        window_ = outlet<QWidget>(p, "adjustAndPreviewWindow");
    if (p.contains("wqPreviewView")) view_ = outlet<WQPreview>(p, "wqPreviewView");
    if (p.contains("boxPreviewFrame")) boxPreviewFrame_ = outlet<QWidget>(p, "boxPreviewFrame");
    if (p.contains("scrollPreview")) {
        scrollPreview_ = outlet<QScrollArea>(p, "scrollPreview");
        // Remembered because changeBasePreviewSizeLevelTo centres the picture below level 0 and
        // has to return to this alignment at level 0 and above.
        if (scrollPreview_) initialScrollAlignment_ = scrollPreview_->alignment();
    }
    if (p.contains("chkPreview")) chkPreview_ = outlet<QAbstractButton>(p, "chkPreview");
    if (p.contains("txtRefresh")) txtRefresh_ = outlet<QLabel>(p, "txtRefresh");
    if (p.contains("sldPreviewZoom"))
        sldPreviewZoom_ = outlet<QAbstractSlider>(p, "sldPreviewZoom");
    if (p.contains("sldBlendingOpacity"))
        sldBlendingOpacity_ = outlet<QAbstractSlider>(p, "sldBlendingOpacity");
    if (p.contains("btnZoomPlus")) btnZoomPlus_ = outlet<QAbstractButton>(p, "btnZoomPlus");
    if (p.contains("btnZoomMinus")) btnZoomMinus_ = outlet<QAbstractButton>(p, "btnZoomMinus");
    if (p.contains("btnFitToScreen"))
        btnFitToScreen_ = outlet<QAbstractButton>(p, "btnFitToScreen");
    if (p.contains("chkRefresh")) chkRefresh_ = outlet<QAbstractButton>(p, "chkRefresh");
    if (p.contains("txtPreviewZoom")) txtPreviewZoom_ = outlet<QLineEdit>(p, "txtPreviewZoom");
    if (p.contains("listEvPerPhoto")) listEvPerPhoto_ = p.value("listEvPerPhoto").toByteArray();
    // The histogram panel listens to the adjustments window's controller.
    if (p.contains("settingsAdjustments"))
        histoSender_ = qvariant_cast<QObject*>(p.value("settingsAdjustments"));
    // The box's state is mirrored in an atomic flag because render jobs read it off the GUI
    // thread, where the widget itself must not be touched.
    if (chkPreview_) {
        previewOn_ = chkPreview_->isChecked();
        connect(chkPreview_, &QAbstractButton::toggled, this, [this](bool on) { previewOn_ = on; });
    }
}

// Prepares a newly opened window from the properties already set: level limits, label, zoom
// display and pointer tracking. It renders nothing itself; the first picture comes from a later
// request or rebuild.
void WQPreviewController::initialiseAndSetPreviewSize() {
    limits_ = PreviewSizes::levelLimits(wOrig_, hOrig_, previewViewInitRect_.size());
    if (view_) view_->setPreviewClicked(0);
    if (txtRefresh_) {
        txtRefresh_->setText(tr("Refreshing..."));
        txtRefresh_->setStyleSheet("color: green");
        txtRefresh_->hide();
    }
    // The renderer's caches are cleared by a job and not directly, since a render may be using
    // them on the queue. Emptying wholePhotograph makes the next settings render judge the
    // photograph afresh instead of keeping a verdict from an earlier document.
    postJob([](PreviewRenderer& r) {
        r.savedLumParamData.clear();
        r.savedConversionFigures.reset();
        r.wholePhotograph.reset();
        return std::function<void()>();
    });
    refusalShownForMethod_ = 0;
    showZoom();
    if (sldPreviewZoom_) sldPreviewZoom_->setValue(int(previewZoom_ * 100));
    // A double-click on the zoom slider brings it back to 100.
    if (auto* slider = qobject_cast<WQSlider*>(sldPreviewZoom_.data()))
        slider->setDefaultValue(100);
    if (isLargeFileProc_) {
        if (chkPreview_) chkPreview_->setEnabled(false);
        if (chkRefresh_) chkRefresh_->setEnabled(false);
    } else if (window_ && doc_ && doc_->wImage() > 400 && doc_->hImage() > 400) {
        // Tracking delivers mouse moves without a pressed button, which the hover square needs.
        // That square stands for 400 image pixels (see pointerAt), so an image with a side of 400
        // or less has no room for it.
        window_->setMouseTracking(true);
    }
}

// ---- the render queue ----

void WQPreviewController::postJob(std::function<std::function<void()>(PreviewRenderer&)> job) {
    // Counted before posting, so waitUntilIdle called right afterwards already sees the job. The
    // count comes down after the closure has run on the GUI thread, so reaching zero means that
    // the results have been applied as well as computed.
    ++inFlight_;
    worker_->post(
        this,
        [this, job = std::move(job)](const CancelToken&) -> SerialWorker::Finish {
            // Runs on the worker, where the renderer may be used but widgets may not. Whatever has
            // to reach a view is returned as a closure; an empty one means there is nothing to
            // show.
            std::function<void()> finish = job(*renderer_);
            return [this, finish = std::move(finish)] {
                if (finish) finish();
                --inFlight_;
            };
        },
        [this](const JobFailure&) {
            // The preview keeps its last picture; the queue must still empty,
            // or whoever waits for it (Process, the window's close) waits on.
            --inFlight_;
        });
}

// Waits for posted jobs and their closures, and returns false once more than msecs have passed. It
// has to keep processing events, because the closures that lower the count are delivered through
// the event loop: a plain sleep here would never see the queue empty. User events are handled
// meanwhile, so callers must expect state to change during the wait.
bool WQPreviewController::waitUntilIdle(int msecs) {
    QElapsedTimer t;
    t.start();
    while (inFlight_.load() > 0) {
        if (t.elapsed() > msecs) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

// Goes through the queue so that jobs already posted keep the dispatcher they were posted under,
// and the renderer is not changed in the middle of a render.
void WQPreviewController::setDispatcherForTesting(HdrDispatcher dispatcher) {
    postJob([dispatcher = std::move(dispatcher)](PreviewRenderer& r) {
        r.setDispatcher(dispatcher);
        return std::function<void()>();
    });
}

// Entry point for a settings change, callable from any thread. It stores the request as the single
// pending one and then schedules a job on the GUI thread. Requests arriving faster than renders
// finish therefore collapse into the newest settings instead of queueing up.
void WQPreviewController::updateTMPreview(const QVariantMap& request) {
    if (!previewOn_.load() || !request.contains("tmMethod")) return;
    const int method = request.value("tmMethod").toInt();
    Pending p;
    // The flag follows every request that reaches this far, rendered or not.
    p.isInit = request.value("isInit").toInt() == 1;
    isInit_ = p.isInit;
    if (!isRenderedMethod(method)) return;
    p.method = method;
    p.settings = request.value("baseHdrRenderingParamData").toByteArray();
    // Left unset when the request does not mention the key. The job then keeps the value the
    // renderer already has, which is different from being told false.
    if (request.contains("isSameCoreHdrParam"))
        p.sameCore = request.value("isSameCoreHdrParam").toInt() != 0;
    if (request.contains("needsBlendingOnly"))
        p.blendOnly = request.value("needsBlendingOnly").toInt() != 0;
    p.refreshLoupeOnly = request.value("RefreshLoupeOnly").toInt() == 1;
    curMethod_ = method;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        if (pending_) {
            // A request that never ran still counts: its core change or its
            // change beyond the blend must reach the render that replaces it.
            auto both = [](std::optional<bool> older, std::optional<bool> newer) {
                if (!newer) return older;
                if (!older) return newer;
                return std::optional<bool>(*older && *newer);
            };
            p.sameCore = both(pending_->sameCore, p.sameCore);
            p.blendOnly = both(pending_->blendOnly, p.blendOnly);
            // The render is skipped only if both requests asked for the loupe alone. Otherwise a
            // loupe refresh arriving after a settings change would swallow that change.
            p.refreshLoupeOnly = p.refreshLoupeOnly && pending_->refreshLoupeOnly;
        }
        pending_ = p;
    }
    if (MainQueue::isMainThread()) {
        scheduleRequest();
    } else {
        // The guarded pointer covers a controller destroyed before the main queue gets to this
        // call.
        QPointer<WQPreviewController> guard(this);
        MainQueue::async([guard] {
            if (guard) guard->scheduleRequest();
        });
    }
}

// Runs on the GUI thread: it collects what widgets and document hold now and posts the job that
// takes the pending request. One job is posted per call, but the first to run empties the slot.
// Three requests made during a long render thus give three jobs, of which one renders and two
// return at once.
void WQPreviewController::scheduleRequest() {
    const UserDefaults& d = UserDefaults::standard();
    // Refreshing on release applies when the key has been stored with 0. Without a stored value
    // the preview refreshes continuously.
    const bool onRelease = d.hasKey(DefaultsKey::kRefreshContinuouslyV6) &&
                           d.integerForKey(DefaultsKey::kRefreshContinuouslyV6, 1) == 0;
    std::optional<LoupeRequest> loupeAsk;
    if (loupe()) loupeAsk = loupeRequest(false);
    // "Refreshing..." stands while a render that the user waits for runs
    // (refreshing on release, outside the window's first settings).
    bool pendingIsInit = false;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        pendingIsInit = pending_ && pending_->isInit;
    }
    if (txtRefresh_ && onRelease && !pendingIsInit && selectiveAdjustmentType_ == 0) {
        // Repainted immediately instead of at the next paint event, so the label is on screen
        // while the render is being prepared.
        txtRefresh_->show();
        txtRefresh_->repaint();
    }
    // The selections as they are now, so a later edit never races the render.
    const QList<QByteArray> selectionBlocksNow = selectionBlocks();
    const QByteArray mapNow = selections_.map();
    // A photograph's document image, should the render have to judge it
    // whole first: held, not copied (a document's bitmap is replaced, never
    // changed in place), and read only then.
    std::shared_ptr<const WQBitmap> photograph;
    if (iDocType_ != 0 && doc_) photograph = doc_->imageDataLDR();
    // Its verdict is the preset thumbnails' too: whoever needs it first
    // measures it.
    std::shared_ptr<WholePhotographVerdict> verdict = sharedVerdictFor(photograph);
    postJob([this, onRelease, loupeAsk, selectionBlocksNow, mapNow, photograph,
             verdict](PreviewRenderer& r) -> std::function<void()> {
        r.selectionParametersList = selectionBlocksNow;
        r.localAdjustmentMap = mapNow;
        Pending p;
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // An earlier job has already taken the request, together with the newer settings
            // merged into it, so nothing is left to render.
            if (!pending_) return {};
            p = *pending_;
            pending_.reset();
        }
        p.loupe = loupeAsk;
        r.curMethod = p.method;
        r.baseHdrRenderingParamData = p.settings;
        // The two flags are written only when some request stated them; otherwise the renderer's
        // own values from the previous job stand.
        if (p.sameCore) r.isSameCoreHdrParam = *p.sameCore;
        if (p.blendOnly) r.needsBlendingOnly = *p.blendOnly;
        r.isInit = p.isInit;
        r.refreshOnlyOnRelease = onRelease;
        // The shared verdict is attached before the judging below, so that its outcome lands where
        // the thumbnails can find it too. The judging is skipped once wholePhotograph is set,
        // hence it costs one pass over the full image and not one per render.
        if (photograph) r.shareVerdict(verdict);
        if (photograph && !r.wholePhotograph)
            r.judgeWholePhotograph(
                QByteArray::fromRawData(reinterpret_cast<const char*>(photograph->pixels.data()),
                                        qint64(photograph->pixels.size())));
        // The loupe is computed before the preview but shown after it. Its closure runs behind
        // applyRender, so when a photograph is refused the alert explaining it comes before the
        // loupe goes blank.
        std::function<void()> loupeFinish;
        if (p.loupe) {
            PreviewRenderResult lr = calculateLoupeImage(r, *p.loupe);
            if (!lr.bitmap.isEmpty() || lr.wholePhotographRefused)
                loupeFinish = [this, lr = std::move(lr)] { showLoupe(lr); };
        }
        // A loupe refresh ends here: the preview picture, its histogram and the stored parameters
        // stay as they are.
        if (p.refreshLoupeOnly) return loupeFinish;
        PreviewRenderResult res = r.render({});
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            // Copied out under the lock because getScalingInfo reads the parameters from outside
            // the queue, where the renderer's own member may be changing.
            radedovoParams_ = r.radedovoParams;
        }
        const bool isInit = p.isInit;
        return [this, res = std::move(res), isInit, loupeFinish] {
            applyRender(res, true, isInit);
            if (loupeFinish) loupeFinish();
        };
    });
}

// Takes a finished result on the GUI thread. The refresh label goes first, then a refusal or
// another alert is told, and only a non-empty bitmap replaces the base preview. With plain false,
// as for rebuilds and brush strokes, the picture is updated but the histogram is left alone;
// isInit additionally opens the histogram panel.
void WQPreviewController::applyRender(const PreviewRenderResult& res, bool plain, bool isInit) {
    if (res.refreshLabelShown && txtRefresh_ && selectiveAdjustmentType_ == 0) {
        txtRefresh_->hide();
        txtRefresh_->repaint();
    }
    // A render of another method ends the refusal told.
    if (res.method != 0 && res.method != refusalShownForMethod_) refusalShownForMethod_ = 0;
    if (res.wholePhotographRefused) {
        // Every render of this photograph by this method is refused alike,
        // at any size and with any settings: the refusal is told once, and
        // again only after a render of another method or of another
        // photograph. No picture of another rendering stays in its place.
        calculatedBasePreview_ = QImage();
        if (previewState_ == "Rendered" && view_) view_->setImage(QImage());
        if (refusalShownForMethod_ == res.method) return;
        // Noted before the alert: while it waits for the user, the results
        // of the renders queued behind this one arrive.
        refusalShownForMethod_ = res.method;
        Alerts::show(res.alertText, res.alertInformative, tr("OK"));
        return;
    }
    if (!res.alertText.isEmpty()) Alerts::show(res.alertText, res.alertInformative, tr("OK"));
    // Without a bitmap the last good picture stays in place. This also covers the empty result of
    // a rebuild made while the preview box is off.
    if (res.bitmap.isEmpty()) return;
    refusalShownForMethod_ = 0;
    calculatedBasePreview_ = imageOf(res.bitmap, res.width, res.height);
    if (previewState_ == "Rendered" && view_) view_->setImage(shownRendering());
    if (!plain) return;
    // The histogram is measured on the rendering itself and not on shownRendering, which may carry
    // the red stroke mark.
    postHistogram(calculatedBasePreview_);
    if (isInit && !isBatchPlugin_ && !UserDefaults::standard().isNo(DefaultsKey::kShowHistogram) &&
        doc_)
        DocumentCommands::viewHistogram(*doc_);
}

// Returns the rendering, with the colour stroke being painted tinted on top when there is one. The
// map holds two bytes per pixel, a strength and a selection number, and must match the picture's
// size exactly; at another size the pixels would not correspond, so the rendering is returned
// unmarked.
QImage WQPreviewController::shownRendering() const {
    if (!colourStrokeShown_ || selectiveAdjustmentType_ != 1) return calculatedBasePreview_;
    const int W = selections_.width(), H = selections_.height();
    const QByteArray& map = selections_.map();
    if (calculatedBasePreview_.size() != QSize(W, H) || map.size() != qint64(2) * W * H)
        return calculatedBasePreview_;
    // A colour selection starts with settings that may render exactly as the
    // rest of the picture: without a mark its stroke would not show while it
    // is painted, as the blending brush's does. The mark is the view's only:
    // the rendering, its histogram and Process never see it.
    QImage shown = calculatedBasePreview_.convertToFormat(QImage::Format_RGB888);
    const int current = selectionCount() - 1;
    const auto* m = reinterpret_cast<const uchar*>(map.constData());
    for (int y = 0; y < H; ++y) {
        uchar* px = shown.scanLine(y);
        for (int x = 0; x < W; ++x, px += 3, m += 2) {
            // Pixels outside the stroke or belonging to an earlier selection are left alone, so
            // just the newest selection is marked. The pointers still advance, as they are stepped
            // in the loop header.
            if (m[0] == 0 || m[1] != current) continue;
            // Up to half-way towards a warm red, after the stroke's strength.
            const int a = m[0] / 2;
            const int mark[3] = {255, 64, 48};
            // Worked example: strength 200 gives a = 100, so a red value of 55 becomes 55 + (255 -
            // 55) * 100 / 255 = 133. At full strength a is 127, just under half-way, so the
            // picture stays visible through the mark.
            for (int c = 0; c < 3; ++c) px[c] = uchar(px[c] + (mark[c] - px[c]) * a / 255);
        }
    }
    return shown;
}

// Turns packed pixels into an image that owns its memory. Width and height must be positive, since
// they divide the byte count.
QImage WQPreviewController::imageOf(const QByteArray& bitmap, int w, int h) const {
    // The channel count is derived from the size: 180000 bytes at 300 x 200 give 3, and 60000 give
    // 1.
    const int spp = int(bitmap.size() / (qint64(w) * h));
    const QImage::Format format = spp == 1 ? QImage::Format_Grayscale8 : QImage::Format_RGB888;
    // The row length is passed explicitly because the rows are packed, while QImage would
    // otherwise assume rows padded to four bytes. This image merely points into the byte array, so
    // the deep copy below is what may outlive it.
    QImage image(reinterpret_cast<const uchar*>(bitmap.constData()), w, h, w * spp, format);
    QImage copy = image.copy();
    if (!icc_.isEmpty()) {
        const QColorSpace cs = QColorSpace::fromIccProfile(icc_);
        // A profile that cannot be parsed leaves the image untagged; the pixels themselves are not
        // converted in either case.
        if (cs.isValid()) copy.setColorSpace(cs);
    }
    return copy;
}

QVariantMap WQPreviewController::getScalingInfo(const QByteArray& settings) {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    return radedovoScalingInfo(radedovoParams_, settings);
}

// ---- histogram and views ----

void WQPreviewController::postHistogram(const QImage& image) {
    if (image.isNull()) return;
    const int spp = image.format() == QImage::Format_Grayscale8 ? 1 : 3;
    // QImage pads its rows to four bytes, which the histogram function must not count: at 101
    // pixels of 3 bytes a row has 303 bytes of picture but takes 304. The rows are therefore
    // copied out one by one without the padding.
    QByteArray packed(qint64(image.width()) * image.height() * spp, '\0');
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(packed.data() + qint64(y) * image.width() * spp, image.constScanLine(y),
                    size_t(image.width()) * spp);
    const QByteArray histo = previewHistogram(packed, image.width(), image.height(), spp);
    if (histo.isEmpty()) return;
    // The notification is sent in the name of the adjustments window's controller when there is
    // one, as that is the sender the panel filters on; this object stands in otherwise.
    NotificationCenter::defaultCenter().post(
        NotificationName::kHistoUpdated,
        histoSender_ ? static_cast<const void*>(histoSender_.data()) : this,
        {{"histoData", histo}, {"updateHistMax", "YES"}});
}

void WQPreviewController::displayHisto() {
    postHistogram(calculatedBasePreview_);
}

// Switches the view between the rendering, the original photograph and both side by side. Zoom and
// resizing controls work just for the rendering and are disabled in the other two states. Renders
// that arrive in those states still update the base preview, and it is shown on the return to
// "Rendered".
void WQPreviewController::changePreviewState(const QString& state) {
    if (state == "Rendered") {
        previewState_ = state;
        if (sldPreviewZoom_) sldPreviewZoom_->setEnabled(true);
        if (txtPreviewZoom_) txtPreviewZoom_->setEnabled(true);
        setEnabilityResizingControlsTo(true);
        if (!isLargeFileProc_ && wOrig_ > 400 && hOrig_ > 400) {
            if (window_) window_->setMouseTracking(true);
            // The magnifier cursor announces that a click opens the loupe. While a selection tool
            // is active a click paints instead, so the cursor is not turned on.
            if (view_ && selectiveAdjustmentType_ == 0) view_->setShowMagnifCursor(true);
        }
        if (view_) view_->setImage(calculatedBasePreview_);
        postHistogram(calculatedBasePreview_);
    } else if (state == "Original" || state == "Split") {
        if (sldPreviewZoom_) sldPreviewZoom_->setEnabled(false);
        if (txtPreviewZoom_) txtPreviewZoom_->setEnabled(false);
        setEnabilityResizingControlsTo(false);
        if (window_) window_->setMouseTracking(false);
        if (view_) view_->setShowMagnifCursor(false);
        const QImage image = calculateOriginalImage(state == "Split");
        previewState_ = state;
        if (view_) view_->setImage(image);
    }
    if (view_) view_->update();
}

// Builds the picture for "Original" or "Split" from the reduced source photographs, or returns a
// null image when these, or the rendering a split needs, are not there yet. Just the unsplit
// original posts its histogram.
QImage WQPreviewController::calculateOriginalImage(bool split) {
    if (sourcePhotos_.isEmpty() || (split && calculatedBasePreview_.isNull())) return {};
    const int w = basePreviewW_, h = basePreviewH_;
    // The photographs lie one after another, one of these blocks each. With three photographs and
    // the middle index 1, the second block is cut out, so at least two blocks must be present.
    const qint64 one = qint64(w) * h * spp_;
    int index = 0;
    if (kMax_ >= 2 && doc_) index = middlePhotograph(kMax_, doc_->orderedPhotosArr());
    if (w < 1 || h < 1 || sourcePhotos_.size() < one * (index + 1)) return {};
    const QImage original = imageOf(sourcePhotos_.mid(one * index, one), w, h);
    if (!split) {
        postHistogram(original);
        // Stretched from the base size to the shown size, because the zoom magnifies the picture
        // without changing the base inputs.
        return original.scaled(previewW_, previewH_);
    }
    // The photograph on the left, the preview on the right, at the shown
    // size. The preview is the rendered one even when the view shows the
    // "Original" at the moment (a switch from one to the other).
    const QImage& shown = calculatedBasePreview_;
    const int sw = previewW_ > 0 ? previewW_ : shown.width();
    const int sh = previewH_ > 0 ? previewH_ : shown.height();
    // The canvas takes the photograph's format, so a grey original gives a grey split picture.
    QImage out(sw, sh, original.format());
    out.fill(Qt::black);
    QPainter painter(&out);
    // Source mode replaces the canvas pixels outright, with no blending against the black fill.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    const QImage left = original.size() == QSize(sw, sh) ? original : original.scaled(sw, sh);
    const QImage right = shown.size() == QSize(sw, sh) ? shown : shown.scaled(sw, sh);
    // The right part takes the remainder of an odd width: 801 pixels split into 400 and 401,
    // leaving no uncovered column in the middle.
    painter.drawImage(QRect(0, 0, sw / 2, sh), left, QRect(0, 0, sw / 2, sh));
    painter.drawImage(QRect(sw / 2, 0, sw - sw / 2, sh), right, QRect(sw / 2, 0, sw - sw / 2, sh));
    painter.end();
    return out;
}

// ---- sizes ----

QSizeF WQPreviewController::previewDimForSizeLevel(int level, QSizeF orig) const {
    return PreviewSizes::previewDimForSizeLevel(level, orig, previewViewInitRect_.width());
}

int WQPreviewController::sizeLevelForPreviewDim(QSizeF preview, QSizeF orig) const {
    return PreviewSizes::sizeLevelForPreviewDim(preview, orig, previewViewInitRect_.width(),
                                                limits_);
}

// The size at which the current method renders. Method 3 has its own; the others share the base
// size. The selection map is kept at this size too, so a change of method can change the map size
// required.
QSizeF WQPreviewController::methodBaseSize() const {
    return curMethod_.load() == 3 ? QSizeF(tm3BasePreviewW_, tm3BasePreviewH_)
                                  : QSizeF(basePreviewW_, basePreviewH_);
}

// Returns the number of pixels, width times height, and not a side length: 600 x 400 gives 240000.
int WQPreviewController::getPreviewSize() {
    const QSizeF s = methodBaseSize();
    return int(s.width()) * int(s.height());
}

WQPreviewController::SizeState WQPreviewController::sizeState() const {
    return {previewSizeLevel_, basePreviewW_,    basePreviewH_,
            tm3BasePreviewW_,  tm3BasePreviewH_, previewZoom_};
}

// Puts a saved state back after a failed resize. The shown size is derived again from the restored
// base and zoom, so it cannot disagree with them.
void WQPreviewController::restoreSizeState(const SizeState& s) {
    previewSizeLevel_ = s.level;
    basePreviewW_ = s.baseW, basePreviewH_ = s.baseH;
    tm3BasePreviewW_ = s.tm3W, tm3BasePreviewH_ = s.tm3H;
    previewZoom_ = s.zoom;
    const QSize shown =
        PreviewSizes::shownSize(basePreviewW_, basePreviewH_, previewZoom_, wOrig_, hOrig_);
    previewW_ = shown.width(), previewH_ = shown.height();
}

// Clamps the level to the limits, computes both base sizes for it and starts a rebuild. The
// members change at once but the inputs follow on the queue, so the sizes are confirmed or rolled
// back in the callback.
void WQPreviewController::changeBasePreviewSizeLevelTo(int level) {
    level = std::min(limits_.maxLevel, std::max(limits_.minLevel, level));
    // Must be read before the new sizes are assigned: the rebuild uses it to recognise and rescale
    // a selection map made at the old size.
    const QSizeF from = methodBaseSize();
    const SizeState entry = sizeState();
    const QSizeF orig(wOrig_, hOrig_);
    const QSizeF dim = previewDimForSizeLevel(level, orig);
    basePreviewW_ = int(dim.width()), basePreviewH_ = int(dim.height());
    const QSizeF tm3 = PreviewSizes::tm3BasePreviewSize(dim, orig);
    tm3BasePreviewW_ = int(tm3.width()), tm3BasePreviewH_ = int(tm3.height());
    previewSizeLevel_ = level;
    // Kept off until the callback runs, so the user cannot start a second resize from these
    // buttons while the first one is pending.
    setEnabilityResizingControlsTo(false);
    redimPreviewWindow(true, from, false, [this, entry](int rc) {
        if (rc >= 0) {
            // Saved only after success, so a size that could not be built is not restored in a
            // later session.
            savePreviewSize();
        } else {
            // Level, sizes and inputs must agree before the next rebuild.
            restoreSizeState(entry);
            relayView();
            Alerts::show(
                "Error",
                QString::asprintf("Could not resize preview.\n\nError code returned is %d", rc),
                "OK");
        }
        showZoom();
        // Below level 0 the preview is smaller than the view it sits in: it
        // stays in the middle however the window is sized. The level is the
        // one in effect, restored after a failure.
        if (scrollPreview_)
            scrollPreview_->setAlignment(previewSizeLevel_ < 0 ? Qt::AlignCenter
                                                               : initialScrollAlignment_);
        setEnabilityResizingControlsTo(true);
    });
}

void WQPreviewController::changePreviewSizeLevelUpOrDown(bool up) {
    setEnabilityResizingControlsTo(false);
    if (up && previewSizeLevel_ < limits_.maxLevel) ++previewSizeLevel_;
    if (!up && previewSizeLevel_ > limits_.minLevel) --previewSizeLevel_;
    previewZoom_ = 1.0f;
    changeBasePreviewSizeLevelTo(previewSizeLevel_);
}

// Makes the base preview fill the frame at zoom 1. Unlike the level buttons it starts from a size,
// so the matching level is looked up afterwards, once the rebuild has succeeded. The arguments
// mark it as a fit, which affects just the logged line.
void WQPreviewController::fitToWindow() {
    setEnabilityResizingControlsTo(false);
    const QSizeF box =
        boxPreviewFrame_ ? QSizeF(boxPreviewFrame_->size()) : previewViewInitRect_.size();
    const QSizeF from = methodBaseSize();
    const SizeState entry = sizeState();
    QSize base = PreviewSizes::fitBasePreviewSize(box, wOrig_, hOrig_);
    // The inputs are reductions of the image, never enlargements: in a box
    // larger than the image the base preview is the image's own size (the
    // zoom still magnifies it).
    if (base.width() > wOrig_ || base.height() > hOrig_) base = QSize(wOrig_, hOrig_);
    basePreviewW_ = base.width(), basePreviewH_ = base.height();
    const QSizeF tm3 = PreviewSizes::tm3BasePreviewSize(QSizeF(base), QSizeF(wOrig_, hOrig_));
    tm3BasePreviewW_ = int(tm3.width()), tm3BasePreviewH_ = int(tm3.height());
    previewZoom_ = 1.0f;
    redimPreviewWindow(true, from, true, [this, entry](int rc) {
        if (rc >= 0) {
            if (sldPreviewZoom_) sldPreviewZoom_->setValue(100);
            showZoom();
            previewSizeLevel_ = sizeLevelForPreviewDim(QSizeF(basePreviewW_, basePreviewH_),
                                                       QSizeF(wOrig_, hOrig_));
            savePreviewSize();
        } else {
            restoreSizeState(entry);
            relayView();
        }
        setEnabilityResizingControlsTo(true);
    });
}

// Changes the magnification alone: 150 gives a factor of 1.5. The base inputs and the rendering
// are kept and the view is laid out again, so no job is posted and the saving can follow
// immediately.
void WQPreviewController::changePreviewZoomTo(int percent) {
    previewZoom_ = float(percent) / 100.0f;
    if (sldPreviewZoom_) sldPreviewZoom_->setValue(percent);
    redimPreviewWindow(false, methodBaseSize(), false, {});
    showZoom();
    savePreviewSize();
}

QString WQPreviewController::shownZoomText() {
    // The shown image against the full image: a fitted 24-megapixel
    // photograph reads about 16 %, whatever the slider's magnification.
    if (previewW_ > 0 && wOrig_ > 0)
        return QString("%1%").arg(std::lround(100.0 * double(previewW_) / double(wOrig_)));
    return QString::asprintf("%1.0f%%", previewZoom_ * 100);
}

void WQPreviewController::showZoom() {
    if (txtPreviewZoom_) txtPreviewZoom_->setText(shownZoomText());
}

// The reverse of the shown percentage: finds the slider magnification for a share of the full
// image. With a base width of 960 for an image 6000 wide the base share is 0.16, so asking for 40
// % gives 40 / 0.16 = 250.
int WQPreviewController::zoomForShownPercent(int shownPercent) {
    // The base preview's share of the full image along the side the shown
    // size follows (PreviewSizes::shownSize).
    const bool landscape = wOrig_ > hOrig_;
    const double base = landscape ? double(basePreviewW_) / double(std::max(wOrig_, 1))
                                  : double(basePreviewH_) / double(std::max(hOrig_, 1));
    // Written as a negation so that an unusable share, zero included, falls back to the number
    // asked for instead of being divided by.
    if (!(base > 0)) return shownPercent;
    const double m = std::round(double(shownPercent) / base);
    // Clamped as a double before the conversion, because turning a double outside the range of int
    // into an int is undefined.
    return int(std::clamp(m, double(std::numeric_limits<int>::min()),
                          double(std::numeric_limits<int>::max())));
}

// The notification is accepted from any slider without looking at its sender. The zoom slider's
// current value is simply applied again, so a double-click on another slider leaves the
// magnification where the zoom slider stands.
void WQPreviewController::sliderDoubleClicked() {
    if (!sldPreviewZoom_) return;
    previewZoom_ = float(sldPreviewZoom_->value()) / 100.0f;
    changePreviewZoomTo(sldPreviewZoom_->value());
}

// Stores the level, zoom and base size together, then tells the view. The method 3 size is not
// stored, since it is derived from the base size and the image size.
void WQPreviewController::savePreviewSize() {
    UserDefaults& d = UserDefaults::standard();
    d.setObject(DefaultsKey::kWQPreviewSizeSettings,
                QVariantMap{{"PreviewSizeLevel", previewSizeLevel_},
                            {"PreviewZoom", previewZoom_},
                            {"PreviewWidth", basePreviewW_},
                            {"PreviewHeight", basePreviewH_}});
    d.synchronize();
    updatePreviewSize();
}

void WQPreviewController::updatePreviewSize() {
    if (!view_) return;
    view_->setBasePreviewSize(methodBaseSize(), QSizeF(basePreviewW_, basePreviewH_));
    view_->setPreviewZoom(previewZoom_);
}

// Applies the remembered permission again, for use when something else the buttons depend on has
// changed, such as the selection type.
void WQPreviewController::refreshResizingControls() {
    setEnabilityResizingControlsTo(resizingAllowed_);
}

void WQPreviewController::setEnabilityResizingControlsTo(bool on) {
    // Remembers what was asked even if an active selection keeps the buttons off. Leaving the
    // selection mode can then restore them through refreshResizingControls.
    resizingAllowed_ = on;
    if (on && selectiveAdjustmentType_ < 1) {
        // The two arguments are comparisons with the limits. With limits -2 and 3 and the level at
        // 3, plus is disabled and minus stays enabled.
        changeEnabilityZoomPlus(
            previewSizeLevel_<limits_.maxLevel, previewSizeLevel_> limits_.minLevel);
        if (btnFitToScreen_) btnFitToScreen_->setEnabled(true);
    } else {
        changeEnabilityZoomPlus(false, false);
        if (btnFitToScreen_) btnFitToScreen_->setEnabled(false);
    }
}

void WQPreviewController::changeEnabilityZoomPlus(bool plus, bool minus) {
    if (btnZoomPlus_) btnZoomPlus_->setEnabled(plus);
    if (btnZoomMinus_) btnZoomMinus_->setEnabled(minus);
}

// ---- rebuild and re-lay ----

void WQPreviewController::redimPreviewWindow(bool rebuild, QSizeF fromSize, bool isFit,
                                             std::function<void(int)> done) {
    // Common path of every size change. Without a rebuild it finishes synchronously, calling done
    // with 0 before it returns. With one it copies the document's data, adapts the selection map,
    // posts the job, and done runs later with the result code, negative for failure. The size
    // members must already hold the new values on entry; fromSize is the method's size before the
    // change.
    const QSize shown =
        PreviewSizes::shownSize(basePreviewW_, basePreviewH_, previewZoom_, wOrig_, hOrig_);
    previewW_ = shown.width(), previewH_ = shown.height();
    if (!rebuild) {
        relayView();
        scrollPreviewToTop();
        if (done) done(0);
        return;
    }
    // Every rebuild leaves a line in the system log (standard error only
    // while debugging).
    AppPaths::debugLine(QString::asprintf(
        "redimPreviewWindow from: %1.0f x %1.0f (orig: %d x %d) isFit:%d  -  base: %d x %d  (%d x "
        "%d) - method: %d",
        fromSize.width(), fromSize.height(), wOrig_, hOrig_, int(isFit), basePreviewW_,
        basePreviewH_, tm3BasePreviewW_, tm3BasePreviewH_, curMethod_.load()));
    // What the rebuild reads, copied here on the GUI thread.
    PreviewDocumentData data;
    // A throwaway renderer used purely as a carrier of values. It gathers sizes and document facts
    // on the GUI thread, and the job copies them into the real renderer on the queue.
    PreviewRenderer geometry;
    if (doc_) {
        if (iDocType_ == 0) {
            data.image = doc_->imageDataHDR();
        } else if (const auto& ldr = doc_->imageDataLDR()) {
            // The pixels are copied, so the job has its own data whatever happens to the
            // document's bitmap meanwhile.
            data.image = QByteArray(reinterpret_cast<const char*>(ldr->pixels.data()),
                                    qint64(ldr->pixels.size()));
            geometry.sharedVerdict = sharedVerdictFor(ldr);
        }
        data.lowResSourceImages = doc_->lowResSourceImages();
        data.orderedPhotosArr = doc_->orderedPhotosArr();
        const QVariantMap ghosts = doc_->ghostingMaskInfo();
        geometry.indexFixedExpo = ghostPlanePhotos(ghosts);
        // The mask is passed along only together with photographs it refers to; without them it
        // stays empty.
        if (!geometry.indexFixedExpo.isEmpty())
            geometry.ghostMask = ghosts.value("ghostMask").toByteArray();
        geometry.estimatedDynamicRange = doc_->estimatedDynamicRange();
    }
    geometry.wOrig = wOrig_, geometry.hOrig = hOrig_, geometry.rowStrideOrig = rowStrideOrig_;
    geometry.spp = spp_, geometry.iDocType = iDocType_, geometry.bpsIn = bpsIn_;
    geometry.kMax = kMax_, geometry.bpsSourcePhotos = bpsSourcePhotos_, geometry.pixMoy = pixMoy_;
    geometry.nbProc = nbProc_ > 0 ? nbProc_ : QThread::idealThreadCount();
    geometry.listEvPerPhoto = listEvPerPhoto_;
    geometry.basePreviewW = basePreviewW_, geometry.basePreviewH = basePreviewH_;
    geometry.tm3BasePreviewW = tm3BasePreviewW_, geometry.tm3BasePreviewH = tm3BasePreviewH_;
    geometry.selectiveAdjustmentType = selectiveAdjustmentType_;
    // Looked up now because the job must not ask the document for its photograph order. It is used
    // only when there are at least two photographs.
    const int docMiddle = middlePhotograph(kMax_, data.orderedPhotosArr);
    // The selections follow the new size: a map of the size before the
    // change is rescaled here, and the rebuild's render uses it. A rebuild
    // that fails puts the old map back with the old sizes.
    const QByteArray mapBefore = selections_.map();
    std::optional<int> mapRc;
    if (selectionCount() >= 1) {
        const QSizeF to = methodBaseSize();
        const int fromW = int(fromSize.width()), fromH = int(fromSize.height());
        // The map has two bytes per pixel, so for a former size of 600 x 400 it must be 480000
        // bytes long. A map of another length was not made at that size and is left as it is.
        if (!mapBefore.isEmpty() && mapBefore.size() == 2 * qint64(fromW) * fromH)
            mapRc = selections_.rescale(fromW, fromH, int(to.width()), int(to.height()));
    }
    syncSelectionSize();
    const bool mapReplaced = mapRc && *mapRc > 0;
    // Published at once, so that final processing reads the rescaled map with its matching size
    // instead of the former pair.
    if (mapReplaced) publishSelectionMap();
    const QList<QByteArray> blocksNow = selectionBlocks();
    const QByteArray mapNow = selections_.map();
    // Wraps the caller's callback. The capture copies it before the assignment replaces it, so the
    // wrapper calls the original and not itself. The caller restores its sizes first, and
    // syncSelectionSize then picks those up for the old map.
    done = [this, done, mapRc, mapReplaced, mapBefore](int rc) {
        // A failed rebuild keeps its own code. Otherwise, when the map was rescaled, the caller
        // receives the rescale's result instead of the rebuild's.
        if (rc != -1 && rc != -4 && mapRc) rc = *mapRc;
        // A failure puts the sizes found on entry back (the caller); the
        // map of that size goes back with them.
        if (done) done(rc);
        if (rc < 0 && mapReplaced) {
            selections_.setMap(mapBefore);
            syncSelectionSize();
            publishSelectionMap();
        }
    };

    postJob([this, data = std::move(data), geometry = std::move(geometry), done, docMiddle,
             blocksNow, mapNow](PreviewRenderer& r) -> std::function<void()> {
        r.selectionParametersList = blocksNow;
        r.localAdjustmentMap = mapNow;
        // Taken before the new geometry is written into the renderer, as these are the sizes its
        // current inputs belong to.
        const int oldSizes[4] = {r.basePreviewW, r.basePreviewH, r.tm3BasePreviewW,
                                 r.tm3BasePreviewH};
        r.wOrig = geometry.wOrig, r.hOrig = geometry.hOrig,
        r.rowStrideOrig = geometry.rowStrideOrig;
        r.spp = geometry.spp, r.iDocType = geometry.iDocType, r.bpsIn = geometry.bpsIn;
        r.kMax = geometry.kMax, r.bpsSourcePhotos = geometry.bpsSourcePhotos;
        r.pixMoy = geometry.pixMoy, r.nbProc = geometry.nbProc;
        r.listEvPerPhoto = geometry.listEvPerPhoto;
        r.ghostMask = geometry.ghostMask, r.indexFixedExpo = geometry.indexFixedExpo;
        r.estimatedDynamicRange = geometry.estimatedDynamicRange;
        r.selectiveAdjustmentType = geometry.selectiveAdjustmentType;
        r.basePreviewW = geometry.basePreviewW, r.basePreviewH = geometry.basePreviewH;
        r.tm3BasePreviewW = geometry.tm3BasePreviewW, r.tm3BasePreviewH = geometry.tm3BasePreviewH;
        if (geometry.sharedVerdict) r.shareVerdict(geometry.sharedVerdict);
        r.isInit = isInit_.load();
        // A failed rebuild may have replaced some inputs already; the old
        // sizes come back with the old inputs, or every later render would
        // find inputs of the wrong size and draw nothing.
        const QByteArray oldInputs[5] = {r.basePreviewHdrInput, r.basePreviewTm3HdrInput,
                                         r.basePreviewSourcePhotos, r.basePreviewTm3SourcePhotos,
                                         r.basePreviewGhostMask};
        bool tm3Rebuilt = false;
        const int rc = rebuildPreviewInputs(r, data, &tm3Rebuilt);
        // Just these two codes are treated as a failed rebuild. Sizes and inputs go back together
        // and nothing is rendered; the closure merely reports the code, so the view keeps its
        // picture.
        if (rc == -1 || rc == -4) {
            r.basePreviewW = oldSizes[0], r.basePreviewH = oldSizes[1];
            r.tm3BasePreviewW = oldSizes[2], r.tm3BasePreviewH = oldSizes[3];
            r.basePreviewHdrInput = oldInputs[0], r.basePreviewTm3HdrInput = oldInputs[1];
            r.basePreviewSourcePhotos = oldInputs[2];
            r.basePreviewTm3SourcePhotos = oldInputs[3];
            r.basePreviewGhostMask = oldInputs[4];
            return [done, rc] {
                if (done) done(rc);
            };
        }
        // The "Original" of a single image; before the render when it does
        // not depend on the white point the render finds.
        auto originals = [&r] {
            r.basePreviewSourcePhotos = originalFromSingleImageInput(r, r.basePreviewHdrInput);
            if (r.tm3BasePreviewW > r.basePreviewW || r.tm3BasePreviewH > r.basePreviewH)
                r.basePreviewTm3SourcePhotos =
                    originalFromSingleImageInput(r, r.basePreviewTm3HdrInput);
        };
        // Method 1 without a white point yet has to render first to find one, so there the
        // originals are made after the render. In the other cases they can be made beforehand.
        const bool before = r.percentileWhitePoint > 0 || r.curMethod != 1;
        if (r.kMax < 2 && before) originals();
        PreviewRenderEvent event;
        event.kind = PreviewRenderEvent::ResizePreview;
        // With the preview box off the inputs follow the new size, but
        // nothing renders: the view keeps the image it has.
        PreviewRenderResult res;
        if (previewOn_.load()) res = r.render(event);
        if (r.kMax < 2 && !before) originals();
        {
            std::lock_guard<std::mutex> lock(pendingMutex_);
            radedovoParams_ = r.radedovoParams;
        }
        QByteArray photos = r.basePreviewSourcePhotos;
        const int middle = r.kMax < 2 ? 0 : docMiddle;
        // The colour reference for brushing under method 3, which works at its own size. It is
        // prepared here with the rest of the rebuild, so that brush does not wait for the
        // bilateral smoothing.
        QByteArray tm3Original = tm3ColourReference(
            r.basePreviewTm3SourcePhotos, r.basePreviewSourcePhotos, r.kMax, middle,
            r.tm3BasePreviewW, r.tm3BasePreviewH, r.basePreviewW, r.basePreviewH, r.spp);
        // The order matters: the new photographs are stored before startSmoothing reads them, and
        // the picture is taken over before relayView shows it. The callback comes last, when the
        // view already has the new layout.
        return [this, done, rc, res = std::move(res), photos = std::move(photos),
                tm3Original = std::move(tm3Original)] {
            sourcePhotos_ = photos;
            bilateralFilteredTm3Original_ = tm3Original;
            if (view_)
                view_->setBasePreviewSize(methodBaseSize(), QSizeF(basePreviewW_, basePreviewH_));
            applyRender(res, false, false);
            relayView();
            scrollPreviewToTop();
            startSmoothing();
            if (done) done(rc);
        };
    });
}

// Gives the view its current shown size and then fits the scroll area around it. Inside a scroll
// area only the size is set; a view standing alone is also placed at its initial position.
void WQPreviewController::relayView() {
    if (view_ && scrollPreview_ && scrollPreview_->widget() == view_) {
        // The scroll view places the view it holds (in its middle, or at
        // the scrolled place): a place set here stayed until the view's
        // size next changed, so a fit to the same size again left the
        // picture moved down inside the scroll view, its bottom rows under
        // the box's edge, with nothing to scroll.
        view_->resize(previewW_, previewH_);
        // Setting the alignment it already has looks idle, but it makes QScrollArea position its
        // widget again, even when the size did not change.
        scrollPreview_->setAlignment(scrollPreview_->alignment());
    } else if (view_) {
        view_->setGeometry(int(previewViewInitRect_.x()), int(previewViewInitRect_.y()), previewW_,
                           previewH_);
    }
    if (view_) {
        // In the "Original" and "Split" states the view is showing something else, which the
        // rendering must not overwrite.
        if (!calculatedBasePreview_.isNull() && previewState_ == "Rendered")
            view_->setImage(calculatedBasePreview_);
    }
    adjustScrollPreview();
}

void WQPreviewController::scrollPreviewToTop() {
    if (!scrollPreview_) return;
    // The top of the base preview at the top of the view: the very top at
    // zoom 1, the same rows of the magnified image under a zoom.
    QScrollBar* bar = scrollPreview_->verticalScrollBar();
    // With a base height of 400 at zoom 2 the shown height is 800 and the bar goes to 400. At zoom
    // 1 the difference is 0. The scroll bar itself limits a value beyond its range.
    if (bar && bar->maximum() > 0) bar->setValue(std::max(0, previewH_ - basePreviewH_));
}

// Centres the scroll area in the frame where the picture is smaller, and fills the frame where it
// is larger. In a frame 500 wide a 300 wide view gives x = 100 and width 300, while a 700 wide
// view gives x = 0 and width 500, with the rest reached by scrolling.
void WQPreviewController::adjustScrollPreview() {
    if (!boxPreviewFrame_ || !scrollPreview_ || !view_) return;
    const int bw = boxPreviewFrame_->width(), bh = boxPreviewFrame_->height();
    const int vw = view_->width(), vh = view_->height();
    const int x = vw < bw ? (bw - vw) / 2 : 0, w = vw < bw ? vw : bw;
    const int y = vh < bh ? (bh - vh) / 2 : 0, h = vh < bh ? vh : bh;
    scrollPreview_->setGeometry(x, y, w, h);
}

// Starts the edge-preserving smoothing of the middle photograph, whose result guides the brush's
// edge detection. The ready flag goes down first, so a brush step made meanwhile does not use the
// reference of the previous picture. Sizes and pixels are copied here, as the job runs while the
// GUI may change them.
void WQPreviewController::startSmoothing() {
    NotificationCenter::defaultCenter().post(NotificationName::kBilateralFilteredImageStatus, this,
                                             {{"statusBilateralFilteredImage", "IsInProgress"}});
    isBilateralFilteredImageReady_ = false;
    const int w = basePreviewW_, h = basePreviewH_, spp = spp_;
    const int index =
        kMax_ < 2 ? 0 : (doc_ ? middlePhotograph(kMax_, doc_->orderedPhotosArr()) : 0);
    const QByteArray photos = sourcePhotos_;
    const int nbProc = nbProc_ > 0 ? nbProc_ : 1;
    smoother_->post(
        this,
        [this, photos, w, h, spp, index, nbProc](const CancelToken&) -> SerialWorker::Finish {
            const qint64 n = qint64(spp) * w * h;
            // For photograph index 1 the data must hold two full blocks. Too little data, or a
            // side of one pixel, ends the job without a result and the ready flag stays down.
            if (w <= 1 || h <= 1 || photos.size() < (index + 1) * n) return {};
            QByteArray smoothed(n, '\0');
            if (wq_smooth_bilateral(nbProc, w, h, spp, 8, photos.constData() + index * n,
                                    smoothed.data()) < 0)
                return {};
            // Taken only while the base preview still has the size it was made for.
            return [this, smoothed] {
                // A resize may have been made while the filter ran. Its result is then dropped,
                // and the smoothing started after that resize delivers the matching one.
                if (smoothed.size() != qint64(basePreviewW_) * basePreviewH_ * spp_) return;
                bilateralFilteredOriginal_ = smoothed;
                isBilateralFilteredImageReady_ = true;
                NotificationCenter::defaultCenter().post(
                    NotificationName::kBilateralFilteredImageStatus, this,
                    {{"statusBilateralFilteredImage", "IsReady"}});
            };
        },
        [](const JobFailure&) {
            // Edge detection stays off, as when the smoothing returns
            // nothing; the worker has logged the cause.
        });
}

// ---- loupe ----

ITMPreviewLoupe* WQPreviewController::loupe() const {
    // The loupe's window is looked up in the document on each call instead of being held here.
    // Null means there is no document, no such window, or a window that does not offer the loupe
    // interface, and callers treat these alike.
    if (!doc_) return nullptr;
    const int index = doc_->hasWinCtrl("TMPreviewLoupe");
    if (index < 0) return nullptr;
    return qobject_cast<ITMPreviewLoupe*>(doc_->windowControllers()[size_t(index)]);
}

// Collects on the GUI thread what a loupe rendering needs: position, shown size, blending opacity
// and the full-size image. cropUpdate tells a new click from a refresh of the place already shown.
LoupeRequest WQPreviewController::loupeRequest(bool cropUpdate) {
    LoupeRequest q;
    if (view_) {
        const QPointF at = view_->previewLocation();
        q.px = at.x(), q.py = at.y();
        // The click is kept for the settings changes that follow it.
        loupeClick_ = at;
    } else {
        q.px = loupeClick_.x(), q.py = loupeClick_.y();
    }
    if (!cropUpdate) q.px = loupeClick_.x(), q.py = loupeClick_.y();
    q.previewW = previewW_, q.previewH = previewH_;
    q.largeFile = isLargeFileProc_ != 0;
    q.blendingOpacity = sldBlendingOpacity_ ? sldBlendingOpacity_->value() : 0;
    if (doc_) {
        if (iDocType_ == 0) {
            q.image = doc_->imageDataHDR();
        } else if (const auto& ldr = doc_->imageDataLDR()) {
            // A real copy of the bitmap's pixels, so the request can wait in the queue
            // independently of the document.
            q.image = QByteArray(reinterpret_cast<const char*>(ldr->pixels.data()),
                                 qint64(ldr->pixels.size()));
        }
        q.sourceImagesDumpPath = doc_->sourceImagesDumpPath();
    }
    q.cropUpdate = cropUpdate;
    return q;
}

void WQPreviewController::postLoupeJob(const LoupeRequest& q) {
    postJob([this, q](PreviewRenderer& r) -> std::function<void()> {
        // A new click shows another part of the image, so the core result kept for the former part
        // must not be reused.
        if (q.cropUpdate) r.coreRenderedMapLoupe.clear();
        PreviewRenderResult res = calculateLoupeImage(r, q);
        // An empty result is passed on only if the photograph was refused, because then the loupe
        // has to be blanked. In other cases it keeps its picture.
        if (res.bitmap.isEmpty() && !res.wholePhotographRefused) return {};
        return [this, res = std::move(res)] { showLoupe(res); };
    });
}

void WQPreviewController::showLoupe(const PreviewRenderResult& res) {
    // Looked up again on delivery, since the window may have been closed while the job was
    // running.
    ITMPreviewLoupe* l = loupe();
    if (!l) return;
    // A photograph refused whole has no detail to show: the loupe goes
    // blank rather than keep another rendering. The preview's alert has
    // told why.
    l->afficheLoupeImage(
        res.bitmap.isEmpty() ? QImage() : imageOf(res.bitmap, res.width, res.height), res.method);
}

// A press either paints, when a selection tool is active, or opens the loupe at the clicked place.
// The second needs the preview switched on and a click already registered by the view.
void WQPreviewController::parentWindowMouseDown(QPointF location) {
    if (selectiveAdjustmentType_ >= 1) {
        pointerAt(location, true, true);
        return;
    }
    if (!previewOn_.load() || selectiveAdjustmentType_ > 0 || !view_ ||
        view_->previewClickedStatus() < 1)
        return;
    if (doc_ && !loupe()) {
        for (WindowController* c : doc_->windowControllers())
            if (c->windowNibName() == "PreviewAndAdjust")
                if (auto* adjust = qobject_cast<ISettingsAdjustments*>(c))
                    adjust->loupeClosed(false);
        if (auto made = ShellControllers::make(ShellControllers::shared().tmPreviewLoupe)) {
            made->window()->setWindowFilePath(QString());
            // Releasing the pointer hands the controller over to the document, which from then on
            // is where loupe() finds it.
            doc_->addWindowController(made.release());
            doc_->showWindows();
        }
    }
    // Asked again because the factory may have produced nothing. The click is then cleared below
    // in either case, so the same one is not acted on twice.
    if (loupe()) postLoupeJob(loupeRequest(true));
    view_->setPreviewClicked(0);
}

// ---- selective adjustments ----

QList<QByteArray> WQPreviewController::selectionBlocks() const {
    // Copies the settings blocks into a list a job can keep. Without a selection list the result
    // is empty, which tells the renderer that there are no selections.
    QList<QByteArray> out;
    if (!selectionList_) return out;
    for (const QVariant& v : *selectionList_) out.append(v.toByteArray());
    return out;
}

// Called at the start of operations on the map, because the size it must have depends on the
// current method and that may have changed since the last one.
void WQPreviewController::syncSelectionSize() {
    const QSizeF s = methodBaseSize();
    selections_.setSize(int(s.width()), int(s.height()));
}

// Copies the map and its size as a pair under the lock for the final processing's thread. It has
// to follow each change of the map, or processing would work with the selections as they were
// before.
void WQPreviewController::publishSelectionMap() {
    std::lock_guard<std::mutex> lock(pendingMutex_);
    mapForProcessing_ = selections_.map();
    mapForProcessingSize_ = QSize(selections_.width(), selections_.height());
}

// The button state is asked from the application, because this method receives nothing but a
// position. A move is never reported as the start of a stroke.
void WQPreviewController::parentWindowMouseMoved(QPointF location) {
    const bool pressed = QGuiApplication::mouseButtons() & Qt::LeftButton;
    pointerAt(location, pressed, false);
}

// Handles a pointer position: it places and shades the hover outline and, for the brush, extends
// the stroke. pressed says the button is down, press that it has just gone down. The position is
// in shown pixels with y counted from the bottom.
void WQPreviewController::pointerAt(QPointF location, bool pressed, bool press) {
    if ((chkPreview_ && !chkPreview_->isChecked()) || previewW_ < 1 || !view_) return;
    syncSelectionSize();
    const int W = selections_.width(), H = selections_.height();
    // The lasso counts as painting even with the button up, so its cursor shade follows the
    // pointer before drawing begins.
    const bool painting = selectiveAdjustmentType_ >= 1 && (pressed || selectionToolType_ == 1);
    if (colourStrokeShown_ && !pressed) {
        // The stroke is over: the view shows the rendering alone again.
        colourStrokeShown_ = false;
        if (previewState_ == "Rendered") view_->setImage(calculatedBasePreview_);
    }
    const bool brushEvent = painting && selectionToolType_ == 0;
    const bool lassoEvent = painting && selectionToolType_ == 1;
    const float x = float(location.x()), y = float(location.y());
    // The edges themselves count as outside. Leaving the picture hides the outline, and the
    // repaint is requested only if it was visible.
    if (!(x > 0 && x < float(previewW_) && y > 0 && y < float(previewH_))) {
        if (view_->showHoveredArea()) {
            view_->setShowHoveredArea(false);
            view_->update();
        }
        return;
    }
    // Map pixels per shown pixel. A map 600 wide under a picture shown 1200 wide gives 0.5.
    const float m = float(W) / float(previewW_);
    float t = 0;
    if (lassoEvent) {
        t = 0;
    } else if (selectiveAdjustmentType_ < 1) {
        // The side of the square that covers 400 image pixels: for an image 6000 wide shown at
        // 1200 it is 80 shown pixels.
        t = wOrig_ > 0 ? 400.0f * float(previewW_) / float(wOrig_) : 0;
    } else if (m > 0) {
        // The brush covers its radius on both sides plus the centre pixel. Radius 10 makes 21 map
        // pixels, and at a ratio of 0.5 that is 42 shown pixels.
        t = float(2 * brush_.radius + 1) / m;
    }
    // Near an edge the square is pushed back inside instead of being cut. With a side of 80 in a
    // picture 1200 wide, x = 5 gives x0 = 0 and x = 1190 gives x0 = 1120.
    float x0 = std::max(0.0f, x - t / 2), y0 = std::max(0.0f, y - t / 2);
    if (x0 + t > float(previewW_)) x0 = float(previewW_) - t;
    if (y0 + t > float(previewH_)) y0 = float(previewH_) - t;

    // The outline's shade, from the rendering when it has the map's size.
    if (brushEvent) {
        view_->setHoveredAreaColor(180);
    } else if (calculatedBasePreview_.size() == QSize(W, H) && W > 0) {
        const QImage img = calculatedBasePreview_.convertToFormat(QImage::Format_RGB888);
        if (lassoEvent) {
            const int px = std::clamp(int(m * x), 0, W - 1);
            // The image's rows count from the top while y counts from the bottom, so the row is
            // mirrored. The clamp covers positions that round to just outside.
            const int py = std::clamp(H - 1 - int(m * y), 0, H - 1);
            const uchar* p = img.constScanLine(py) + 3 * px;
            // A white mark where at least one channel is below 151, a black one on brighter
            // pixels.
            view_->setHoveredAreaColor(p[0] < 151 || p[1] < 151 || p[2] < 151 ? 255 : 0);
        } else if (const int n = int(t * m); n > 0) {
            const int c0 = std::clamp(int(m * x0), 0, std::max(0, W - n));
            // Finds the square's top row from its lower edge. With H = 400, n = 40, y0 = 60 and a
            // ratio of 0.5 it is 400 - (40 + 30) = 330.
            const int r0 = std::clamp(int(float(H) - (float(n) + m * y0)), 0, std::max(0, H - n));
            double sum[3] = {0, 0, 0};
            auto add = [&](int cx, int cy) {
                cx = std::min(cx, W - 1), cy = std::min(cy, H - 1);
                const uchar* p = img.constScanLine(cy) + 3 * cx;
                for (int c = 0; c < 3; ++c) sum[c] += p[c];
            };
            // Only the four sides are sampled, since that is where the outline is drawn. Each side
            // gives n samples, hence the division by 4n below; the corners belong to two sides and
            // count twice.
            for (int i = 0; i < n; ++i) {
                add(c0 + i, r0), add(c0 + i, r0 + n - 1);
                add(c0, r0 + i), add(c0 + n - 1, r0 + i);
            }
            // One channel averaging 150 or less is enough for dark, while mid needs all three
            // between 166 and 194. In selection mode the usual shade is 180, which would vanish on
            // such a background, so 220 is used there instead.
            bool dark = false, mid = true;
            for (double v : sum) {
                const double avg = v / (4.0 * n);
                dark |= avg <= 150;
                mid &= avg >= 166 && avg <= 194;
            }
            if (selectiveAdjustmentType_ < 1)
                view_->setHoveredAreaColor(dark ? 220 : 80);
            else
                view_->setHoveredAreaColor(mid ? 220 : 180);
        }
    }
    view_->setHoveredRect(QRectF(x0, y0, t, t));
    view_->setShowHoveredArea(true);
    if (!brushEvent || m <= 0) {
        view_->update();
        return;
    }

    // The brush step: y grows upwards in the view, the map's rows from the top.
    const int cx = int(x * m), v = int(y * m), cy = H - v;
    // A position in the lowest row rounds to v = 0 and would give cy = H, one row past the end of
    // the map. With H = 400, v = 1 gives the last row, 399.
    if (v < 1) return;
    // Method 3 renders at its own base size: its reference is the middle
    // photograph at that size, ready with the rebuild.
    const qint64 referenceBytes = qint64(W) * H * spp_;
    // Stays null while no reference of exactly the map's size is ready. Comparing byte counts
    // keeps the brush from reading a reference left over from another size.
    const quint8* referencePixels = nullptr;
    if (curMethod_.load() == 3) {
        if (bilateralFilteredTm3Original_.size() == referenceBytes)
            referencePixels =
                reinterpret_cast<const quint8*>(bilateralFilteredTm3Original_.constData());
    } else if (isBilateralFilteredImageReady_ &&
               bilateralFilteredOriginal_.size() == referenceBytes) {
        referencePixels = reinterpret_cast<const quint8*>(bilateralFilteredOriginal_.constData());
    }
    const selection::ColourReference reference{referencePixels, spp_};
    // The selection count, type and brush describe where the stroke goes; press separates a new
    // stroke from the continuation of one. If the step is declined, nothing is rendered or
    // announced.
    if (!selections_.brushStep(cx, cy, press, selectionCount(), selectiveAdjustmentType_, brush_,
                               reference))
        return;
    // Set before the refresh, so the rendering that comes back is shown with the mark. Selections
    // of the other type do not get one.
    colourStrokeShown_ = selectiveAdjustmentType_ == 1;
    NotificationCenter::defaultCenter().post("BrushToolEvent", this,
                                             {{"EventType", "BrushMovementRegistered"}});
    refreshPreviewFor("BrushMovement");
}

// Renders again after a change to the selection map. A brush movement limits the work to the
// rectangle of the newest history entry; other reasons, such as an undo, leave the event without a
// rectangle. The map is published first, so final processing sees the same selections.
void WQPreviewController::refreshPreviewFor(const QString& reason) {
    publishSelectionMap();
    PreviewRenderEvent event;
    if (reason == "BrushMovement" && !selections_.history().empty()) {
        const selection::Rect& r = selections_.history().back().rect;
        event.kind = PreviewRenderEvent::BrushStroke;
        // The rectangle is ordered first column, last column, first row, last row, with both ends
        // included. In a map 600 wide, columns -5 to 620 become 0 to 599.
        event.x0 = std::max(0, r[0]), event.x1 = std::min(selections_.width() - 1, r[1]);
        event.y0 = std::max(0, r[2]), event.y1 = std::min(selections_.height() - 1, r[3]);
    }
    const bool plain = event.kind == PreviewRenderEvent::Plain;
    const int type = selectiveAdjustmentType_;
    const QList<QByteArray> blocks = selectionBlocks();
    const QByteArray map = selections_.map();
    postJob([this, event, plain, type, blocks, map](PreviewRenderer& r) -> std::function<void()> {
        r.selectionParametersList = blocks;
        r.localAdjustmentMap = map;
        // A stroke changes no global setting, so type 1 can keep the core rendering and type 2
        // needs just the blending. The renderer is told this to avoid repeating the longer work
        // during painting.
        if (type == 1) r.isSameCoreHdrParam = true;
        if (type == 2) r.needsBlendingOnly = true;
        PreviewRenderResult res = r.render(event);
        return [this, res = std::move(res), plain] {
            applyRender(res, plain, false);
            if (view_) view_->update();
        };
    });
}

// Tells which selection lies under a click: -2 when there is no usable map, -1 when there is just
// one selection and nothing to tell apart, otherwise what the map finds at that pixel.
int WQPreviewController::indexOfClickedSelectionAtPoint(QPointF point) {
    syncSelectionSize();
    if (selections_.map().isEmpty()) return -2;
    if (selectionCount() == 1) return -1;
    if (!selections_.hasValidMap()) return -2;
    const float z = previewZoom_ > 0 ? previewZoom_ : 1.0f;
    const int column = int(float(point.x()) / z);
    // The zoom is divided out and the row mirrored. At zoom 2 with a map 400 high, the point (300,
    // 200) is column 150, row 300.
    const int row = int(float(selections_.height()) - float(point.y()) / z);
    return selections_.indexAt(column, row);
}

// Adds a drawn lasso to the map. The path's bounds are in base preview pixels, so they are scaled
// to the map, mirrored vertically and cut to its edges before the mask is stored. A change is then
// rendered like a brush movement, from the rectangle recorded in the history.
void WQPreviewController::lassoSelectionDrawn(const QVariantMap& info) {
    if (info.isEmpty() || previewW_ < 0 || previewH_ < 0 || !info.contains("requestedAction"))
        return;
    syncSelectionSize();
    if (!selections_.ensureMap() || basePreviewW_ < 1) return;
    const int W = selections_.width(), H = selections_.height();
    QRectF b;
    if (auto path = info.value("SelectedBezierPath").value<BezierPathPtr>()) b = path->bounds();
    // Measured against the base width and not the shown width as in pointerAt. It differs from 1
    // when the map has method 3's size.
    const float m = float(W) / float(basePreviewW_);
    int x0 = int(float(b.x()) * m);
    int x1 = int(float(b.width()) * m + float(x0));
    // Here top is the larger row number, since y is counted from the bottom. For H = 400, y = 100,
    // height 60 and a ratio of 1 the rows run from 240 (bottom) to 300 (top).
    const int top = int(float(H) - float(b.y()) * m);
    const int bottom = int(float(top) - float(b.height()) * m);
    x0 = std::max(0, x0);
    x1 = x1 < W ? x1 : W - 1;
    const selection::Rect rect{x0, x1, std::max(0, bottom), top < H ? top : H - 1};
    // A lasso that selects no pixel (off the picture, or enclosing nothing)
    // is dropped without a trace: no history entry, no rendering.
    const QByteArray mask = info.value("SelectionMaskData").toByteArray();
    if (rect[1] < rect[0] || rect[3] < rect[2] ||
        !std::any_of(mask.cbegin(), mask.cend(), [](char c) { return c != 0; }))
        return;
    if (!selections_.lasso(rect, mask, selectionCount(), selectiveAdjustmentType_)) return;
    refreshPreviewFor("BrushMovement");
    NotificationCenter::defaultCenter().post("BrushToolEvent", this,
                                             {{"EventType", "BrushMovementRegistered"}});
}

// Takes back a stroke, or the whole selection when the request says so, and returns the map's
// status text. The preview is rendered again only on request, but the reverted map is published in
// either case.
QString WQPreviewController::undoBrushStroke(const QVariantMap& request) {
    syncSelectionSize();
    selection::SelectionMap::UndoRequest q;
    // Left unset when the request names no selection, which the map can tell apart from index 0.
    if (request.contains("indexOfClickedSelection"))
        q.clickedIndex = request.value("indexOfClickedSelection").toInt();
    q.selectionType = request.value("SelectionType").toString();
    q.wholeSelection = request.value("IsUndoSelection").toString() == "YES";
    const QString status = selections_.undo(q, selectionCount());
    publishSelectionMap();
    if (request.value("ActionAfterUndo").toString() == "RefreshPreviewAfterUndo")
        refreshPreviewFor("UndoBrushStroke");
    return status;
}

// An invalid variant stands for "no index given" and is passed on as an empty optional, not as 0.
bool WQPreviewController::hasBrushStrokeInSelection(int selection, const QVariant& index) {
    syncSelectionSize();
    return selections_.hasBrushStrokeInSelection(
        selection, index.isValid() ? std::optional<int>(index.toInt()) : std::nullopt);
}

bool WQPreviewController::hasReversiblePreviousSelection() {
    syncSelectionSize();
    return selections_.hasReversiblePreviousSelection(selectionCount(), selectiveAdjustmentType_);
}

int WQPreviewController::getSelectionIndexLastBrushStroke() {
    return selections_.lastStrokeSelection();
}

// Renumbers the selections stored in the map, so that its pixels keep pointing at the right
// settings blocks after the list has changed. Nothing is rendered here.
void WQPreviewController::adjustLocalAdjustmentMapsSelectionIndexBy(int difference,
                                                                    int firstIndex) {
    syncSelectionSize();
    selections_.renumber(difference, firstIndex);
    publishSelectionMap();
}

// Drops the map and its history, publishes the empty state and clears the regions drawn in the
// view. The caller has to request a render if the picture should follow.
void WQPreviewController::resetSelections() {
    selections_.reset();
    publishSelectionMap();
    if (view_) view_->setSelectedRegions({});
}

QByteArray WQPreviewController::generateLocalAdjustmentMapAtSize(QSize size) {
    // Called from the final processing's thread: it reads only the copy
    // published on the GUI thread.
    selection::SelectionMap copy;
    {
        std::lock_guard<std::mutex> lock(pendingMutex_);
        copy.setSize(mapForProcessingSize_.width(), mapForProcessingSize_.height());
        copy.setMap(mapForProcessing_);
    }
    // The scaling works on the local copy after the lock has been released, so a large output size
    // does not keep the GUI thread waiting for the mutex.
    return copy.atSize(size.width(), size.height());
}

// A snapshot of the selections with the map and stroke history together, so that putting it back
// also restores what can be undone.
struct KeptSelections {
    selection::SelectionMap selections;
};

std::shared_ptr<const KeptSelections> WQPreviewController::keptSelections() const {
    // The map and the history's pieces are shared with the live ones until
    // either changes.
    return std::make_shared<const KeptSelections>(KeptSelections{selections_});
}

// The snapshot is copied and not consumed, so the same one can be put back more than once. A null
// pointer changes nothing. The render uses the undo reason because the whole picture may differ,
// not just the last stroke's rectangle.
void WQPreviewController::putBackSelections(const std::shared_ptr<const KeptSelections>& kept) {
    if (!kept) return;
    selections_ = kept->selections;
    publishSelectionMap();
    refreshPreviewFor("UndoBrushStroke");
}

// Carries out requests of the tool panel: brush settings, lasso settings and undo. Settings
// missing from a request keep their values, and an action that matches no branch is ignored.
void WQPreviewController::handleBrushToolActionsNotif(const QVariantMap& info) {
    const QString action = info.value("requestedAction").toString();
    if (action == "UpdateBrushToolMask") {
        const QVariantMap mask = info.value("BrushToolMaskInfo").toMap();
        // A radius without its stamp leaves a mismatch that the brush step
        // refuses (it would read past the stamp).
        if (mask.contains("BrushToolMaskData"))
            brush_.stamp = mask.value("BrushToolMaskData").toByteArray();
        if (mask.contains("BrushRadius")) brush_.radius = mask.value("BrushRadius").toInt();
        if (mask.contains("BrushShape") && view_)
            view_->setBrushShape(mask.value("BrushShape").toInt());
        if (mask.contains("BrushSoftnessFactor")) {
            const float f = mask.value("BrushSoftnessFactor").toFloat();
            // Softness is accepted above 0.5 up to and including 1, and the sensitivity below
            // strictly between 0 and 255. A value outside, including the 0 that unreadable text
            // converts to, leaves the previous setting in force.
            if (f > 0.5f && f <= 1.0f) {
                brush_.softness = f;
                if (view_) view_->setBrushSoftnessFactor(f);
            }
        }
        if (mask.contains("BrushSensitivityFactor")) {
            const float f = mask.value("BrushSensitivityFactor").toFloat();
            if (f > 0 && f < 255) brush_.sensitivity = f;
        }
        if (mask.contains("NeedsDetectEdges"))
            brush_.detectEdges = mask.value("NeedsDetectEdges").toInt() == 1;
    } else if (action == "UpdateLasso") {
        if (view_ && info.contains("LassoType"))
            view_->setLassoType(info.value("LassoType").toInt());
        if (view_ && info.contains("LassoSoftness"))
            view_->setLassoSoftness(info.value("LassoSoftness").toInt());
    } else if (action == "UndoBrushStroke" || action == "UndoLasso") {
        // Kept from before the undo and its notifications, whose observers may shorten the
        // selection list. The lasso's clicked index below is set from this number.
        const int before = selectionCount();
        const QString status = undoBrushStroke({{"ActionAfterUndo", "RefreshPreviewAfterUndo"}});
        NotificationCenter& nc = NotificationCenter::defaultCenter();
        nc.post("BrushToolEvent", this,
                {{"EventType", "UndoBrushStroke"},
                 {"SelectionNumber", selectionCount()},
                 {"BrushMovementOrderInSelection", status}});
        // The undo used up the strokes of the selection, so its settings should go as well. The
        // request is posted for whoever owns the list; if it comes back to this method, its action
        // matches no branch here.
        if (status == "ReachedEndOfClickedSelection")
            nc.post("HandleBrushToolActions", this,
                    {{"requestedAction", "RemoveSelectionBrush"},
                     {"indexOfClickedSelection", selectionCount() - 1},
                     {"BrushStrokeStatus", "BrushStrokeUndone"}});
        if (action == "UndoLasso" && view_) view_->setIndexOfClickedSelection(before - 1);
    }
}
