// Process: the full-size rendering and the hand-over of its result to the
// document, with one undo step that brings the image back.
#include "SettingsAdjustments.h"

#include "Alerts.h"
#include "AppPaths.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "FinalRendering.h"
#include "MyDocument.h"
#include "Keys.h"
#include "MergeToHDR.h"
#include "PreviewInterfaces.h"
#include "SharedMemoryComm.h"
#include "ThreadStart.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WorkflowInterfaces.h"
#include "wq_xmp.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QPointer>
#include <QThread>
#include <QUndoCommand>

#include <atomic>

// One rendering's shared state, held by both the window and the worker. The GUI thread fills the
// input, the worker writes the result, the screen picture and its end time, and endProcess reads
// them once it runs on the GUI thread. Shared ownership keeps it alive until the last of the two
// lets go.
struct SettingsAdjustments::ProcessState {
    adj::FinalRenderInput input;
    adj::FinalRenderResult result;
    // The result's picture for the document window, made by the worker
    // (null when the result goes back to a host, or no result).
    bool wantsScreen = true;
    QImage screen;
    // From the snapshot on: when the worker ended, to see how long its end
    // waits for the GUI thread.
    QElapsedTimer clock;
    // Written by the worker and read by endProcess on the GUI thread, both measured on the clock
    // that the snapshot started.
    std::atomic<qint64> workerEndNs{0};
};

namespace {

// What the document was before the rendering, and what it becomes.
class HdrAdjustmentsCommand : public QUndoCommand {
  public:
    // Must be built before the document is changed, because it copies the present state into
    // before_ here. The result must not be null: redo() dereferences it each time, and so does the
    // fallback that makes the missing picture.
    HdrAdjustmentsCommand(MyDocument& doc, std::shared_ptr<WQBitmap> result, QString newFileName,
                          QImage screen)
        : doc_(&doc),
          result_(std::move(result)),
          newFileName_(std::move(newFileName)),
          screen_(std::move(screen)) {
        setText(QCoreApplication::translate("SettingsAdjustments", "HDR Adjustments"));
        before_.isResult = doc.isResult();
        before_.bps = doc.bps();
        before_.spp = doc.spp();
        before_.w = doc.wImage();
        before_.h = doc.hImage();
        before_.fileName = doc.fileName();
        before_.fileType = doc.fileType();
        before_.docType = doc.docType();
        before_.isHdrType = doc.isHdrType();
        before_.hdr = doc.imageDataHDR();
        before_.ldr = doc.imageDataLDR();
        before_.imagesCount = doc.imagesCount();
        before_.hdrProcessType = doc.hdrProcessType();
        before_.screen = doc.screenRepImage();
        if (screen_.isNull()) screen_ = DocumentCommands::imageFromBitmap(*result_);
    }
    // An id other than -1 lets an undo stack offer neighbouring steps for merging. mergeWith() is
    // not overridden and the base refuses, so two renderings in a row stay two undo steps.
    int id() const override { return kHdrAdjustmentsUndoId; }

    // Runs both for the first hand-over and for each redo after an undo, so it draws on nothing
    // but members that stay unchanged between the calls.
    void redo() override {
        if (!doc_) return;
        MyDocument& d = *doc_;
        d.setBps(16);
        d.setSpp(result_->samplesPerPixel);
        d.setW(result_->width);
        d.setH(result_->height);
        d.setIsResult(4);
        d.setIsHdrType(0);
        d.setHdrProcessType(1);
        d.setFileType("TIFF");
        d.setDocType("TIFF");
        // An empty new name means no renaming; the document then keeps the name it has.
        if (!newFileName_.isEmpty()) d.setFileName(newFileName_);
        d.setImageDataLDR(result_);
        d.setImagesCount(0);
        d.setScreenRepImage(screen_);
        if (!screen_.isNull()) d.afficheImage(screen_);
    }

    // Puts back the picture, size, type and pixel data that the constructor kept. It relies on the
    // document still being in the state redo() left.
    void undo() override {
        if (!doc_) return;
        MyDocument& d = *doc_;
        d.setIsResult(0);
        d.setBps(before_.bps);
        d.setSpp(before_.spp);
        d.setW(before_.w);
        d.setH(before_.h);
        if (!before_.fileName.isEmpty()) d.setFileName(before_.fileName);
        d.setFileType(before_.fileType);
        d.setDocType(before_.docType);
        // redo() put the result into the LDR slot and left the HDR data alone. An HDR document
        // therefore gets its HDR bytes back and an emptied LDR slot, while another one gets its
        // earlier LDR bitmap in place of the result.
        if (before_.isHdrType) {
            d.setIsHdrType(1);
            d.setImageDataHDR(before_.hdr);
            d.setImageDataLDR(nullptr);
        } else {
            d.setIsHdrType(before_.isHdrType);
            d.setImageDataLDR(before_.ldr);
        }
        d.setImagesCount(before_.imagesCount);
        d.setHdrProcessType(0);
        d.setScreenRepImage(before_.screen);
        if (!before_.screen.isNull()) d.afficheImage(before_.screen);
    }

  private:
    struct Before {
        int isResult = 0, bps = 0, spp = 0, w = 0, h = 0, isHdrType = 0, imagesCount = 0;
        int hdrProcessType = 0;
        QString fileName, fileType, docType;
        QByteArray hdr;
        // Shared, not copied: the step keeps the earlier bitmap alive for undo even after the
        // document has let go of it.
        std::shared_ptr<WQBitmap> ldr;
        QImage screen;
    } before_;
    // Turns null when the document is destroyed, after which undo() and redo() do nothing.
    QPointer<MyDocument> doc_;
    std::shared_ptr<WQBitmap> result_;
    QString newFileName_;
    QImage screen_;
};

// Gathers the naming choices from the defaults and leaves the building of the name to
// adj::resultFilePath. Any suffix setting other than "NO" counts as wanted.
QString resultFileNameFromDefaults(const QString& fileName, int method, const QString& preset) {
    const UserDefaults& d = UserDefaults::standard();
    const bool wanted = d.stringForKey("DocumentNameSuffixNeed") != "NO";
    int kind = 1;
    // The V5.1 key wins whenever it is present. Without it, the older key is translated: its value
    // 1 becomes kind 2, and any other value leaves kind 1.
    if (d.hasKey("DocumentNameSuffixTypeV5.1"))
        kind = d.integerForKey("DocumentNameSuffixTypeV5.1", 1);
    else if (d.hasKey("DocumentNameSuffixType") &&
             d.integerForKey("DocumentNameSuffixType", 0) == 1)
        kind = 2;
    return adj::resultFilePath(fileName, method, preset, wanted, kind,
                               d.stringForKey("DocumentNameSuffixValue"));
}

}  // namespace

// Copies what the rendering needs out of the window, the document and the preview. It reads
// widgets, so it belongs on the GUI thread, before the worker starts. Without a document, the
// fields taken from it keep their defaults.
std::shared_ptr<SettingsAdjustments::ProcessState> SettingsAdjustments::takeProcessSnapshot() {
    auto state = std::make_shared<ProcessState>();
    state->clock.start();
    adj::FinalRenderInput& in = state->input;
    MyDocument* d = doc();
    in.method = selectedMethod_;
    in.settings = storedSettings(selectedMethod_);
    // Blending and "Fusion/2 images".
    if (in.method == 13) in.settings = withFusion2Choice(in.settings);
    in.evPerPhoto = listEvPerPhoto_;
    in.exposuresFromSingleRaw = hasExposuresDerivedFromSingleRaw_;
    if (d) in.pixMoy = d->pixMoy();
    for (const QVariant& v : selectionParametersList_) in.selections.append(v.toByteArray());
    in.w = iMax_;
    in.h = jMax_;
    in.spp = spp_;
    in.docType = docType_;
    in.nbProc = nbProc_;
    in.icc = profile_;
    in.readyPixels = readyPixels_;
    // A host that takes the result back shows it itself.
    state->wantsScreen = !needsSaveAndReimport_;
    if (d) {
        in.imageHDR = d->imageDataHDR();
        in.imageLDR = d->imageDataLDR();
        in.xmpOrig = d->xmpOrigData();
        in.imagesCount = d->imagesCount();
        in.bpsSourcePhotos = d->bpsSourcePhotos();
        in.estimatedDynamicRange = d->estimatedDynamicRange();
        in.sourceDumpPath = d->sourceImagesDumpPath();
        const QVariantMap ghosts = d->ghostingMaskInfo();
        in.fixedPhotoList = ghostPlanePhotos(ghosts);
        // Masks are passed on only when the ghost information yields at least one fixed photo;
        // otherwise the field stays empty.
        if (!in.fixedPhotoList.isEmpty()) in.ghostMasks = ghosts.value("ghostMask").toByteArray();
        in.reduceChromaticAberrations = d->postProcessingFusedResult() == 1;
    }
    // Method 10 has its own 360 check box and the other methods share the second one. If the box
    // does not exist, the input's default stands.
    const char* pano = selectedMethod_ == 10 ? "chkAdjust360" : "chkRealistic360";
    if (QCheckBox* c = checkBox(pano)) in.panorama = c->isChecked();
    if (preview_) {
        // The map is made at the full output size, not the preview's, and only when there are
        // local selections to map.
        if (!in.selections.isEmpty())
            in.selectionMap = preview_->generateLocalAdjustmentMapAtSize(QSize(in.w, in.h));
        if (in.method == 4) {
            // The preview gets one block: the global settings first, then the settings of each
            // selection in list order. With two selections, that is three pieces end to end.
            QByteArray all = in.settings;
            for (const QByteArray& s : in.selections) all += s;
            in.scalingInfo = preview_->getScalingInfo(all);
        }
    }
    return state;
}

// Starts one rendering and returns without waiting for it. The order is: remember the settings,
// take the snapshot, show the progress, hide this window, close the helpers, start the worker. The
// rest happens in endProcess.
void SettingsAdjustments::clickProcess() {
    // One rendering at a time: process_ and processThread_ serve a single run, and processing_
    // stays true until endProcess clears it.
    if (processing_ || !isMainAdjustmentWindow()) return;
    // Choosing a preset for a batch run is not a rendering.
    if (isSetPresetForBatchPlugin_) {
        choosePresetForBatchPlugin();
        return;
    }
    MyDocument* d = doc();
    if (!d) return;
    adj::StepTimes times;
    UserDefaults& defaults = UserDefaults::standard();
    const QByteArray settings = storedSettings(selectedMethod_);
    defaults.setObject("PreviousProcessingMethod", selectedMethod_);
    // Each method keeps its own last settings, so method 4 writes "PreviousSettingsMethod4" and
    // leaves those of the other methods as they were.
    defaults.setObject(QString("PreviousSettingsMethod%1").arg(selectedMethod_), settings);
    defaults.setObject("PreviousProcessingPreset", currentPresetName_);
    // The entry is dropped only if it names this window; another window's entry stays.
    if (defaults.stringForKey("LastKeyWindow") == windowNibName())
        defaults.removeObject("LastKeyWindow");
    times.mark("defaults");

    // Taken before the helper windows are closed and before the worker exists, so later changes in
    // the window do not reach this rendering.
    process_ = takeProcessSnapshot();
    processing_ = true;
    times.mark("snapshot");
    if (auto progress = ShellControllers::make(ShellControllers::shared().progressController)) {
        // The plain pointer is taken first because release() empties the smart pointer when the
        // document receives the controller.
        IProgressController* p = progress.get();
        d->addWindowController(progress.release());
        p->showWindow();
    }
    if (isWindowLoaded()) window()->hide();
    // Its one write of the defaults to disk takes the ones above along
    // (each write costs milliseconds, tens under load).
    closeAuxiliaryWindows();
    times.mark("progress window");
    AppPaths::debugLine("Process click: " + times.text());

    // The worker reads only the snapshot; the progress texts are posted on
    // the GUI thread, where the progress window lives.
    std::shared_ptr<ProcessState> state = process_;
    // The window can be destroyed while the worker runs. The pointer is tested only inside the
    // calls queued to the GUI thread.
    QPointer<SettingsAdjustments> self(this);
    // The worker's end, however it ends, is taken on the GUI thread; a
    // worker the system refuses ends the step at once with the cause.
    const bool started = processThread_.start([state, self] {
        // The destructor posts endProcess, so it happens on a normal return and also when an
        // exception unwinds the worker. Declared first, it is destroyed last, after the result,
        // picture and end time are in place.
        struct End {
            QPointer<SettingsAdjustments> self;
            ~End() {
                QMetaObject::invokeMethod(
                    qApp,
                    [self = self] {
                        if (self) self->endProcess();
                    },
                    Qt::QueuedConnection);
            }
        } end{self};
        // The document window's picture of the result: its memory is made
        // ready while the engine renders (the first touch of a fresh 72 MB
        // image is slow), its pixels are filled after it, over the
        // rendering's threads, rather than on the GUI thread.
        adj::FinalRenderInput& in = state->input;
        QImage screen;
        if (state->wantsScreen && in.w > 0 && in.h > 0)
            in.besideRendering = [&screen, w = in.w, h = in.h, spp = in.spp] {
                // One byte per pixel for one or two samples, three bytes for more. An input of 4
                // samples thus gets an RGB888 picture without the fourth.
                QImage image(w, h, spp <= 2 ? QImage::Format_Grayscale8 : QImage::Format_RGB888);
                if (!image.isNull())
                    adj::prepareFreshBuffer(image.bits(), size_t(image.sizeInBytes()));
                screen = std::move(image);
            };
        // The progress callback only queues a post. The sender is looked up when the post runs on
        // the GUI thread and is null if the window has gone by then.
        state->result = adj::renderFinal(state->input, [self](const QString& text, double status) {
            QMetaObject::invokeMethod(
                qApp,
                [self, text, status] {
                    NotificationCenter::defaultCenter().post(
                        NotificationName::kProgressReportUpdated, self.data(),
                        {{"progressText", text}, {"progressStatus", status}});
                },
                Qt::QueuedConnection);
        });
        // The callback holds a reference to the local screen image, while the input lives on in
        // the shared state. Clearing it keeps that reference from outliving the image.
        in.besideRendering = nullptr;
        const WQBitmap* b = state->result.bitmap.get();
        // Otherwise the undo step makes the picture on the GUI thread.
        if (state->result.code >= 0 && b && b->bitsPerSample == 16 && !screen.isNull() &&
            screen.width() == b->width && screen.height() == b->height &&
            (b->samplesPerPixel <= 2) == (screen.format() == QImage::Format_Grayscale8)) {
            adj::resultScreenRows(*b, screen.bits(), screen.bytesPerLine(), in.nbProc);
            state->screen = std::move(screen);
            state->result.times.mark("screen image");
        }
        state->workerEndNs = state->clock.nsecsElapsed();
    });
    // A thread that did not start never built the End object, so nothing would post endProcess. It
    // is called directly to clear processing_ and report the cause.
    if (!started) endProcess();
}

// Offers the result to the host that started the run. Keep means the document shows it, Done means
// the host has it and the program was asked to end, Cancelled means the shared-memory host was
// told of a cancel. The bitmap is freed only for Done, so the caller can still use it after Keep.
SettingsAdjustments::HandBack SettingsAdjustments::handBack(MyDocument& d,
                                                            std::unique_ptr<WQBitmap>& result) {
    const auto& app = DocumentSaving::applicationHooks();
    // A copy of the run's values; the update made below goes to the application's own map and does
    // not show in this one.
    const QVariantMap run = app.automationDico ? app.automationDico() : QVariantMap();
    if (run.isEmpty()) return HandBack::Keep;
    const bool shm = run.value("useSharedMemory").toInt() == 1;
    const QString type = run.value("PluginProcessType").toString();
    // The window's close no longer ends the run: the result answers it.
    if ((shm || type == "ToneMap" || type == "C1PluginMergeToHDR") && app.updateAutomationDico)
        app.updateAutomationDico(
            [](QVariantMap& r) { r.insert("PluginAdjustWindowAction", "Processing"); });
    if (!needsSaveAndReimport_) return HandBack::Keep;
    const QString out = run.value("outputPath").toString();
    QVariantMap reply{{"actionTaken", shm ? "SavedForToneMappingPlugin" : "Saved"}};
    bool ok = false;
    // Kept for the cancel branch, because the document takes on the result's depth and size before
    // the sending is tried.
    const int before[4] = {d.bps(), d.spp(), d.wImage(), d.hImage()};
    if (!out.isEmpty()) {
        // This depth is only recorded on the document, which the hooks receive together with the
        // bitmap. The bitmap is not converted here, so a 16-bit result going to a "jpg" path has
        // 16-bit samples and a document depth of 8.
        int depth = result->bitsPerSample;
        if (run.contains("outputDepth") && run.value("outputDepth").toInt() == 8) depth = 8;
        // The host's extension test is exact: ".JPG" keeps 16 bits.
        if (QFileInfo(out).suffix() == "jpg") depth = 8;
        d.setBps(depth);
        d.setSpp(result->samplesPerPixel);
        d.setW(result->width);
        d.setH(result->height);
        const DocumentSaving::HandBackHooks& hooks = DocumentSaving::handBackHooks();
        if (shm) {
            // The semaphores for this output block are set up before the notification goes out, so
            // they exist by the time the host hears of the outcome.
            SharedMemoryComm::setUpSharedSemaphoresForBlock(out);
            const QString tm = DocumentSaving::getTMSettingsAsColonSeparatedString(d);
            if (!tm.isEmpty()) reply.insert("tmSettings", tm);
            // The host learns the outcome before the pixels come.
            NotificationCenter::defaultCenter().post(NotificationName::kUserAction, this, reply);
            // A hook that is not installed counts as a failed sending, not as an error of its own.
            ok = hooks.sendSharedMemoryBack && hooks.sendSharedMemoryBack(*result, out, d);
        } else {
            saveHdrSettingsInPref();
            ok = hooks.saveAndReimport && hooks.saveAndReimport(*result, d);
        }
    }
    // The pixels and the document's large data are let go before the program is asked to end. The
    // shared-memory host already had its reply above; the other kind is told only now, after the
    // save succeeded.
    if (ok) {
        result.reset();
        d.freeMainObjects();
        if (!shm)
            NotificationCenter::defaultCenter().post(NotificationName::kUserAction, this, reply);
        if (app.terminate) app.terminate();
        return HandBack::Done;
    }
    // An empty output path also ends here, since ok was never set. A failed save without shared
    // memory goes on to Keep instead, so the user still gets the rendering in the document.
    if (shm) {
        d.setBps(before[0]);
        d.setSpp(before[1]);
        d.setW(before[2]);
        d.setH(before[3]);
        NotificationCenter::defaultCenter().post(NotificationName::kUserAction, this,
                                                 {{"actionTaken", "CancelToneMappingPlugin"}});
        return HandBack::Cancelled;
    }
    return HandBack::Keep;
}

// Takes over the bitmap and puts it on the document as an undo step. The document window is
// created first if it is missing, so that it is there when the step sets the picture.
void SettingsAdjustments::showResult(MyDocument& d, std::unique_ptr<WQBitmap> result, int method,
                                     QImage screen) {
    if (!d.wqController()) {
        AppPaths::logLine("WqController nil, which isn't expected");
        if (auto wq = ShellControllers::make(ShellControllers::shared().wqWindowController)) {
            IWQWindowController* w = wq.get();
            d.addWindowController(wq.release());
            w->showWindow();
        }
    }
    adj::StepTimes times;
    // Worked out before the push, because redo() changes the document's file name and a later call
    // would start from the new one.
    const QString newName = resultFileNameFromDefaults(d.fileName(), method, currentPresetName_);
    auto* step = new HdrAdjustmentsCommand(d, std::shared_ptr<WQBitmap>(std::move(result)), newName,
                                           std::move(screen));
    times.mark("undo step");
    // Pushing runs redo() at once, which is what changes the document, and the undo stack owns the
    // step from here on.
    d.undoManager()->push(step);
    times.mark("result on the document");
    if (IWQWindowController* wq = d.wqController()) wq->showWindow();
    times.mark("document window");
    // Shared-memory runs have their own setting for the finishing window. In both cases only the
    // value "NO" keeps it closed.
    if (UserDefaults::standard().stringForKey(usesSharedMemory() ? "ToneMappingPluginShowFinishing"
                                                                 : "ShowFinalTouchWindow") != "NO")
        DocumentCommands::performPostProcess(d, QString());
    times.mark("finishing window");
    AppPaths::debugLine("Process result: " + times.text());
}

// The single end of every started run, on the GUI thread: it collects the result, reports a
// failure, hands the result over and closes the window. It has to cope with a missing state, a
// missing bitmap and a thread that failed.
void SettingsAdjustments::endProcess() {
    processing_ = false;
    // Moving leaves process_ empty, so the snapshot and its buffers are freed when this function
    // and the worker's closure are done with them.
    std::shared_ptr<ProcessState> state = std::move(process_);
    if (state)
        AppPaths::debugLine(
            QString("Process worker: %1; its end waited %2 ms for the window")
                .arg(state->result.times.text())
                .arg(double(state->clock.nsecsElapsed() - state->workerEndNs) / 1e6, 0, 'f', 1));
    adj::StepTimes times;
    MyDocument* d = doc();
    std::unique_ptr<WQBitmap> result = state ? std::move(state->result.bitmap) : nullptr;
    int code = state ? state->result.code : 0;
    // A worker that could not start, or one that something escaped, gave
    // no result: the step fails with the cause.
    processThread_.join();
    QString message = code < 0 && state ? adj::processFailureMessage(state->input.method, code,
                                                                     state->result.need)
                                        : QString();
    // A thread failure outranks whatever code the engine left. Running out of memory becomes -4
    // with the engine's own wording, any other cause becomes -1 with its text, and a bitmap that
    // may have been stored already is dropped.
    if (const JobFailure& failed = processThread_.failure(); failed.cause) {
        result.reset();
        code = failed.outOfMemory() ? -4 : -1;
        message = failed.outOfMemory()
                      ? adj::processFailureMessage(state ? state->input.method : 0, -4)
                      : tr("Could not process the image: %1").arg(failed.text());
    }
    AppPaths::logLine(QString("SettingsAdjustment endProcess %1   saveAndReimport? %2")
                          .arg(result ? result->bitsPerSample : 0)
                          .arg(needsSaveAndReimport_ ? 1 : 0));
    if (code < 0) {
        AppPaths::logLine(QString(message).replace("\r\n", " ").trimmed());
        Alerts::show(tr("Error"), message, tr("OK"));
    }
    // Only a 16-bit result is handed over. A bitmap can come only from a state, so state is not
    // tested again inside. With a code of 0 or more but no bitmap, the window closes without a
    // message.
    if (d && result && result->bitsPerSample == 16 && code >= 0) {
        const adj::FinalRenderResult& r = state->result;
        // The new XMP data goes on the document before handBack, whose hooks read the document.
        // The old values are kept so that a cancelled hand-over can put them back.
        const QByteArray xmpBefore = d->xmpFinalData();
        const int xmpLengthBefore = d->xmpFinalLength(), methodBefore = d->processingMethod();
        if (r.hasXmp) {
            d->setXmpFinalData(r.xmp);
            d->setXmpFinalLength(r.xmpLength);
            d->setProcessingMethod(state->input.method);
        }
        const HandBack back = handBack(*d, result);
        // The program has been asked to end and the document's main data is freed, so the progress
        // and window steps below are left out.
        if (back == HandBack::Done) return;
        if (back == HandBack::Keep) {
            showResult(*d, std::move(result), state->input.method, std::move(state->screen));
        } else {
            // The host refused the result: the document stays as it was.
            d->setXmpFinalData(xmpBefore);
            d->setXmpFinalLength(xmpLengthBefore);
            d->setProcessingMethod(methodBefore);
        }
    }
    times.mark("hand-over");
    // Reached after success, cancel and failure alike, so an error also removes the progress
    // display and closes this window.
    if (d) d->removeProgress(1);
    times.mark("progress window");
    close();
    times.mark("window close");
    AppPaths::debugLine("Process end: " + times.text());
}

void SettingsAdjustments::clickCancel() {
    // The close handling answers the host: a run still held by this window
    // ends, and the document keeps its image.
    if (isWindowLoaded()) performClose();
}

// Closes the helper windows of the document and remembers whether the histogram was among them.
// Without a document nothing is closed and nothing is written.
void SettingsAdjustments::closeAuxiliaryWindows() {
    MyDocument* d = doc();
    if (!d) return;
    bool histogram = false;
    for (const char* nib : {"TMPreviewLoupe", "BrushTool", "HistoSettings"}) {
        // Looked up afresh for each name, because closing one window may shift the places of the
        // others. A negative index means the window is not open.
        const int i = d->hasWinCtrl(nib);
        if (i < 0) continue;
        const std::vector<WindowController*>& list = d->windowControllers();
        WindowController* c = i < int(list.size()) ? list[size_t(i)] : nullptr;
        if (!c) {
            AppPaths::logLine(QString("%1 at index %2 is nil").arg(nib).arg(i));
            continue;
        }
        if (QString(nib) == "HistoSettings") histogram = true;
        c->close();
    }
    // When a preset is being chosen for a batch run, the stored histogram choice is left as it
    // was.
    if (!isSetPresetForBatchPlugin_) {
        UserDefaults::standard().setObject("ShowHistogram", histogram ? "YES" : "NO");
        UserDefaults::standard().synchronize();
    }
    const int viewer = d->hasWinCtrl("HDRViewerController");
    // The list is read again here instead of reusing an earlier reference, since the closes above
    // may have changed it.
    if (viewer >= 0 && viewer < int(d->windowControllers().size()))
        if (WindowController* c = d->windowControllers()[size_t(viewer)]) c->close();
}

QInputDialog* SettingsAdjustments::presetNamePanel() const {
    return presetNamePanel_;
}

// A preset that already has a name is written at once; otherwise the user is asked for one. In
// that case the function returns while the panel is still open.
void SettingsAdjustments::choosePresetForBatchPlugin() {
    if (!currentPresetName_.isEmpty()) {
        // Passing a copy keeps the name parameter from referring to the member itself while the
        // save runs.
        savePresetForBatchPlugin(QString(currentPresetName_), false);
        return;
    }
    // A second click while the panel is up does not open another one.
    if (presetNamePanel_) return;
    auto* panel = new QInputDialog(isWindowLoaded() ? window() : nullptr);
    panel->setObjectName("panelPresetName");
    panel->setWindowTitle(tr("Save Preset"));
    panel->setLabelText(tr("Preset name:"));
    panel->setTextValue(tr("My HDR Preset"));
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setWindowModality(Qt::WindowModal);
    presetNamePanel_ = panel;
    // With this window as the context object, the connection goes away with it, so the handler
    // cannot run on a destroyed window.
    connect(panel, &QInputDialog::finished, this, [this, panel](int code) {
        const QString name = panel->textValue();
        // Cancel leaves the window open and writes nothing.
        if (code == QDialog::Accepted) savePresetForBatchPlugin(name, true);
    });
    // open() does not block, so the saving happens later, from the finished signal.
    panel->open();
}

// Writes the preset next to the run's output, answers the host and asks the program to end. The
// ending follows a failed write too; only the answer differs.
void SettingsAdjustments::savePresetForBatchPlugin(const QString& name, bool isCustom) {
    (void)isCustom;
    const QString path =
        adj::batchPresetPath(automationDico().value("outputPath").toString(), name);
    bool written = false;
    const QByteArray settings = storedSettings(selectedMethod_);
    // write_xmp receives a bare pointer without a length, so the buffer must hold all kSlots
    // floats. A buffer even one byte short is refused and counts as not written.
    if (!path.isEmpty() && settings.size() >= adj::kSlots * int(sizeof(float))) {
        const int r = write_xmp(QFile::encodeName(path).constData(), selectedMethod_,
                                reinterpret_cast<const float*>(settings.constData()));
        AppPaths::logLine(QString("write_xmp: %1 to file: %2").arg(r).arg(path));
        written = r > 0;
    }
    // The host must not take a preset that is not there for a saved one.
    if (!written)
        Alerts::show(tr("Error"), tr("The preset could not be saved for the batch run."), tr("OK"));
    if (MyDocument* d = doc()) d->freeMainObjects();
    const auto& app = DocumentSaving::applicationHooks();
    // The run is marked as "Processing" before the answer and the end, the same mark handBack sets
    // for a rendering.
    if (app.updateAutomationDico)
        app.updateAutomationDico(
            [](QVariantMap& r) { r.insert("PluginAdjustWindowAction", "Processing"); });
    // The host gets its answer before terminate is called, and it reads "Cancel" when no file was
    // written.
    NotificationCenter::defaultCenter().post(NotificationName::kUserAction, this,
                                             {{"actionTaken", written ? "Saved" : "Cancel"}});
    if (app.terminate) app.terminate();
}
