#include "MyDocument.h"

#include "AppPaths.h"
#include "DocumentOpening.h"
#include "Keys.h"
#include "NotificationCenter.h"
#include "HostExportFolders.h"
#include "SerialWorker.h"
#include "ShellControllers.h"
#include "WQBitmap.h"
#include "WQImageView.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <utility>

MyDocument::MyDocument(QObject* parent) : Document(parent) {}

MyDocument::~MyDocument() {
    // Background work ends first, while everything it was started for is
    // still there. Undo steps hold old buffers; they go next, then the files
    // the document owns, then its windows, so the shortcuts window can be
    // put behind the documents that stay.
    worker_.reset();
    removeAllUndoActions();
    freeMainObjects();
    releaseWindowControllers();
    putOpenDocsInFront();
}

SerialWorker& MyDocument::worker() {
    if (!worker_) worker_ = std::make_unique<SerialWorker>();
    return *worker_;
}

void MyDocument::setHdrProcessType(int v) {
    hdrProcessType_ = v;
    NotificationCenter::defaultCenter().post(
        NotificationName::kRefreshStateShortcutButtons, this,
        QVariantMap{{"ActiveDocumentState", "ChangedProcessStatus"}});
}

void MyDocument::removeHDRViewer(int index) {
    if (WindowController* c = windowControllerAt(index)) c->performClose();
}

IWQWindowController* MyDocument::wqController() const {
    return qobject_cast<IWQWindowController*>(windowControllerAt(hasWinCtrl("MyDocument")));
}

void MyDocument::removeProgress(int stopObserving) {
    WindowController* c = windowControllerAt(hasWinCtrl("Progress"));
    if (!c) return;
    if (stopObserving) {
        if (auto* progress = qobject_cast<IProgressController*>(c))
            progress->stopObservingProgress();
    }
    c->close();
    removeWindowController(c);  // nothing when the close already removed it
}

void MyDocument::afficheImage(const QImage& image) {
    AppPaths::logLine("affiche image ");
    IWQWindowController* c = wqController();
    if (!c) {
        AppPaths::logLine("afficheImage - WQWindowController is nil");
        return;
    }
    IImageView* view = c->retourneView();
    if (!view) {
        AppPaths::logLine("afficheImage - retourneImage is nil");
        return;
    }
    // The view's HDR mode follows the picture: a tone-mapped result that
    // replaces a Radiance image takes the 8/16-bit crop tool, and an undo
    // back to the HDR image gives the HDR rectangle back.
    if (auto* imageView = dynamic_cast<WQImageView*>(view))
        imageView->setIsHdrImage(docType() == "Radiance RGBE" && !imageDataHDR().isEmpty());
    view->setImage(image);
    // A result (or an undo back to the original) may carry another name.
    c->refreshTitle();
}

int MyDocument::indexBestRep(const std::vector<QSize>& sizes) {
    if (sizes.empty()) return -1;
    if (sizes.size() == 1) return 0;
    int best = -1;
    qint64 bestArea = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const qint64 area = qint64(std::max(0, sizes[i].width())) * std::max(0, sizes[i].height());
        if (area > bestArea) {
            bestArea = area;
            best = int(i);
        }
    }
    return best;
}

bool MyDocument::readFromURL(const QString& path, const QString& typeName) {
    return DocumentOpening::readFromURL(*this, path, typeName);
}

void MyDocument::makeWindowControllers() {
    fenetreModaleEnCours_ = 0;
    keywordAdded_ = 0;
    postProcessingFusedResult_ = 0;
    hdrProcessType_ = 0;
    isInvokedFromPsPlugin_ = 0;
    if (lowResSourceImages_.isNull() || bpsSourcePhotos_ != 8) imagesCount_ = 0;
    if (deferAddingWQWinController_) return;
    std::unique_ptr<IWQWindowController> c =
        ShellControllers::make(ShellControllers::shared().wqWindowController);
    if (!c) {
        AppPaths::logLine("makeWindowControllers - no document window available");
        return;
    }
    addWindowController(c.release());
}

bool MyDocument::isHostExportFolderName(const QString& folderName) {
    return folderName.size() == kExportFolderNameLength &&
           folderName.startsWith(QLatin1String(kExportFolderPrefix));
}

void MyDocument::setSourceFilePaths(const QStringList& v) {
    // The new use begins before the old one ends, so that sources taken
    // again from the same folder keep their photographs there.
    const int previous = std::exchange(hostExportUse_, 0);
    if (!v.isEmpty()) {
        const QString folder = QFileInfo(v.front()).absolutePath();
        if (isHostExportFolderName(QFileInfo(folder).fileName()))
            hostExportUse_ = HostExportFolders::beginUse(folder, v);
    }
    sourceFilePaths_ = v;
    if (previous != 0)
        HostExportFolders::endUse(previous, [](const QString& line) { AppPaths::logLine(line); });
}

void MyDocument::freeMainObjects() {
    if (!sourceImagesDumpPath_.isNull()) {
        if (!QFile::remove(sourceImagesDumpPath_))
            AppPaths::logLine(QString("Tried but failed to remove temporary file: %1")
                                  .arg(sourceImagesDumpPath_));
    }
    if (hostExportUse_ != 0)
        HostExportFolders::endUse(std::exchange(hostExportUse_, 0),
                                  [](const QString& line) { AppPaths::logLine(line); });
    sourceFilePaths_.clear();
    imageDataHDR_ = QByteArray();
    imageDataLDR_.reset();
    docType_ = QString();
    exifInfo_ = QByteArray();
    gpsData_ = QByteArray();
    iptcData_ = QByteArray();
    xmpOrigData_ = QByteArray();
    xmpFinalData_ = QByteArray();
    profileData_ = QByteArray();
    histo32_ = QByteArray();
    screenRepImage_ = QImage();
    lowResSourceImages_ = QByteArray();
    sourceImagesDumpPath_ = QString();
    orderedPhotosArr_ = QByteArray();
    ghostingMaskInfo_ = QVariantMap();
    hslMap_ = QByteArray();
    deltaT_ = QByteArray();
}

void MyDocument::putOpenDocsInFront() {
    WindowController* overview = nullptr;
    std::vector<WindowController*> fronts;
    for (WindowController* c : WindowController::allControllers()) {
        const QString& nib = c->windowNibName();
        if (nib == "Overview") overview = c;
        if (nib == "MyDocument" || nib == "LoadBracketedPhotos") fronts.push_back(c);
    }
    if (!overview) return;
    for (WindowController* c : fronts) overview->orderWindowBelow(c);
}
