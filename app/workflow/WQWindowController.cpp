#include "WQWindowController.h"
#include "OwnerWindow.h"
#include "WindowPlace.h"

#include "Keys.h"
#include "AppPaths.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "wq_memory.h"
#include "WQImageView.h"
#include "wq_parallel_rows.h"

#include <QApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QLayout>
#include <QMouseEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUndoStack>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

// Set while scaleImageTo changes a window's frame, so that no document
// window's resize handler touches its view meanwhile (GUI thread only).
bool isBeingReframed = false;

QRect mainScreenFrame(bool visibleOnly) {
    const QScreen* s = QGuiApplication::primaryScreen();
    if (!s) return QRect(0, 0, 1920, 1080);
    return visibleOnly ? s->availableGeometry() : s->geometry();
}

}  // namespace

WQWindowController::WQWindowController(QObject* parent) : IWQWindowController(parent) {}

WQWindowController::~WQWindowController() {
    if (view_) view_->removeEventFilter(this);
    setAppPaths({});
    delete accessory_;
}

QWidget* WQWindowController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("documentWindow");
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea;
    scroll_->setObjectName("scrollViewWqImage");
    // An image smaller than the window (narrower than its menu bar) stays
    // at its zoom, in the middle.
    scroll_->setAlignment(Qt::AlignCenter);
    // The view keeps the size of the zoom level; the scroll area never
    // stretches it.
    scroll_->setWidgetResizable(false);
    view_ = new WQImageView;
    view_->setObjectName("wqImageView");
    scroll_->setWidget(view_);
    layout->addWidget(scroll_);
    view_->installEventFilter(this);
    // A picture of another size (whatever command made it) is shown whole:
    // the window is fitted to it at the screen's zoom, as when it opened.
    connect(view_, &WQImageView::imageSizeChanged, this,
            [this] { scaleImageTo(view_->niveauZoomPourEcran()); });
    return w;
}

void WQWindowController::windowDidLoad() {
    MiscUtils skin;
    skin.setForceColorSchemeToDark(true);
    skin.setColorSchemeForWindows({window()});
    window()->installEventFilter(this);
    auto* doc = qobject_cast<MyDocument*>(document());
    refreshTitle();
    // A save under another name and the undo or redo of a step that renamed
    // the document (processing, saving a result) change the name the title
    // shows.
    if (Document* d = document()) {
        connect(d->undoManager(), &QUndoStack::indexChanged, this, [this] { refreshTitle(); });
        connect(d->undoManager(), &QUndoStack::cleanChanged, this, [this] { refreshTitle(); });
        connect(d, &Document::fileNameChanged, this, [this] { refreshTitle(); });
    }
    if (!doc || !doc->hasImageData()) return;  // stays invisible (showWindow)
    bool progressShown = false;
    if (!doc->fileName().isEmpty() && doc->isRaw() == 0 && doc->isResult() == 0 && !skipProgress_) {
        if (std::unique_ptr<IProgressController> p =
                ShellControllers::make(ShellControllers::shared().progressController)) {
            IProgressController* progress = p.get();
            doc->addWindowController(p.release());
            progress->showWindow();
            progress->setProgress(tr("Loading..."), -1);
            progressShown = true;
        }
    }
    formatAndSetScreenImageForDoc(doc);
    acceptsMouseMoved_ = false;
    if (UserDefaults::standard().stringForKey(DefaultsKey::kShowHDRViewer) == "YES" &&
        doc->docType() == "Radiance RGBE") {
        const std::vector<Document*> docs =
            DocumentController::sharedDocumentController().documents();
        for (auto it = docs.rbegin(); it != docs.rend(); ++it)
            if (auto* d = qobject_cast<MyDocument*>(*it); d && d->hasHDRViewer() >= 0)
                d->removeHDRViewer(d->hasHDRViewer());
        createHDRViewer();
    }
    if (progressShown) doc->removeProgress(0);
}

void WQWindowController::showWindow() {
    window();
    // A document without image data keeps its window invisible.
    auto* doc = qobject_cast<MyDocument*>(document());
    if (doc && !doc->hasImageData()) return;
    IWQWindowController::showWindow();
}

IImageView* WQWindowController::retourneView() {
    return imageView();
}

WQImageView* WQWindowController::imageView() {
    window();
    return view_;
}

QScrollArea* WQWindowController::scrollView() {
    window();
    return scroll_;
}

QString WQWindowController::windowTitleForDocumentDisplayName(const QString& name) const {
    return name +
           QString::asprintf(qPrintable(tr(" (zoomed to %2.0f%%)")), double(niveauZoom_) * 100.0);
}

void WQWindowController::refreshTitle() {
    if (!isWindowLoaded()) return;
    Document* doc = document();
    const QString name =
        doc && !doc->fileName().isEmpty() ? QFileInfo(doc->fileName()).fileName() : tr("Untitled");
    window()->setWindowTitle(windowTitleForDocumentDisplayName(name));
}

namespace {

// The user's processor choice ("MaxNumberOfCores"), else every core.
int screenThreads() {
    const qint64 n = UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores, 0);
    if (n > 0) return int(std::min<qint64>(n, tv::kMaxThreads));
    return std::max(1, QThread::idealThreadCount());
}

}  // namespace

QImage WQWindowController::rgbeScreenRep(const QByteArray& rgbe, int width, int height,
                                         float facteur) {
    if (width <= 0 || height <= 0 || rgbe.size() < qint64(width) * height * 4) return {};
    QImage out(width, height, QImage::Format_RGB888);
    if (out.isNull()) return {};
    const QByteArray lut = generateExpLUT();
    float t[256];
    std::memcpy(t, lut.constData(), sizeof t);
    const auto* doc = qobject_cast<const MyDocument*>(document());
    const float m = doc ? doc->pixMoy() : 0.0f;
    const float g = m > 0 ? float(double(facteur) * 128.0 / double(m)) : 1.0f;
    const auto* data = reinterpret_cast<const uint8_t*>(rgbe.constData());
    // Rows on the threads, each written alone: the same image for any count.
    uchar* bits = out.bits();
    const qsizetype stride = out.bytesPerLine();
    tv::advise_huge_pages(bits, size_t(out.sizeInBytes()), size_t(32) << 20);
    tv::parallel_rows(screenThreads(), 0, height, [&](int64_t y0, int64_t y1) {
        for (int64_t y = y0; y < y1; ++y) {
            const uint8_t* row = data + qint64(y) * width * 4;
            uint8_t* o = bits + y * stride;
            for (int x = 0; x < width; ++x) {
                const uint8_t e = row[3 * width + x];
                for (int c = 0; c < 3; ++c) {
                    if (e == 0) {
                        o[3 * x + c] = 0;
                        continue;
                    }
                    const float v = float(row[c * width + x]) * t[e] * g;
                    // NaN (a NaN gain) counts as 0.
                    o[3 * x + c] = uint8_t(v > 0 ? (v < 255 ? v : 255.0f) : 0.0f);
                }
            }
        }
    });
    return out;
}

QByteArray WQWindowController::generateExpLUT() {
    QByteArray lut(256 * int(sizeof(float)), '\0');
    auto* t = reinterpret_cast<float*>(lut.data());
    for (int i = 0; i < 256; ++i) t[i] = std::ldexp(1.0f, i - 128);
    return lut;
}

void WQWindowController::formatAndSetScreenImageForDoc(MyDocument* doc) {
    if (!doc) return;
    if (!imageView()) {
        AppPaths::logLine("formatAndSetScreenImageForDoc - no image view");
        return;
    }
    QImage image;
    if (doc->docType() == "Radiance RGBE") {
        if (!doc->imageDataHDR().isEmpty()) {
            image = rgbeScreenRep(doc->imageDataHDR(), doc->wImage(), doc->hImage(), 1.0f);
            doc->setExposureLevel(1.0f);
            view_->setIsHdrImage(true);
        }
    } else if (const auto& bitmap = doc->imageDataLDR()) {
        doc->setW(bitmap->width);
        doc->setH(bitmap->height);
        doc->setSpp(bitmap->samplesPerPixel);
        image = DocumentCommands::imageFromBitmap(*bitmap);
        view_->setIsHdrImage(false);
    }
    view_->setTailleImage(QSizeF(doc->wImage(), doc->hImage()));
    if (image.isNull())
        AppPaths::logLine("screenImage is nil");
    else
        view_->setImage(image);
    scaleImageTo(view_->niveauZoomPourEcran());
}

namespace {

// The width the window's menu bar needs for all its titles (its property
// "widthForAllTitles", set by whoever gave the window its bar); 0 without
// a bar.
int menuBarWidth(QWidget* window) {
    QLayout* layout = window ? window->layout() : nullptr;
    QWidget* bar = layout ? layout->menuBar() : nullptr;
    return bar ? std::max(0, bar->property("widthForAllTitles").toInt()) : 0;
}

}  // namespace

void WQWindowController::scaleImageTo(float zoom) {
    window();
    // Never narrower than the menu bar, whatever the image.
    if (const int bar = menuBarWidth(window()); bar > window()->minimumWidth())
        window()->setMinimumWidth(bar);
    niveauZoom_ = std::fabs(zoom);
    view_->appliqueTransform(niveauZoom_);
    isBeingReframed = true;
    // The window's minimum size (its menu bar, its scroll area) is known
    // before the frame is set, so that the frame it shows with is the one
    // set here and no later resize passes for the user's.
    if (QLayout* l = window()->layout()) l->activate();
    fittedMargins_ = frameMargins();
    QRect frame = windowWillUseStandardFrame(contentArea());
    frame.setSize(frame.size().expandedTo(window()->minimumSize()));
    window()->setGeometry(frame);
    reframedSize_ = window()->size();
    fittedSize_ = reframedSize_;
    // The scroll area fills the window at once (a hidden window lays out
    // later), so the resize handler and the scrollers see the new size.
    QLayout* layout = window()->layout();
    const int bar = layout && layout->menuBar() ? layout->menuBar()->sizeHint().height() : 0;
    framedBar_ = layout ? layout->menuBar() : nullptr;
    scroll_->resize(window()->width(), window()->height() - bar);
    window()->update();
    isBeingReframed = false;
    refreshTitle();
}

QMargins WQWindowController::frameMargins() {
    const QWindow* handle = window()->windowHandle();
    const QMargins m = handle ? handle->frameMargins() : QMargins();
    // While the window manager reparents the window, the frame can read as
    // negative for a moment: not a frame yet.
    if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) return QMargins();
    return m;
}

QRect WQWindowController::contentArea() {
    // The screen's free area (panels and docks left out), less the window
    // manager's title bar and borders around the content: a picture that
    // almost fits would otherwise open with its frame past the screen's
    // edge. The frame is known once the window is on screen; the window is
    // fitted again then (eventFilter).
    return mainScreenFrame(true).marginsRemoved(frameMargins());
}

QRect WQWindowController::windowWillUseStandardFrame(const QRect& def) {
    window();
    const int w = view_ ? view_->width() : 0;
    const int h = view_ ? view_->height() : 0;
    const int frame = scroll_ ? 2 * scroll_->frameWidth() : 0;
    // A menu bar the application gave the window sits above the view.
    QLayout* layout = window()->layout();
    const int bar = layout && layout->menuBar() ? layout->menuBar()->sizeHint().height() : 0;
    // The content keeps its top edge and takes the view's size, at least
    // as wide as the menu bar (the view is then centred in it).
    QRect f = window()->geometry();
    QSize want(std::max(w + frame, menuBarWidth(window())), h + frame + bar);
    // A view cut by the screen scrolls: the scroll bar of that direction
    // takes its room beside the view rather than a row of the picture.
    const int scroller =
        scroll_ ? scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_) : 0;
    if (want.height() > def.height()) want.rwidth() += scroller;
    if (want.width() > def.width()) want.rheight() += scroller;
    f.setSize(want);
    // The whole frame stays on the area: cut to it where larger, else
    // moved onto it.
    if (f.height() > def.height()) {
        f.setTop(def.top());
        f.setHeight(def.height());
    } else if (f.bottom() > def.bottom()) {
        f.moveBottom(def.bottom());
    } else if (f.top() < def.top()) {
        f.moveTop(def.top());
    }
    if (f.width() > def.width()) {
        f.setLeft(def.left());
        f.setWidth(def.width());
    } else if (f.left() < def.left()) {
        f.moveLeft(def.left());
    } else if (f.right() > def.right()) {
        f.moveRight(def.right());
    }
    return f;
}

void WQWindowController::resetAfterUndo(QSize size, float zoom) {
    window();
    const float z = std::fabs(zoom);
    view_->resize(QSize(int(size.width() * z), int(size.height() * z)));
    view_->update();
    // The zoom command: the standard frame, or back to the user's frame
    // when the window has it already.
    const QRect standard = windowWillUseStandardFrame(contentArea());
    if (window()->geometry() == standard && userFrame_.isValid()) {
        window()->setGeometry(userFrame_);
    } else {
        userFrame_ = window()->geometry();
        window()->setGeometry(standard);
    }
    refreshTitle();
}

void WQWindowController::userResizedWindow() {
    if (isBeingReframed || !view_ || !scroll_) return;
    const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent);
    const int frame = 2 * scroll_->frameWidth();
    const bool hasV = scroll_->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    const bool hasH = scroll_->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
    // A view that fills the frame exactly needs no scroller: nothing to do.
    const QSize inner(scroll_->width() - frame, scroll_->height() - frame);
    if (view_->size() == inner) return;
    // Otherwise the visible area is the frame less a scroller for each
    // direction the scroll area scrolls in.
    const QSize avail(inner.width() - (hasV ? bar : 0), inner.height() - (hasH ? bar : 0));
    if (view_->size() == avail) return;
    const QSizeF img = view_->tailleImage();
    if (img.width() <= 0 || img.height() <= 0) return;
    const double r = img.height() / img.width();
    const double nw = std::max(double(avail.width()), avail.height() / r);
    view_->resize(int(nw), int(nw * r));
    view_->update();
}

void WQWindowController::mouseMoved(QPointF p) {
    NotificationCenter::defaultCenter().post(
        NotificationName::kCoordChange, this,
        {{"coordX", float(p.x())}, {"coordY", float(view_ ? view_->height() - p.y() : p.y())}});
}

void WQWindowController::refitOnceFramed() {
    if (!isWindowLoaded() || !view_ || view_->tailleImage().width() <= 0) return;
    const QMargins m = frameMargins();
    // Only when the window manager's frame came (or changed) since the fit
    // and the user has not resized the window meanwhile.
    if (m.isNull() || m == fittedMargins_ || window()->size() != fittedSize_) return;
    scaleImageTo(niveauZoom_);
}

bool WQWindowController::eventFilter(QObject* watched, QEvent* event) {
    if (isWindowLoaded() && watched == window() && event->type() == QEvent::Move)
        QTimer::singleShot(0, this, [this] { refitOnceFramed(); });
    if (isWindowLoaded() && watched == window() && event->type() == QEvent::Show) {
        // The window manager frames a window some time after it is mapped,
        // and tells it without moving it when it is already in place: the
        // frame is looked for a little while.
        auto* look = new QTimer(this);
        look->setInterval(50);
        auto tries = std::make_shared<int>(40);
        connect(look, &QTimer::timeout, this, [this, look, tries] {
            if (--*tries <= 0 || !frameMargins().isNull()) {
                look->deleteLater();
                look->stop();
                refitOnceFramed();
            }
        });
        look->start();
    }
    if (isWindowLoaded() && watched == window() && event->type() == QEvent::Resize) {
        QLayout* layout = window()->layout();
        QWidget* bar = layout ? layout->menuBar() : nullptr;
        // The window system may report the frame scaleImageTo set later
        // (a hidden window when it shows): that one is no user's resize.
        if (static_cast<QResizeEvent*>(event)->size() == reframedSize_) {
            reframedSize_ = QSize();
        } else if (bar != framedBar_ && view_ && view_->tailleImage().width() > 0) {
            // A menu bar given to the window after its frame was fitted
            // (it widens the window to show its titles) is no user's
            // resize either: the frame is fitted again with the bar.
            scaleImageTo(niveauZoom_);
        } else {
            userResizedWindow();
        }
        framedBar_ = bar;
    }
    if (watched == view_ && event->type() == QEvent::MouseMove && acceptsMouseMoved_)
        mouseMoved(static_cast<QMouseEvent*>(event)->position());
    return IWQWindowController::eventFilter(watched, event);
}

void WQWindowController::createHDRViewer() {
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
    const QRect v = mainScreenFrame(true);
    const QRect d = OwnerWindow::frameNow(own);
    const int w = OwnerWindow::frameNow(other).width();
    const int a = w + 5;
    int x = d.x();
    if (v.x() > d.x() - a) {
        own->move(v.x() + a, d.top());
        x = v.x() + a;
        // The room made for the viewer is given back when it closes, unless
        // the user has moved the window meanwhile.
        const QPoint before = d.topLeft();
        const QPoint shifted(v.x() + a, d.top());
        QPointer<QWidget> ownWindow(own);
        connect(viewer, &WindowController::windowWillClose, this, [ownWindow, before, shifted] {
            if (ownWindow && ownWindow->pos() == shifted) ownWindow->move(before);
        });
    }
    // Whole on the screen, title bar included, also beside a document window
    // high or low on it. The viewer is not framed yet: its frame is taken to
    // be the document window's, and its own rectangle is placed inside it
    // (a move would put its frame where its content goes).
    QMargins m = own->windowHandle() ? own->windowHandle()->frameMargins() : QMargins();
    if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) m = QMargins();
    const QRect frame = WindowPlace::wholeOn(
        QRect(QPoint(x - w, OwnerWindow::frameNow(own).top()), other->size().grownBy(m)), v);
    other->setGeometry(frame.marginsRemoved(m));
    acceptsMouseMoved_ = true;
    view_->setMouseTracking(true);
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview") {
            c->orderWindowBelow(viewer);
            break;
        }
    doc->showWindows();
}

bool WQWindowController::windowShouldClose() {
    auto* doc = qobject_cast<MyDocument*>(document());
    // The image window is the document: closing it closes the document with
    // every window it has (the HDR viewer, progress windows), so the
    // document's question comes first, whatever else is open.
    if (!doc) return true;
    return DocumentSaving::canCloseDocumentWithDelegate(*doc, {});
}

void WQWindowController::windowClosing() {
    // Closing the window closes the document, once the controller has left
    // it; the document takes its other windows with it.
    QPointer<Document> doc = document();
    if (!doc) return;
    QTimer::singleShot(0, qApp, [doc] {
        if (doc) DocumentController::sharedDocumentController().closeDocument(doc);
    });
}
