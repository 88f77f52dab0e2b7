/*
 * Asks for the interpolation in a small dialog and later runs the unwrap behind that same window.
 * OK and Cancel only end the modal run with a code; the work starts when hdrRemap or ldrRemap is
 * called. Each of these checks the size, prepares its buffers and hands a closure to runRemap,
 * which executes it on a worker thread. Meanwhile a local event loop polls two atomics to move the
 * bar, and the worker is joined before any result is returned.
 */
#include "RemapController.h"
#include "OwnerWindow.h"

#include "FinishingPipeline.h"
#include "InspectionCommon.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "AppPaths.h"
#include "Panels.h"
#include "ThreadStart.h"
#include "WorkflowInterfaces.h"

#include <QButtonGroup>
#include <QEventLoop>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <thread>

RemapController::RemapController(QObject* parent) : IRemapController(parent) {}

// A remap polls this flag before each row; nothing sets it back to false.
RemapController::~RemapController() {
    stop_ = true;
}

QWidget* RemapController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("remapWindow");
    w->setWindowTitle(tr("Unwrap Mirror Ball - ") + Inspection::displayName(document()));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(20, 16, 20, 14);
    auto* text = new QLabel(
        tr("Turns the photograph of a mirror ball that fills the picture into a panorama "
           "twice as wide as high."),
        w);
    text->setWordWrap(true);
    text->setMinimumWidth(340);
    layout->addWidget(text);
    auto* box = new QGroupBox(tr("Interpolation"), w);
    auto* boxLayout = new QVBoxLayout(box);
    mtrInterpolation_ = new QButtonGroup(w);
    // The order must follow MirrorBall::Interpolation, because the button ids 0 to 2 are passed on
    // unchanged as the mode.
    const char* const titles[3] = {"Nearest pixel", "Bilinear", "Spline16 (sharpest)"};
    for (int tag = 0; tag < 3; ++tag) {
        auto* radio = new QRadioButton(tr(titles[tag]), box);
        radio->setObjectName(QString("interpolation%1").arg(tag));
        mtrInterpolation_->addButton(radio, tag);
        boxLayout->addWidget(radio);
    }
    mtrInterpolation_->button(MirrorBall::Bilinear)->setChecked(true);
    layout->addWidget(box);
    progressBar_ = new QProgressBar(w);
    progressBar_->setObjectName("progressBar");
    progressBar_->setRange(0, 100);
    layout->addWidget(progressBar_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    btnCancel_ = new QPushButton(tr("Cancel"), w);
    btnCancel_->setObjectName("btnCancel");
    btnOK_ = new QPushButton(tr("OK"), w);
    btnOK_->setObjectName("btnOK");
    btnOK_->setDefault(true);
    setCancelButton(btnCancel_);
    buttons->addWidget(btnCancel_);
    buttons->addWidget(btnOK_);
    layout->addLayout(buttons);
    connect(btnOK_, &QPushButton::clicked, this, &RemapController::stuurOK);
    connect(btnCancel_, &QPushButton::clicked, this, &RemapController::kiesCancel);
    return w;
}

// The bar is hidden before the placement, since adjustSize() would otherwise count its height.
void RemapController::windowDidLoad() {
    MiscUtils().setColorSchemeForWindows({window()});
    progressBar_->setValue(0);
    progressBar_->hide();
    placeBesideDocument();
}

// Leaves the window where it is when the document is of another type, its picture window is not
// loaded or there is no screen.
void RemapController::placeBesideDocument() {
    auto* doc = qobject_cast<MyDocument*>(document());
    IWQWindowController* wq = doc ? doc->wqController() : nullptr;
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!wq || !wq->isWindowLoaded() || !screen) return;
    // Left to the window manager, the dialog opened in a far corner of the
    // screen: it goes beside the picture it unwraps, as Finishing Touch
    // does, at its full size (the progress bar is out of it now).
    window()->adjustSize();
    window()->move(finishing::windowPlacement(OwnerWindow::frameNow(wq->window()),
                                              screen->availableGeometry(),
                                              OwnerWindow::frameNow(window()).size(), QVariant()));
}

// Before the window is loaded there is no button group; the answer is then the mode that
// loadWindow checks.
int RemapController::interpolation() const {
    return mtrInterpolation_ ? mtrInterpolation_->checkedId() : MirrorBall::Bilinear;
}

// window() comes first because the button group is null until loadWindow has run. An unknown tag
// finds no button and keeps the selection.
void RemapController::setInterpolation(int tag) {
    window();
    if (QAbstractButton* b = mtrInterpolation_->button(tag)) b->setChecked(true);
}

void RemapController::stuurOK() {
    stopModalWithCode(1);
}

void RemapController::kiesCancel() {
    stopModalWithCode(0);
}

// True means refused, after the user has been told. The limit is the one the remap functions apply
// themselves, where it would only yield an empty result.
bool RemapController::refuseSmall(int w, int h) {
    if (w >= MirrorBall::kMinSide && h >= MirrorBall::kMinSide) return false;
    AlertPresenter::runModal({tr("Error"),
                              tr("The picture is too small to unwrap: it needs at least 4 x 4 "
                                 "pixels."),
                              {tr("OK")},
                              AlertRequest::Style::Critical});
    return true;
}

// Returns what work returned, or false after an alert when the worker failed. A false without an
// alert means that work itself gave no result, for instance after a stop.
bool RemapController::runRemap(const std::function<bool(const MirrorBall::Control&)>& work) {
    window();
    progressShown_.clear();
    progressBar_->setValue(0);
    progressBar_->show();
    // With the buttons gone, no click can end the dialog during the remap.
    for (QPushButton* b : {btnOK_, btnCancel_}) {
        b->setEnabled(false);
        b->hide();
    }
    // The worker writes to these locals by reference, so it must be joined before this function
    // returns.
    std::atomic<int> percent{0};
    std::atomic<bool> done{false};
    MirrorBall::Control control;
    control.interpolation = interpolation();
    control.stop = &stop_;
    // Called on the worker thread, so it only stores the number; widgets may be touched on the GUI
    // thread alone, which show() does.
    control.progress = [&percent](int p) { percent = p; };
    bool ok = false;
    StartedThread worker;
    // Done however the work ends.
    const bool started = worker.start([&] {
        // The destructor also runs when work throws; without it done would stay false and the loop
        // below would never quit. It runs after ok is assigned.
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } end{done};
        ok = work(control);
    });
    // A thread that did not start never runs the closure, so done has to be set here.
    if (!started) done = true;
    // The dialog's own loop runs while the worker does: the bar redraws and
    // the pointer stays responsive, but no other command starts.
    QEventLoop loop;
    QTimer timer;
    auto show = [&] {
        const int p = percent.load();
        // Repeats are dropped, and values that pass between two ticks are never seen: a remap that
        // ends before the first tick records only 100.
        if (progressShown_.empty() || progressShown_.back() != p) {
            progressShown_.push_back(p);
            progressBar_->setValue(p);
        }
        if (done) loop.quit();
    };
    QObject::connect(&timer, &QTimer::timeout, &loop, show);
    timer.start(15);
    // If the worker ends between this test and exec(), the next tick still finds done set and
    // quits the loop.
    if (!done) loop.exec(QEventLoop::ExcludeUserInputEvents);
    timer.stop();
    worker.join();
    // Picks up the last percent, which may have been stored after the final tick.
    show();
    if (const JobFailure& failed = worker.failure(); failed.cause) {
        // No result: the user hears why rather than nothing.
        AppPaths::logLine("remapping failed: " + failed.text());
        AlertPresenter::runModal(
            {tr("Error"),
             failed.outOfMemory() ? tr("Not enough memory to unwrap the picture.")
                                  : tr("The picture could not be unwrapped: %1").arg(failed.text()),
             {tr("OK")},
             AlertRequest::Style::Critical});
        return false;
    }
    return ok;
}

// The result of runRemap is not needed: out is assigned only when remapRgbe returns, and stays
// empty when it throws.
QByteArray RemapController::hdrRemap(const QByteArray& rgbe, int largeur, int hauteur) {
    if (refuseSmall(largeur, hauteur)) return QByteArray();
    QByteArray out;
    runRemap([&](const MirrorBall::Control& c) {
        out = MirrorBall::remapRgbe(rgbe, largeur, hauteur, c);
        return !out.isEmpty();
    });
    return out;
}

QImage RemapController::ldrRemap(const QImage& bitmap) {
    if (bitmap.isNull() || refuseSmall(bitmap.width(), bitmap.height())) return QImage();
    QImage src;
    QImage::Format outFormat;
    int spp = 3;
    bool deep = false;
    // Formats with four samples are read in place, premultiplied ones as they are stored. The rest
    // are converted to RGB888, so they come out with 8 bits a channel.
    switch (bitmap.format()) {
        case QImage::Format_RGBX64:
        case QImage::Format_RGBA64:
        case QImage::Format_RGBA64_Premultiplied:
            src = bitmap;
            outFormat = QImage::Format_RGBX64;
            spp = 4;
            deep = true;
            break;
        case QImage::Format_RGBX8888:
        case QImage::Format_RGBA8888:
        case QImage::Format_RGBA8888_Premultiplied:
            src = bitmap;
            outFormat = QImage::Format_RGBX8888;
            spp = 4;
            break;
        default:
            src = bitmap.convertToFormat(QImage::Format_RGB888);
            outFormat = QImage::Format_RGB888;
            break;
    }
    const int w = src.width(), h = src.height();
    QImage out(2 * w, h, outFormat);
    if (out.isNull()) return QImage();
    // bytesPerLine() counts bytes while remap16 expects samples: 100 pixels of RGBX64 take 800
    // bytes, or 400 samples. The stride is passed rather than w x spp because QImage pads rows to
    // 4 bytes: 5 pixels of RGB888 take 16 bytes, not 15.
    const int bytes = deep ? 2 : 1;
    const bool ok = runRemap([&](const MirrorBall::Control& c) {
        if (deep)
            return MirrorBall::remap16(reinterpret_cast<const uint16_t*>(src.constBits()), w, h,
                                       spp, src.bytesPerLine() / bytes,
                                       reinterpret_cast<uint16_t*>(out.bits()),
                                       out.bytesPerLine() / bytes, c);
        return MirrorBall::remap8(src.constBits(), w, h, spp, src.bytesPerLine(), out.bits(),
                                  out.bytesPerLine(), c);
    });
    // A new QImage starts with undefined pixels, so a partly written one is dropped.
    return ok ? out : QImage();
}
