// The Finishing Touch window's renderings: the snapshot of its values, the
// preview queue, the undo step of the window and the undo from outside.
#include "FinalTouchController.h"

#include "AdjustmentsInterfaces.h"
#include "AppPaths.h"
#include "DocumentCommands.h"
#include "MyDocument.h"
#include "SerialWorker.h"
#include "SmallViews.h"
#include "WQBitmap.h"
#include "WorkflowInterfaces.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QPushButton>
#include <QUndoCommand>
#include <QUndoStack>

using namespace finishing;

namespace {

// Free functions and Step have no tr() of their own here, so the context is spelled out; changing
// it would detach these texts from their translations.
QString trFT(const char* text) {
    return QCoreApplication::translate("FinalTouchController", text);
}

// The setter assigns through the returned reference, while the render thread reads it without a
// lock, so set the delay while no preview is running.
std::function<void()>& previewDelay() {
    static std::function<void()> delay;
    return delay;
}

// The screen image of a rendering. A packed 8-bit RGB or grey bitmap (every
// preview, and "Final" of an 8-bit document) is shown from its own bytes: the
// image holds the bitmap, which nobody writes once rendered, so a 24 MP
// preview needs no third full-size copy and no pass over its pixels on the
// GUI thread. The image is read-only: a painter on it gets a copy.
QImage screenImageOf(const std::shared_ptr<WQBitmap>& b) {
    if (!b) return {};
    const int spp = b->samplesPerPixel;
    // Sharing needs rows without padding whose length is a multiple of 4. An RGB bitmap 1000 wide
    // has rows of 3000 bytes and is shared; one 1001 wide has 3003 (remainder 3) and is converted
    // below, as are 16-bit and four-sample bitmaps.
    if (b->bitsPerSample == 8 && (spp == 3 || spp == 1) && b->width > 0 && b->height > 0 &&
        b->rowBytes == int64_t(b->width) * spp && b->rowBytes % 4 == 0 &&
        b->pixels.size() >= size_t(b->rowBytes) * size_t(b->height)) {
        // Qt's own images keep their rows on 4-byte boundaries; others are
        // converted.
        auto* keep = new std::shared_ptr<const WQBitmap>(b);
        // The heap-allocated shared_ptr is the image's claim on the pixels: Qt hands it to the
        // lambda when the last copy of the image goes, which releases the bitmap. The const data
        // pointer selects the read-only constructor.
        const QImage shown(
            static_cast<const uchar*>(b->pixels.data()), b->width, b->height,
            qsizetype(b->rowBytes), spp == 3 ? QImage::Format_RGB888 : QImage::Format_Grayscale8,
            [](void* p) { delete static_cast<std::shared_ptr<const WQBitmap>*>(p); }, keep);
        if (!shown.isNull()) return shown;
        // A null image has not taken over the claim, so it is released here before falling back to
        // a conversion.
        delete keep;
    }
    return DocumentCommands::imageFromBitmap(*b);
}

// What an undo step must put back. The bitmap is held by shared pointer, so a state keeps the
// pixels alive without copying them.
struct DocState {
    std::shared_ptr<WQBitmap> ldr;
    int bps = 0, w = 0, h = 0;
    static DocState of(const MyDocument& d) {
        return {d.imageDataLDR(), d.bps(), d.wImage(), d.hImage()};
    }
};

// Restores the data even when there is no window controller to show it. `before` is the size the
// document had until now: a change of size needs the full screen setup, while an equal size only
// swaps the image.
void showState(MyDocument& d, const DocState& s, QSize before) {
    d.setImageDataLDR(s.ldr);
    d.setBps(s.bps);
    d.setW(s.w);
    d.setH(s.h);
    d.setHslMap(QByteArray());
    IWQWindowController* wq = d.wqController();
    if (!wq || !s.ldr) return;
    if (before != QSize(s.w, s.h))
        wq->formatAndSetScreenImageForDoc(&d);
    else
        d.afficheImage(screenImageOf(s.ldr));
}

// Counts from 1, which leaves 0 in stepSerial_ to mean that this window has registered no step
// yet.
quint64 nextStepSerial() {
    static quint64 serial = 0;
    return ++serial;
}

}  // namespace

// The window's undo step: the image before the first finishing rendering
// and the latest one. It is known by its serial number, so a second
// window's step is never taken for this one's.
class FinalTouchController::Step : public QUndoCommand {
  public:
    // before_ stays fixed for the life of the step while install() keeps replacing after_, so a
    // long run of previews is undone in one go.
    Step(MyDocument& d, DocState before, quint64 serial)
        : QUndoCommand(trFT("Finishing Touch")),
          doc_(&d),
          before_(std::move(before)),
          serial_(serial) {}
    void setAfter(DocState after) { after_ = std::move(after); }
    quint64 serial() const { return serial_; }
    void undo() override { apply(before_, after_); }
    void redo() override {
        // The first redo is the push: the document already shows the result.
        if (first_) {
            first_ = false;
            return;
        }
        apply(after_, before_);
    }

  private:
    // `from` is the state being left; only its size is used, to tell showState whether the
    // dimensions change.
    void apply(const DocState& s, const DocState& from) {
        if (doc_) showState(*doc_, s, QSize(from.w, from.h));
    }
    // The step can outlive the document; the pointer then turns null and apply() does nothing.
    QPointer<MyDocument> doc_;
    DocState before_, after_;
    quint64 serial_;
    bool first_ = true;
};

void FinalTouchController::setPreviewDelayForTesting(std::function<void()> delay) {
    previewDelay() = std::move(delay);
}

// ---- pipeline ----

QVariantMap FinalTouchController::getProcessParamsDico() const {
    QVariantMap p;
    // Without its sliders the window has no values to give, and the map stays empty.
    if (!slider(1, 0)) return p;
    // Maps the slider to a factor around 1: 0 gives 1.0 and 50 gives 1.5. makeRequest does not use
    // this entry; it passes the raw slider value to sharpeningFor.
    p.insert("sldSharpenAmount", float(slider(1, 0)->value()) / 100.0f + 1.0f);
    p.insert("sldSharpenRadius", float(slider(1, 1)->value()));
    p.insert("sldSharpenSeuil", float(slider(1, 2)->value()));
    // A plug-in run leaves the straightening entries out, and makeRequest then reads them as 0.
    // Note the order of the sliders: 1 is the rotation, 2 the horizontal perspective.
    if (!isPsPlugin_) {
        p.insert("sldStraightenPerspective", slider(3, 0)->value());
        p.insert("sldStraightenPerspectiveH", slider(3, 2)->value());
        p.insert("sldStraightenRotation", slider(3, 1)->value());
    }
    return p;
}

// Takes the document's current bitmap as the new starting point. If no copy can be made, the old
// working copy and everything derived from it stay in place.
void FinalTouchController::generateInitImageFromOriginal() {
    MyDocument* d = doc();
    if (!d || !d->imageDataLDR()) return;
    const WQBitmap& b = *d->imageDataLDR();
    Plane8 copy = workingCopyOf(b, b.samplesPerPixel);
    if (copy.isNull()) return;
    // Replacing the pixels also makes install() drop a preview still running on the old copy. The
    // planes cleared below were derived from that copy and must go with it.
    work_ = copy;
    hsl_.reset();
    hslPlane_ = {};
    straightenedWork_ = {};
    reducedToned_ = {};
    frame_ = QSize(work_.w, work_.h);
}

// Gathers everything a rendering needs on the GUI thread, so that the render thread never has to
// touch widgets or members.
RenderRequest FinalTouchController::makeRequest(const QString& process) const {
    RenderRequest rq;
    MyDocument* d = doc();
    rq.process = process;
    rq.threads = nbProc_;
    const auto& bmp = d ? d->imageDataLDR() : nullptr;
    rq.spp = bmp ? bmp->samplesPerPixel : 3;
    rq.hasAlpha = bmp && bmp->hasAlpha;
    if (bmp) {
        rq.colorSpaceName = bmp->colorSpaceName;
        rq.icc = bmp->icc;
    }
    rq.hasContrast = hasContrastAdjustments();
    rq.hasSharpening = hasSharpenAdjustments();
    rq.hasStraightening = hasStraigthenAdjustments();
    const QVariantMap p = getProcessParamsDico();
    // Contrast and sharpening previews carry the curve and sharpening even at neutral values;
    // other renderings carry them only if one of the two is in effect.
    if (process == kContrast || process == kSharpening || rq.hasContrast || rq.hasSharpening) {
        rq.curve = curveLUT_;
        rq.sharpening =
            sharpeningFor(float(slider(1, 0)->value()), p.value("sldSharpenRadius").toFloat(),
                          p.value("sldSharpenSeuil").toFloat());
    }
    rq.perspective = p.value("sldStraightenPerspective").toInt();
    rq.perspectiveH = p.value("sldStraightenPerspectiveH").toInt();
    rq.rotation = p.value("sldStraightenRotation").toInt();
    rq.crop = cropFractions_;
    rq.work = work_;
    // The straightened plane is reused only if all three values match. With a cached key of {0, 0,
    // 5}, a rotation of 6 sends no plane. The order must be the one install() stores.
    if (straightenedKey_ == std::vector<int>{rq.perspective, rq.perspectiveH, rq.rotation})
        rq.straightenedWork = straightenedWork_;
    // The two flags are part of the key because they can change while the three numbers do not.
    // install() builds the same list in the same order; change both together.
    const std::vector<float> toneKey = {rq.sharpening.factor, rq.sharpening.radius,
                                        rq.sharpening.threshold, float(rq.hasContrast),
                                        float(rq.hasSharpening)};
    if (reducedCurveKey_ == rq.curve && reducedToneKey_ == toneKey) rq.reducedToned = reducedToned_;
    rq.hsl = hsl_;
    rq.hslPlane = hslPlane_;
    // Only the final rendering gets the document's own bitmap, so the document must already show
    // the unprocessed image when this is called.
    if (process == kFinal) rq.source = bmp;
    return rq;
}

// Does not check for a running preview itself. The flag is raised before posting, so
// waitForPreviews sees the job from the start.
void FinalTouchController::startPreview(int process) {
    if (inert_) return;
    if (!worker_) worker_ = std::make_unique<SerialWorker>();
    refreshingInProgress_ = true;
    currentProcess_ = process;
    const QString kind = process == 0 ? kContrast : process == 1 ? kSharpening : kStraightening;
    RenderRequest rq = makeRequest(kind);
    // Taken together with the snapshot: a value changed later raises valuesGeneration_ and shows
    // this result to be out of date.
    const quint64 generation = valuesGeneration_;
    worker_->post(
        this,
        [this, rq, generation, kind](const CancelToken&) -> SerialWorker::Finish {
            if (previewDelay()) previewDelay()();
            auto result = std::make_shared<RenderResult>(renderFinishing(rq));
            return [this, result, rq, generation, kind] {
                install(kind, std::move(*result), rq, generation);
                // Lowered only after install(), so a waiter does not continue before the result is
                // in the document.
                refreshingInProgress_ = false;
                if (kind == kContrast) redrawCurve();
                const int pending = pendingPreview_;
                pendingPreview_ = -1;
                // If generation 7 was rendered while the values moved on to 9, one new rendering
                // covers 9 and 8 is skipped. If the values are already rendered, the pending
                // request is dropped.
                if (pending >= 0 && !inert_ && renderedGeneration_ != valuesGeneration_) {
                    if (pending == 0) {
                        refreshingInProgress_ = true;
                        refreshCurveRunningOn("NewThread");
                    } else {
                        startPreview(pending);
                    }
                }
            };
        },
        [this](const JobFailure&) {
            // The preview stays as it was; what waits for the rendering (the
            // final rendering, Done) must not wait for it for ever.
            refreshingInProgress_ = false;
            // renderedGeneration_ is not advanced, so an 8-bit "Final" still finds the changed
            // values unrendered and renders them itself.
            pendingPreview_ = -1;
        });
}

void FinalTouchController::waitForPreviews() {
    // The flags are cleared by callbacks that need this thread's event loop, so blocking here
    // would never end. User input is held back so that no slider or button acts during the wait.
    while (refreshingInProgress_ || pendingPreview_ >= 0) {
        // With no worker, no callback will ever come to clear the flags.
        if (!worker_) {
            refreshingInProgress_ = false;
            pendingPreview_ = -1;
            break;
        }
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
    }
}

void FinalTouchController::renderOnMainThread(const QString& process) {
    if (!needRefreshImage_ || inert_) return;
    waitForPreviews();
    // Built after the wait, so it sees the latest values and the planes the last preview left
    // behind.
    const RenderRequest rq = makeRequest(process);
    install(process, renderFinishing(rq), rq, valuesGeneration_);
}

void FinalTouchController::refreshImageForAdjustmentType(const QString& type) {
    MyDocument* d = doc();
    if (!needRefreshImage_ || !d) return;
    if (type != kFinal) {
        if (type == kContrast && !curveLUT_.empty()) currentProcess_ = 0;
        renderOnMainThread(type);
        return;
    }
    saveRelativeWindowPosition();
    saveLayoutOptions();
    waitForPreviews();
    // A 16-bit document, or one that has been straightened, takes the longer path below: its
    // preview is undone and the image is rendered again from the source.
    if (d->bps() != 16 && !isInStraighteningMode_) {
        // The 8-bit image shown is the result at full size; values that
        // arrived while the last preview ran are rendered now.
        currentProcess_ = -1;
        if (renderedGeneration_ != valuesGeneration_) {
            const RenderRequest rq = makeRequest(kCrop);
            install(kCrop, renderFinishing(rq), rq, valuesGeneration_);
        }
        d->setHslMap(QByteArray());
        return;
    }
    QUndoStack* u = d->undoManager();
    if (!u->canUndo()) {
        AppPaths::logLine("FinalTouchController - refreshImage - document canNOT undo");
        return;
    }
    // Undoing with another step on top would revert someone else's change, so "Final" is given up
    // instead.
    if (!ourStepOnTop()) {
        AppPaths::logLine(QString("FinalTouchController refreshImageForAdjustmentType - incorrect "
                                  "undoActionName, excepted %1 but got  %2")
                              .arg(trFT("Finishing Touch"), u->undoText()));
        return;
    }
    // Tells undoNotif that this undo is the window's own; otherwise it could reset the values or
    // close the window.
    selfRequestedUndo_ = true;
    u->undo();
    selfRequestedUndo_ = false;
    d->setHslMap(QByteArray());
    currentProcess_ = -1;
    // Must follow the undo: only now is the document's bitmap the image from before the previews,
    // which makeRequest passes as the source.
    const RenderRequest rq = makeRequest(kFinal);
    install(kFinal, renderFinishing(rq), rq, valuesGeneration_);
    d->setHslMap(QByteArray());
}

// The command below the stack's index is the one undo() would take back. Once the window's step
// has been undone it no longer counts, and the next rendering registers a new one.
bool FinalTouchController::ourStepOnTop() const {
    MyDocument* d = doc();
    if (!d || stepSerial_ == 0) return false;
    QUndoStack* u = d->undoManager();
    const int i = u->index();
    if (i < 1) return false;
    const auto* top = dynamic_cast<const Step*>(u->command(i - 1));
    return top && top->serial() == stepSerial_;
}

void FinalTouchController::install(const QString& process, RenderResult r, const RenderRequest& rq,
                                   quint64 generation) {
    MyDocument* d = doc();
    if (!d || inert_) return;
    if (!r.log.isEmpty()) AppPaths::logLine("FinalTouchController - " + r.log);
    // A preview of a working copy that has since been rebuilt is dropped.
    if (process != kFinal && rq.work.pixels != work_.pixels) return;
    // Planes are kept even if the rendering brings no image. Their keys come from the request,
    // since the sliders may have moved since.
    if (!r.straightenedWork.isNull()) {
        straightenedWork_ = r.straightenedWork;
        straightenedKey_ = {rq.perspective, rq.perspectiveH, rq.rotation};
    }
    if (!r.reducedToned.isNull()) {
        reducedToned_ = r.reducedToned;
        reducedCurveKey_ = rq.curve;
        reducedToneKey_ = {rq.sharpening.factor, rq.sharpening.radius, rq.sharpening.threshold,
                           float(rq.hasContrast), float(rq.hasSharpening)};
    }
    if (r.hsl) {
        hsl_ = r.hsl;
        hslPlane_ = r.hslPlane;
    }
    if (process == kStraightening) isInStraighteningMode_ = true;
    if (!r.image) return;
    frame_ = r.frame;
    const QSize before(d->wImage(), d->hImage());

    // One step per window: registered by the first rendering, by "Final"
    // (which undid the previews first) and after an outside undo.
    const bool update = ourStepOnTop() && process != kFinal && !receivedGlobalUndo_;
    Step* fresh = nullptr;
    if (!update) {
        // The state before must be captured ahead of the setters below, or undo would lead back to
        // the result itself.
        fresh = new Step(*d, DocState::of(*d), nextStepSerial());
        receivedGlobalUndo_ = false;
    }
    d->setImageDataLDR(r.image);
    d->setW(r.image->width);
    d->setH(r.image->height);
    d->setHslMap(QByteArray());
    if (fresh) {
        fresh->setAfter(DocState::of(*d));
        // Stored before the push, so anything that reacts to the push already recognises the step.
        // The stack then owns it.
        stepSerial_ = fresh->serial();
        d->undoManager()->push(fresh);
    } else {
        // The stack hands out const commands only. The cast to Step is valid because
        // ourStepOnTop() has just checked the type.
        QUndoStack* u = d->undoManager();
        static_cast<Step*>(const_cast<QUndoCommand*>(u->command(u->index() - 1)))
            ->setAfter(DocState::of(*d));
    }
    if (IWQWindowController* wq = d->wqController()) {
        if (before != QSize(r.image->width, r.image->height))
            wq->formatAndSetScreenImageForDoc(d);
        else
            d->afficheImage(screenImageOf(r.image));
    }
    // Records the generation of the snapshot, not the current one, so values changed during the
    // rendering still count as unrendered.
    renderedGeneration_ = generation;
    ++renderCount_;
    // On the straightening page Reset follows the values: a rendering at
    // 0, 0, 0 (after Reset itself) leaves nothing to reset.
    if (btnReset_) {
        if (currentProcess_ == 3)
            updateResetEnabled();
        else
            btnReset_->setEnabled(true);
    }
    // Tests currentProcess_ rather than `process`: the catch-up crop rendering of "Final" runs
    // with -1 and marks neither preset as custom.
    if (process != kFinal && currentProcess_ == 0) markCustom(cmbContrastPreset_);
    if (process != kFinal && currentProcess_ == 1) markCustom(cmbSharpenPreset_);
}

void FinalTouchController::undoNotif() {
    if (selfRequestedUndo_) {
        selfRequestedUndo_ = false;
        return;
    }
    MyDocument* d = doc();
    if (!d || inert_) return;
    QUndoStack* u = d->undoManager();
    // The undo has already happened, so this is the step now on top, and it tells which image the
    // document has returned to.
    const QUndoCommand* next = u->canUndo() ? u->command(u->index() - 1) : nullptr;
    if (next && next->id() == kHdrAdjustmentsUndoId) {
        // Back to the Process result: start over from it.
        waitForPreviews();
        // Turned off so the resets below do not each render an image through
        // refreshImageForAdjustmentType.
        needRefreshImage_ = false;
        resetProcess(0);
        curveLUT_ = identityCurve();
        redrawCurve();
        removeCustom(cmbContrastPreset_);
        cmbContrastPreset_->setCurrentIndex(0);
        resetProcess(1);
        removeCustom(cmbSharpenPreset_);
        cmbSharpenPreset_->setCurrentIndex(0);
        isCropped_ = true;
        resetCrop();
        resetProcess(3);
        // Comes after the wait and reads the image the undo has restored, so later previews start
        // from the Process result.
        generateInitImageFromOriginal();
        // Makes the next install() register a new step instead of updating an old one.
        receivedGlobalUndo_ = true;
        isInStraighteningMode_ = false;
        needRefreshImage_ = false;
        // The reset values count as rendered: closing an 8-bit document now adds no rendering.
        renderedGeneration_ = valuesGeneration_;
        updateResetEnabled();
        return;
    }
    performClose();
}
