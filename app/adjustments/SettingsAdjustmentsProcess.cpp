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
#include "PreviewInterfaces.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WorkflowInterfaces.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QPointer>
#include <QThread>
#include <QUndoCommand>

struct SettingsAdjustments::ProcessState {
    adj::FinalRenderInput input;
    adj::FinalRenderResult result;
};

namespace {

// What the document was before the rendering, and what it becomes.
class HdrAdjustmentsCommand : public QUndoCommand {
  public:
    HdrAdjustmentsCommand(MyDocument& doc, std::shared_ptr<WQBitmap> result, QString newFileName)
        : doc_(&doc), result_(std::move(result)), newFileName_(std::move(newFileName)) {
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
        screen_ = DocumentCommands::imageFromBitmap(*result_);
    }
    int id() const override { return kHdrAdjustmentsUndoId; }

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
        if (!newFileName_.isEmpty()) d.setFileName(newFileName_);
        d.setImageDataLDR(result_);
        d.setImagesCount(0);
        d.setScreenRepImage(screen_);
        if (!screen_.isNull()) d.afficheImage(screen_);
    }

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
        std::shared_ptr<WQBitmap> ldr;
        QImage screen;
    } before_;
    QPointer<MyDocument> doc_;
    std::shared_ptr<WQBitmap> result_;
    QString newFileName_;
    QImage screen_;
};

QString resultFileNameFromDefaults(const QString& fileName, int method, const QString& preset) {
    const UserDefaults& d = UserDefaults::standard();
    const bool wanted = d.stringForKey("DocumentNameSuffixNeed") != "NO";
    int kind = 1;
    if (d.hasKey("DocumentNameSuffixTypeV5.1"))
        kind = d.integerForKey("DocumentNameSuffixTypeV5.1", 1);
    else if (d.hasKey("DocumentNameSuffixType") &&
             d.integerForKey("DocumentNameSuffixType", 0) == 1)
        kind = 2;
    return adj::resultFilePath(fileName, method, preset, wanted, kind,
                               d.stringForKey("DocumentNameSuffixValue"));
}

}  // namespace

std::shared_ptr<SettingsAdjustments::ProcessState> SettingsAdjustments::takeProcessSnapshot() {
    auto state = std::make_shared<ProcessState>();
    adj::FinalRenderInput& in = state->input;
    MyDocument* d = doc();
    in.method = selectedMethod_;
    in.settings = storedSettings(selectedMethod_);
    for (const QVariant& v : selectionParametersList_) in.selections.append(v.toByteArray());
    in.w = iMax_;
    in.h = jMax_;
    in.spp = spp_;
    in.docType = docType_;
    in.nbProc = nbProc_;
    in.icc = profile_;
    if (d) {
        in.imageHDR = d->imageDataHDR();
        in.imageLDR = d->imageDataLDR();
        in.xmpOrig = d->xmpOrigData();
        in.imagesCount = d->imagesCount();
        in.bpsSourcePhotos = d->bpsSourcePhotos();
        in.estimatedDynamicRange = d->estimatedDynamicRange();
        in.sourceDumpPath = d->sourceImagesDumpPath();
        const QVariantMap ghosts = d->ghostingMaskInfo();
        if (ghosts.contains("indexFixedExpo") && ghosts.contains("ghostMask")) {
            in.fixedPhotoList = ghosts.value("indexFixedExpo").toByteArray();
            in.ghostMasks = ghosts.value("ghostMask").toByteArray();
        }
        in.reduceChromaticAberrations = d->postProcessingFusedResult() == 1;
    }
    const char* pano = selectedMethod_ == 10 ? "chkAdjust360" : "chkRealistic360";
    if (QCheckBox* c = checkBox(pano)) in.panorama = c->isChecked();
    if (preview_) {
        if (!in.selections.isEmpty())
            in.selectionMap = preview_->generateLocalAdjustmentMapAtSize(QSize(in.w, in.h));
        if (in.method == 4) {
            QByteArray all = in.settings;
            for (const QByteArray& s : in.selections) all += s;
            in.scalingInfo = preview_->getScalingInfo(all);
        }
    }
    return state;
}

void SettingsAdjustments::clickProcess() {
    if (processing_ || !isMainAdjustmentWindow()) return;
    // Choosing a preset for a batch run is not a rendering.
    if (isSetPresetForBatchPlugin_) return;
    MyDocument* d = doc();
    if (!d) return;
    UserDefaults& defaults = UserDefaults::standard();
    const QByteArray settings = storedSettings(selectedMethod_);
    defaults.setObject("PreviousProcessingMethod", selectedMethod_);
    defaults.setObject(QString("PreviousSettingsMethod%1").arg(selectedMethod_), settings);
    defaults.setObject("PreviousProcessingPreset", currentPresetName_);
    defaults.synchronize();

    process_ = takeProcessSnapshot();
    processing_ = true;
    if (auto progress = ShellControllers::make(ShellControllers::shared().progressController)) {
        IProgressController* p = progress.get();
        d->addWindowController(progress.release());
        p->showWindow();
    }
    if (isWindowLoaded()) window()->hide();
    if (defaults.stringForKey("LastKeyWindow") == windowNibName()) {
        defaults.removeObject("LastKeyWindow");
        defaults.synchronize();
    }

    // The worker reads only the snapshot; the progress texts are posted on
    // the GUI thread, where the progress window lives.
    std::shared_ptr<ProcessState> state = process_;
    QPointer<SettingsAdjustments> self(this);
    QThread* worker = QThread::create([state, self] {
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
    });
    connect(worker, &QThread::finished, this, [this] { endProcess(); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
}

void SettingsAdjustments::endProcess() {
    processing_ = false;
    std::shared_ptr<ProcessState> state = std::move(process_);
    MyDocument* d = doc();
    std::unique_ptr<WQBitmap> result = state ? std::move(state->result.bitmap) : nullptr;
    const int code = state ? state->result.code : 0;
    AppPaths::logLine(QString("SettingsAdjustment endProcess %1   saveAndReimport? %2")
                          .arg(result ? result->bitsPerSample : 0)
                          .arg(needsSaveAndReimport_ ? 1 : 0));
    if (code < 0) {
        Alerts::show(tr("Error"), adj::processFailureMessage(code), tr("OK"));
    }
    if (d && result && result->bitsPerSample == 16 && code >= 0) {
        const adj::FinalRenderResult& r = state->result;
        if (r.hasXmp) {
            d->setXmpFinalData(r.xmp);
            d->setXmpFinalLength(r.xmpLength);
            d->setProcessingMethod(state->input.method);
        }
        if (!d->wqController()) {
            AppPaths::logLine("WqController nil, which isn't expected");
            if (auto wq = ShellControllers::make(ShellControllers::shared().wqWindowController)) {
                IWQWindowController* w = wq.get();
                d->addWindowController(wq.release());
                w->showWindow();
            }
        }
        const QString newName =
            resultFileNameFromDefaults(d->fileName(), state->input.method, currentPresetName_);
        d->undoManager()->push(
            new HdrAdjustmentsCommand(*d, std::shared_ptr<WQBitmap>(std::move(result)), newName));
        if (IWQWindowController* wq = d->wqController()) wq->showWindow();
        const bool shm = usesSharedMemory();
        if (UserDefaults::standard().stringForKey(shm ? "ToneMappingPluginShowFinishing"
                                                      : "ShowFinalTouchWindow") != "NO")
            DocumentCommands::performPostProcess(*d, QString());
    }
    if (d) d->removeProgress(1);
    close();
}
