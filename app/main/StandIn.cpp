#include "StandIn.h"

#include "AppDelegate.h"
#include "AppPaths.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "Keys.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"

#include "wq_rgbe.h"

#include <QApplication>
#include <QComboBox>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <vector>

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

// ---------------------------------------------------------------- document window

QWidget* StandInDocumentWindowController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("documentWindow");
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setObjectName("scrollArea");
    scroll_->setAlignment(Qt::AlignCenter);
    scroll_->setBackgroundRole(QPalette::Dark);
    // The view keeps the size of the zoom level; the scroll area never
    // stretches it.
    scroll_->setWidgetResizable(false);
    view_ = new WQImageView;
    view_->setObjectName("imageView");
    scroll_->setWidget(view_);
    layout->addWidget(scroll_);
    if (auto* doc = qobject_cast<MyDocument*>(document()))
        w->setWindowTitle(QFileInfo(doc->fileName()).fileName());
    return w;
}

void StandInDocumentWindowController::windowDidLoad() {
    if (auto* doc = qobject_cast<MyDocument*>(document())) formatAndSetScreenImageForDoc(doc);
}

IImageView* StandInDocumentWindowController::retourneView() {
    window();
    return view_;
}

void StandInDocumentWindowController::scaleImageTo(float zoom) {
    window();
    if (!(zoom > 0)) return;
    zoom_ = zoom;
    view_->appliqueTransform(zoom);
    // The window shows the whole view when the screen allows, else as much
    // as fits; the scrollers reach the rest.
    const QScreen* screen =
        window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
    const QSize room = screen ? screen->availableGeometry().size() * 0.9 : QSize(1200, 800);
    const int frame = 2 * scroll_->frameWidth();
    const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const QSize want(view_->width() + frame + bar, view_->height() + frame + bar);
    window()->resize(want.boundedTo(room).expandedTo(QSize(240, 160)));
    // The scroll area fills the window; give it that size now (a window not
    // shown yet lays out later), so the scrollers are chosen for it.
    scroll_->resize(window()->size());
    view_->showHideScrollersFor(scroll_);
}

void StandInDocumentWindowController::resetAfterUndo(QSize size, float zoom) {
    window();
    view_->setTailleImage(QSizeF(size));
    scaleImageTo(zoom);
}

void StandInDocumentWindowController::formatAndSetScreenImageForDoc(MyDocument* doc) {
    window();
    if (!doc) return;
    QImage image;
    if (doc->docType() == "Radiance RGBE" && !doc->imageDataHDR().isEmpty()) {
        image = rgbeScreenRep(doc->imageDataHDR(), doc->wImage(), doc->hImage(), 1.0f);
        doc->setExposureLevel(1.0f);
        view_->setIsHdrImage(true);
    } else if (const auto& bitmap = doc->imageDataLDR()) {
        image = DocumentCommands::imageFromBitmap(*bitmap);
        doc->setW(bitmap->width);
        doc->setH(bitmap->height);
        doc->setSpp(bitmap->samplesPerPixel);
        view_->setIsHdrImage(false);
    }
    if (image.isNull()) {
        AppPaths::logLine("formatAndSetScreenImageForDoc - the document has no image to show");
        return;
    }
    view_->setTailleImage(QSizeF(image.size()));
    view_->setImage(image);
    scaleImageTo(view_->niveauZoomPourEcran());
}

QImage StandInDocumentWindowController::rgbeScreenRep(const QByteArray& rgbe, int width, int height,
                                                      float facteur) {
    if (width <= 0 || height <= 0 || rgbe.size() < qint64(width) * height * 4) return {};
    QImage out(width, height, QImage::Format_RGB888);
    if (out.isNull()) return {};
    float table[256];
    exp_lut(table, -8);
    // The sRGB curve on 4097 steps of the clipped linear value: finer than
    // one 8-bit level everywhere.
    constexpr int kSteps = 4096;
    static const std::vector<uint8_t> curve = [] {
        std::vector<uint8_t> c(kSteps + 1);
        for (int i = 0; i <= kSteps; ++i) {
            const double v = double(i) / kSteps;
            const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1.0 / 2.4) - 0.055;
            c[size_t(i)] = uint8_t(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
        }
        return c;
    }();
    const uint8_t* data = reinterpret_cast<const uint8_t*>(rgbe.constData());
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = data + qint64(y) * width * 4;
        uint8_t* o = out.scanLine(y);
        for (int x = 0; x < width; ++x) {
            float rgb[3];
            rgbe2float(row, table, width, 2 * width, 3 * width, x, rgb);
            for (int c = 0; c < 3; ++c) {
                const float v = std::clamp(rgb[c] * facteur, 0.0f, 1.0f);  // NaN-safe below
                o[x * 3 + c] = curve[size_t(std::lround((v == v ? v : 0.0f) * kSteps))];
            }
        }
    }
    return out;
}

void StandInDocumentWindowController::createHDRViewer() {
    Document* doc = document();
    if (!doc) return;
    std::unique_ptr<IHDRViewerController> made =
        ShellControllers::make(ShellControllers::shared().hdrViewerController);
    if (!made) {
        AppPaths::logLine("createHDRViewer - no HDR viewer available");
        return;
    }
    IHDRViewerController* viewer = made.get();
    doc->addWindowController(made.release());
    // Shown first: a window's frame is known once it is on screen.
    viewer->showWindow();
    QWidget* own = window();
    QWidget* other = viewer->window();
    const QScreen* screen = own->screen() ? own->screen() : QGuiApplication::primaryScreen();
    const QRect room = screen ? screen->availableGeometry() : QRect();
    int x = own->frameGeometry().left() - other->frameGeometry().width();
    if (x < room.left()) {
        own->move(own->frameGeometry().topLeft() + QPoint(room.left() - x, 0));
        x = room.left();
    }
    other->move(x, own->frameGeometry().top());
}

QString StandInDocumentWindowController::showSavePanel(const QStringList& formats,
                                                       int indexDefaultFormat,
                                                       int* indexSelectedFormat,
                                                       int indexDefaultApp, int* indexSelectedApp) {
    if (indexSelectedApp) *indexSelectedApp = indexDefaultApp;
    QFileDialog panel(isWindowLoaded() ? window() : nullptr, tr("Save"));
    panel.setObjectName("savePanel");
    panel.setOption(QFileDialog::DontUseNativeDialog, true);
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    const bool hdr = !formats.isEmpty() && formats.first() == "Radiance RGBE (.hdr)";
    const QString folder = UserDefaults::standard().stringForKey(
        hdr ? DefaultsKey::kLastSaveDirectory32bit : DefaultsKey::kLastSaveDirectory);
    if (!folder.isEmpty() && QFileInfo(folder).isDir()) panel.setDirectory(folder);
    if (Document* doc = document(); doc && !doc->fileName().isEmpty())
        panel.selectFile(QFileInfo(doc->fileName()).completeBaseName());
    auto* combo = new QComboBox(&panel);
    combo->setObjectName("formatPopUp");
    combo->addItems(formats);
    if (indexDefaultFormat >= 0 && indexDefaultFormat < formats.size())
        combo->setCurrentIndex(indexDefaultFormat);
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout())) {
        const int row = grid->rowCount();
        grid->addWidget(new QLabel(tr("Format:"), &panel), row, 0);
        grid->addWidget(combo, row, 1);
    }
    if (panel.exec() != QDialog::Accepted || panel.selectedFiles().isEmpty()) return QString();
    if (indexSelectedFormat) *indexSelectedFormat = combo->currentIndex();
    return panel.selectedFiles().first();
}

bool StandInDocumentWindowController::windowShouldClose() {
    auto* doc = qobject_cast<MyDocument*>(document());
    // Only the document's last window asks whether the document may close.
    if (!doc || doc->windowControllers().size() > 1) return true;
    return DocumentSaving::canCloseDocumentWithDelegate(*doc, {});
}

void StandInDocumentWindowController::windowClosing() {
    // A document whose last window closed is closed with it, once the
    // controller has left it.
    QPointer<Document> doc = document();
    if (!doc) return;
    QTimer::singleShot(0, qApp, [doc] {
        if (doc && doc->windowControllers().empty())
            DocumentController::sharedDocumentController().closeDocument(doc);
    });
}

void installDocumentFactory() {
    DocumentController::sharedDocumentController().setDocumentFactory(
        [](const QString&) { return std::make_unique<MyDocument>(); });
}

Document* openApplicationDocument(const QString& path) {
    DocumentController& dc = DocumentController::sharedDocumentController();
    if (!dc.hasDocumentFactory()) installDocumentFactory();
    return dc.openDocumentWithContentsOfURL(path, true);
}

// ---------------------------------------------------------------- the other stand-ins

QString StandInLoadPhotosController::getTabDialog() {
    return paths_.size() == 1 ? "TabSinglePhoto" : "TabBracketedStandard";
}

void StandInLoadPhotosController::processLoadPhotos(const QString&, bool) {
    if (paths_.size() == 1) delegate_->openDocument(paths_.first());
    // The run ends here: the controller, which no window shows, goes.
    deleteLater();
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
    s.wqWindowController = [] { return std::make_unique<StandInDocumentWindowController>(); };
    installDocumentFactory();
    delegate->setDocumentOpener(openApplicationDocument);
    // The document's close reads the plug-in state and may end the program;
    // a delegate gone by then reads as "no client waits".
    QPointer<AppDelegate> d(delegate);
    DocumentSaving::setApplicationHooks({[d] { return d ? d->automationWaitAction() : 0; },
                                         [d] { return d ? d->automationDico() : QVariantMap(); },
                                         [d] {
                                             if (d)
                                                 QTimer::singleShot(0, d, [d] {
                                                     if (d) d->terminate();
                                                 });
                                         }});
}
