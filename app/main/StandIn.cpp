#include "StandIn.h"

#include "AppDelegate.h"
#include "ShellControllers.h"
#include "WQBitmap.h"

#include <QDropEvent>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QVBoxLayout>

#include <cstring>

namespace {

// A window that hands dropped files to the delegate's open routing.
class DropWindow : public QWidget {
  public:
    explicit DropWindow(AppDelegate* delegate) : delegate_(delegate) { setAcceptDrops(true); }

  protected:
    void dragEnterEvent(QDragEnterEvent* e) override {
        if (e->mimeData()->hasUrls()) e->acceptProposedAction();
    }
    void dropEvent(QDropEvent* e) override {
        QStringList paths;
        for (const QUrl& u : e->mimeData()->urls())
            if (u.isLocalFile()) paths << u.toLocalFile();
        if (!paths.isEmpty()) {
            e->acceptProposedAction();
            delegate_->applicationOpenFiles(paths);
        }
    }

  private:
    AppDelegate* delegate_;
};

}  // namespace

QWidget* StandInDocumentWindow::loadWindow() {
    auto* w = new QWidget;
    auto* layout = new QVBoxLayout(w);
    auto* label = new QLabel;
    label->setObjectName("image");
    label->setAlignment(Qt::AlignCenter);
    auto* doc = qobject_cast<MyDocument*>(document());
    if (doc) {
        w->setWindowTitle(QFileInfo(doc->fileName()).fileName());
        const QImage& image = doc->screenRepImage();
        // Large photographs are shown reduced to fit a screen, small ones as
        // they are.
        if (!image.isNull())
            label->setPixmap(QPixmap::fromImage(
                image.width() > 1200 || image.height() > 800
                    ? image.scaled(1200, 800, Qt::KeepAspectRatio, Qt::SmoothTransformation)
                    : image));
    }
    layout->addWidget(label);
    return w;
}

Document* openStandInDocument(const QString& path) {
    QImageReader reader(path);
    reader.setAutoTransform(true);
    QImage image = reader.read();
    if (image.isNull()) return nullptr;
    image = image.convertToFormat(QImage::Format_RGB888);
    auto bitmap =
        WQBitmap::make(image.width(), image.height(), 3, 8, false, "NSCalibratedRGBColorSpace");
    if (!bitmap) return nullptr;
    for (int y = 0; y < image.height(); ++y)
        std::memcpy(bitmap->row(y), image.constScanLine(y), size_t(image.width()) * 3);
    auto doc = std::make_unique<MyDocument>();
    doc->setFileName(path);
    doc->setW(image.width());
    doc->setH(image.height());
    doc->setBps(8);
    doc->setSpp(3);
    doc->setDPI(72);
    doc->setOrientation(1);
    doc->setSourceFilePaths({path});
    doc->setScreenRepImage(image);
    doc->setImageDataLDR(std::shared_ptr<WQBitmap>(std::move(bitmap)));
    Document* raw = DocumentController::sharedDocumentController().addDocument(std::move(doc));
    raw->addWindowController(new StandInDocumentWindow);
    raw->showWindows();
    for (WindowController* c : raw->windowControllers()) c->orderFront();
    return raw;
}

QString StandInLoadPhotosController::getTabDialog() {
    return paths_.size() == 1 ? "TabSinglePhoto" : "TabBracketedStandard";
}

void StandInLoadPhotosController::processLoadPhotos(const QString&, bool) {
    if (paths_.size() == 1) delegate_->openDocument(paths_.first());
}

void StandInLoadPhotosController::showWindow() {
    if (paths_.size() == 1) {
        const QString path = paths_.first();
        delegate_->openDocument(path);
        deleteLater();
        return;
    }
    WindowController::showWindow();
}

QWidget* StandInLoadPhotosController::loadWindow() {
    auto* w = new QWidget;
    w->setWindowTitle(tr("Selected Photos"));
    auto* layout = new QVBoxLayout(w);
    auto* list = new QListWidget;
    list->addItems(paths_);
    layout->addWidget(list);
    return w;
}

void StandInOverviewController::hideWQRInterfaceFor(const QString& mode) {
    if (mode == "ToneMappingPlugin" || mode == "BatchPlugin")
        window()->setWindowTitle(tr("Tonvantara Pro plug-in run"));
}

QWidget* StandInOverviewController::loadWindow() {
    auto* w = new DropWindow(delegate_);
    w->setWindowTitle(tr("Tonvantara Pro"));
    auto* layout = new QVBoxLayout(w);
    auto* load = new QPushButton(tr("Load photos…"));
    layout->addWidget(new QLabel(tr("Drop photographs here, or")));
    layout->addWidget(load);
    connect(load, &QPushButton::clicked, delegate_, &AppDelegate::browsePhotos);
    return w;
}

void installStandIns(AppDelegate* delegate) {
    ShellControllers& s = ShellControllers::shared();
    s.loadPhotosController = [delegate] {
        return std::make_unique<StandInLoadPhotosController>(delegate);
    };
    s.overviewController = [delegate](int) {
        return std::make_unique<StandInOverviewController>(delegate);
    };
    delegate->setDocumentOpener(openStandInDocument);
}
