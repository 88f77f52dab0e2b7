/*
 * Fake controllers for the application shell, and helpers that let a test drive its windows, drops
 * and file panels. Installing the fakes fills the factory slots of the shared ShellControllers, so
 * code that asks for a controller receives a fake. Four of the factories also note the new object
 * in the shared registry, where a test can find it and set its canned answers. The fakes answer
 * from such fields or from simple arithmetic, and talk back through the notification center.
 */
#include "ShellFakes.h"

#include "Document.h"
#include "NotificationCenter.h"
#include "WindowController.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>
#include <QTimer>
#include <QDropEvent>
#include <QMimeData>
#include <QUrl>

#include <cstring>

QImage FakeWQWindowController::rgbeScreenRep(const QByteArray& rgbe, int width, int height,
                                             float facteur) {
    record(QString("rgbeScreenRep:%1").arg(facteur));
    // Four bytes per pixel are required: 10 x 5 needs 200, and a shorter buffer gives a null
    // image. Widening to 64 bits first keeps the product from overflowing int. The pixel values
    // are never read; a valid request gives plain grey.
    if (width <= 0 || height <= 0 || rgbe.size() < qint64(width) * height * 4) return QImage();
    QImage img(width, height, QImage::Format_RGB888);
    img.fill(Qt::gray);
    return img;
}

// No panel opens: the choices come from fields the test sets beforehand, and the arguments it may
// want to check are kept. Either output pointer may be null.
QString FakeWQWindowController::showSavePanel(const QStringList& formats, int indexDefaultFormat,
                                              int* indexSelectedFormat, int indexDefaultApp,
                                              int* indexSelectedApp) {
    record("showSavePanel");
    savePanelFormats = formats;
    savePanelDefaultFormat = indexDefaultFormat;
    Q_UNUSED(indexDefaultApp);
    if (indexSelectedFormat) *indexSelectedFormat = savePanelFormat;
    if (indexSelectedApp) *indexSelectedApp = savePanelApp;
    return savePanelPath;
}

FakeProgressController::FakeProgressController(QObject* parent) : IProgressController(parent) {
    // The callback holds a bare this, so the token must be kept to end the observation before the
    // object dies.
    token_ = NotificationCenter::defaultCenter().addObserver(
        "progressReportUpdated", [this](const Notification& n) {
            setProgress(n.userInfo.value("progressText").toString(),
                        n.userInfo.value("progressStatus").toDouble());
        });
}

FakeProgressController::~FakeProgressController() {
    stopObservingProgress();
}

void FakeProgressController::stopObservingProgress() {
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
    // Zero means not observing, so the destructor can safely follow an explicit stop.
    token_ = 0;
}

// Any areaMarked other than "Yes" or "No" leaves the preview flag as it was. The flag is set
// before the post, so an observer that looks at it already sees true.
void FakeDeghostingController::calculateBestExposure(const QVariantMap& userInfo) {
    if (userInfo.value("areaMarked").toString() == "Yes") {
        previewEnabled = true;
        NotificationCenter::defaultCenter().post("bestExpoCalculated", this,
                                                 QVariantMap{{"indexBestExposure", bestExposure}});
    } else if (userInfo.value("areaMarked").toString() == "No") {
        previewEnabled = false;
    }
}

void FakeSettingsAdjustments::displayHisto() {
    record("displayHisto");
    // The sender is this object, which lets observers that filter by source accept the post.
    NotificationCenter::defaultCenter().post("histoUpdated", this,
                                             QVariantMap{{"histoData", histoData}});
}

// Doubles the width by repeating each byte and leaves the height alone; bad sizes or a short
// buffer give an empty array.
QByteArray FakeRemapController::hdrRemap(const QByteArray& rgbe, int largeur, int hauteur) {
    record("hdrRemap");
    if (largeur <= 0 || hauteur <= 0 || rgbe.size() < qint64(largeur) * hauteur * 4)
        return QByteArray();
    QByteArray out(qint64(largeur) * 2 * hauteur * 4, '\0');
    for (int y = 0; y < hauteur; ++y)
        for (int p = 0; p < 4; ++p)
            for (int x = 0; x < largeur; ++x) {
                // Planar rows: each of the four planes widens to 2 x largeur.
                const char v = rgbe[qint64(y) * largeur * 4 + qint64(p) * largeur + x];
                // An output row takes 8 x largeur bytes, each plane 2 x largeur. With largeur 3,
                // plane 1 starts at input byte 3 and output byte 6, so its x = 2 goes from byte 5
                // to bytes 10 and 11.
                char* row = out.data() + qint64(y) * largeur * 8 + qint64(p) * largeur * 2;
                row[2 * x] = v;
                row[2 * x + 1] = v;
            }
    return out;
}

// The instance is built on the first call and lasts until the program exits, so the factories can
// hold a reference to it.
FakeRegistry& FakeRegistry::shared() {
    static FakeRegistry r;
    return r;
}

void installFakeControllers() {
    auto& m = ShellControllers::shared();
    auto& r = FakeRegistry::shared();
    m.wqWindowController = [&r] {
        auto c = std::make_unique<FakeWQWindowController>();
        // The raw pointer is taken before the move empties c. The registry does not own the
        // controller, so the pointer is good only while the receiver keeps it.
        r.wqWindowController = c.get();
        ++r.made;
        return std::unique_ptr<IWQWindowController>(std::move(c));
    };
    m.progressController = [&r] {
        auto c = std::make_unique<FakeProgressController>();
        r.progressController = c.get();
        ++r.made;
        return std::unique_ptr<IProgressController>(std::move(c));
    };
    m.loadPhotosController = [] { return std::make_unique<FakeLoadPhotosController>(); };
    m.overviewController = [](int) { return std::make_unique<FakeOverviewController>(); };
    m.prefController = [] { return std::make_unique<FakePrefController>(); };
    m.deghostingController = [] { return std::make_unique<FakeDeghostingController>(); };
    m.rawController = [] { return std::make_unique<FakeRawController>(); };
    m.wqPreviewController = [] { return std::make_unique<FakeWQPreviewController>(); };
    m.wqPresetsController = [] { return std::make_unique<FakeWQPresetsController>(); };
    m.settingsAdjustments = [&r](int nibType) {
        auto c = std::make_unique<FakeSettingsAdjustments>(nibType);
        r.settingsAdjustments = c.get();
        ++r.made;
        return std::unique_ptr<ISettingsAdjustments>(std::move(c));
    };
    m.attentionController = [] { return std::make_unique<FakeAttentionController>(); };
    m.finalTouchController = [] { return std::make_unique<FakeFinalTouchController>(); };
    m.hdrViewerController = [] { return std::make_unique<FakeHDRViewerController>(); };
    m.histogramController = [] { return std::make_unique<FakeHistogramController>(); };
    m.hist32Controller = [] { return std::make_unique<FakeHist32Controller>(); };
    m.infoController = [] { return std::make_unique<FakeInfoController>(); };
    m.embeddedSettings = [] { return std::make_unique<FakeEmbeddedSettings>(); };
    m.remapController = [&r] {
        auto c = std::make_unique<FakeRemapController>();
        r.remapController = c.get();
        ++r.made;
        return std::unique_ptr<IRemapController>(std::move(c));
    };
    m.tmPreviewLoupe = [] { return std::make_unique<FakeTMPreviewLoupe>(); };
    m.brushToolController = [] { return std::make_unique<FakeBrushToolController>(); };
    m.batchController = [] { return std::make_unique<FakeBatchController>(); };
    m.convertController = [] { return std::make_unique<FakeConvertController>(); };
}

void removeFakeControllers() {
    // Replaces every factory with its default; the registry's pointers and its made count stay as
    // they are.
    ShellControllers::shared() = ShellControllers();
}

void closeDocumentsAndWindows() {
    DocumentController::sharedDocumentController().closeAllDocuments();
    for (WindowController* c : WindowController::allControllers())
        if (c->isWindowLoaded()) c->close();
    QCoreApplication::processEvents();
    // processEvents does not by itself run deletions requested with deleteLater outside an event
    // loop, so they are flushed here, after the closes that may request them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Plays a drag as an enter followed by a drop, both delivered synchronously, so the mime data on
// the stack outlives them. Returns whether the drop was accepted; offered, if given, receives the
// action chosen on entry.
bool dropFilesOn(QWidget* target, const QStringList& paths, Qt::DropAction* offered) {
    QMimeData data;
    QList<QUrl> urls;
    for (const QString& p : paths) urls << QUrl::fromLocalFile(p);
    data.setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                          Qt::NoModifier);
    QCoreApplication::sendEvent(target, &enter);
    if (offered) *offered = enter.isAccepted() ? enter.dropAction() : Qt::IgnoreAction;
    // A target that refuses the enter gets no drop, as in a real drag.
    if (!enter.isAccepted()) return false;
    QDropEvent drop(QPointF(20, 20), Qt::CopyAction | Qt::LinkAction, &data, Qt::LeftButton,
                    Qt::NoModifier);
    QCoreApplication::sendEvent(target, &drop);
    return drop.isAccepted();
}

// Call this before opening the panel: a modal panel blocks its caller, and the timer then fires
// inside the panel's own event loop.
void whenFilePanelShows(std::function<void(QFileDialog&)> act) {
    auto* poll = new QTimer;
    poll->setInterval(20);
    QObject::connect(poll, &QTimer::timeout, [poll, act = std::move(act)] {
        auto* panel = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!panel || !panel->isVisible()) return;
        // Stopped before act runs, since act may process events and a further tick would call it
        // again. Deletion is deferred because this lambda, and the act it holds, belong to the
        // timer's connection.
        poll->stop();
        poll->deleteLater();
        act(*panel);
    });
    poll->start();
}
