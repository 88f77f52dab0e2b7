/*
 * Runs a tool panel that shows the values of the picture pixel under the pointer and a crop around
 * it. Once the window is loaded, windowDidLoad reads the picture's size and type and subscribes to
 * the document window's pointer notifications. Such a notification goes through coordWQViewChange,
 * which converts the position with echelle_, to hdrDisplay, which hands a freshly built Source to
 * the HDRViewer functions and shows the result. Closing stores the state of the help area and ends
 * the subscription.
 */
#include "HDRViewerController.h"

#include "DocumentCommands.h"
#include "InspectionCommon.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WorkflowInterfaces.h"

#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QGuiApplication>
#include <QScreen>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>

namespace {
constexpr int kWidth = 240;
constexpr int kCropSide = 200;
constexpr int kViewerHeight = 378;  // the panel with its help area closed
constexpr int kHelpHeight = 176;    // what the help area adds
// Stored as the strings YES and NO; a missing entry leaves the help area open.
const char* const kHideHDRHelp = "HideHDRHelp";
}  // namespace

HDRWindow::HDRWindow(QWidget* parent) : QWidget(parent, Qt::Tool) {
    setObjectName("HDRWindow");
    // The document window follows the pointer whether or not it is active,
    // so the viewer can take the keyboard like any window the user opens
    // (and go with the window manager's close key).
}

HDRViewerController::HDRViewerController(QObject* parent)
    : IHDRViewerController(parent), expLUT_(HDRViewer::generateExpLUT()) {
    // A panel without Cancel: Escape closes it as the window manager's
    // close key does.
    setClosesOnEscape(true);
}

HDRViewerController::~HDRViewerController() {
    stopObserving();
}

// The observer's callback captures this, so it has to be removed before the controller goes. A
// token of 0 means that nothing is registered, which lets windowShouldClose and the destructor
// both call this in turn.
void HDRViewerController::stopObserving() {
    if (coordToken_) NotificationCenter::defaultCenter().removeObserver(coordToken_);
    coordToken_ = 0;
}

// Builds the panel with the help area open, which agrees with the initial helpOpen_;
// showOrHideHDRHelp relies on the two matching. Views belong in viewerViews_ or helpViews_: both
// lists are shifted when the title widens the panel, and the second is hidden with the help.
QWidget* HDRViewerController::loadWindow() {
    auto* w = new HDRWindow;
    w->setWindowTitle(tr("HDR Viewer - ") + Inspection::displayName(document()));
    auto label = [&](const char* name, const QString& text, QRect r, Qt::Alignment a) {
        auto* l = new QLabel(text, w);
        l->setObjectName(name);
        l->setGeometry(r);
        l->setAlignment(a | Qt::AlignVCenter);
        viewerViews_ << l;
        return l;
    };
    auto line = [&](const char* name, int y) {
        auto* f = new QFrame(w);
        f->setObjectName(name);
        f->setFrameShape(QFrame::HLine);
        f->setFrameShadow(QFrame::Sunken);
        f->setGeometry(20, y, kCropSide, 4);
        viewerViews_ << f;
    };
    hdrView_ = new QLabel(w);
    hdrView_->setObjectName("hdrView");
    hdrView_->setGeometry(20, 12, kCropSide, kCropSide);
    hdrView_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    viewerViews_ << hdrView_;
    const Qt::Alignment right = Qt::AlignRight, left = Qt::AlignLeft;
    label("lblX", tr("X:"), {20, 220, 24, 20}, right);
    txtX_ = label("txtX", "", {48, 220, 62, 20}, left);
    label("lblY", tr("Y:"), {120, 220, 24, 20}, right);
    txtY_ = label("txtY", "", {148, 220, 72, 20}, left);
    line("ligne1", 244);
    label("lblR", tr("Red:"), {20, 252, 84, 20}, right);
    txtR_ = label("txtR", "", {110, 252, 110, 20}, left);
    label("lblG", tr("Green:"), {20, 272, 84, 20}, right);
    txtG_ = label("txtG", "", {110, 272, 110, 20}, left);
    label("lblB", tr("Blue:"), {20, 292, 84, 20}, right);
    txtB_ = label("txtB", "", {110, 292, 110, 20}, left);
    line("ligne2", 316);
    label("lblVal", tr("Brightness:"), {20, 324, 84, 20}, right);
    txtVal_ = label("txtVal", "", {110, 324, 110, 20}, left);
    line("ligne3", 348);
    disclHDRHelp_ = new QToolButton(w);
    disclHDRHelp_->setObjectName("disclHDRHelp");
    disclHDRHelp_->setCheckable(true);
    disclHDRHelp_->setAutoRaise(true);
    disclHDRHelp_->setGeometry(20, 354, 20, 20);
    btnHDRHelp_ = new QCheckBox(tr("Help"), w);
    btnHDRHelp_->setObjectName("btnHDRHelp");
    btnHDRHelp_->setGeometry(44, 354, 120, 20);
    viewerViews_ << disclHDRHelp_ << btnHDRHelp_;

    txtHDRHelp_ = new QLabel(
        tr("Move the pointer over the image: the viewer shows the pixel's real values and "
           "the area around it, brightened or darkened to fit the screen. The image window "
           "shows only part of an HDR image's tones; tone mapping brings them all into "
           "view."),
        w);
    txtHDRHelp_->setObjectName("txtHDRHelp");
    txtHDRHelp_->setWordWrap(true);
    txtHDRHelp_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    txtHDRHelp_->setGeometry(20, kViewerHeight, kCropSide, 134);
    btnTM_ = new QPushButton(tr("Tone Mapping..."), w);
    btnTM_->setObjectName("btnTM");
    btnTM_->setGeometry(20, kViewerHeight + 138, kCropSide, 30);
    helpViews_ << txtHDRHelp_ << btnTM_;
    panelWidth_ = kWidth;
    contentShift_ = 0;
    w->setFixedSize(kWidth, kViewerHeight + kHelpHeight);
    btnHDRHelp_->setChecked(true);
    disclHDRHelp_->setChecked(true);
    disclHDRHelp_->setArrowType(Qt::DownArrow);
    // The handlers hang on clicked, which setChecked does not emit, so showOrHideHDRHelp can set
    // both check marks without calling itself again.
    connect(btnTM_, &QPushButton::clicked, this, &HDRViewerController::clickTM);
    connect(btnHDRHelp_, &QCheckBox::clicked, this, &HDRViewerController::clickHDRHelp);
    connect(disclHDRHelp_, &QToolButton::clicked, this, &HDRViewerController::clickHDRHelp);
    return w;
}

// Computes the width the title needs, bounds it, and moves the views so that they stay centred.
// With a title 200 pixels wide in a font 18 high, bar is 28 and the width 200 + 112 + 24 = 336, so
// the views shift right by (336 - 240) / 2 = 48.
void HDRViewerController::fitWidthToTitle() {
    QWidget* w = window();
    // The window manager's title bar: the title in a bold face of the
    // title font, beside the window's icon and buttons (about a bar's
    // height each) and the bar's margins.
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics fm(font);
    const int bar = fm.height() + 10;
    int width = fm.horizontalAdvance(w->windowTitle()) + 4 * bar + 24;
    // Never narrower than the panel; a title too long for half the screen
    // is left to the window manager to shorten.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        width = std::min(width, screen->availableGeometry().width() / 2);
    width = std::max(width, kWidth);
    const int shift = (width - kWidth) / 2;
    if (shift != contentShift_) {
        // The views move by the difference from the last shift, since their positions already
        // contain it: going from 48 back to 0 moves them by -48.
        for (QWidget* v : viewerViews_ + helpViews_)
            v->move(v->x() + shift - contentShift_, v->y());
        contentShift_ = shift;
    }
    // The panel stands at the left of its document window: a panel on
    // screen grows to the left, clear of the picture.
    const int grown = width - w->width();
    panelWidth_ = width;
    w->setFixedSize(width, w->height());
    if (grown != 0 && w->isVisible()) w->move(w->x() - grown, w->y());
}

void HDRViewerController::windowDidLoad() {
    titleWithDocumentName([](const QString& name) { return tr("HDR Viewer - ") + name; });
    // The whole title shows, also after the document is saved under
    // another name.
    fitWidthToTitle();
    connect(window(), &QWidget::windowTitleChanged, this, [this] { fitWidthToTitle(); });
    auto* doc = qobject_cast<MyDocument*>(document());
    if (doc)
        if (IWQWindowController* wq = doc->wqController())
            coordToken_ = NotificationCenter::defaultCenter().addObserver(
                "coordChange", [this](const Notification& n) { coordWQViewChange(n.userInfo); },
                static_cast<const void*>(wq));
    MiscUtils().setColorSchemeForWindows({window()});
    if (doc) {
        iMax_ = doc->wImage();
        jMax_ = doc->hImage();
        spp_ = doc->spp();
        // 0 selects the RGBE buffer and 1 the 16-bit bitmap, here and in the HDRViewer functions.
        iDocType_ = doc->isHdrType() ? 0 : 1;
        if (iDocType_ == 0)
            rowStride_ = int64_t(spp_) * iMax_;
        else if (const auto& bmp = doc->imageDataLDR())
            rowStride_ = bmp->rowBytes / 2;
        // Picture pixels per view point; it stays 1 if the document window is not loaded. A
        // picture 4000 pixels wide in a window 1000 wide gives 4.
        echelle_ = 1.f;
        if (IWQWindowController* wq = doc->wqController())
            if (wq->isWindowLoaded() && wq->window()->width() > 0)
                echelle_ = float(iMax_) / float(wq->window()->width());
    }
    hdrW_ = hdrView_->width();
    hdrH_ = hdrView_->height();
    txtX_->setText("  ");
    txtY_->setText("  ");
    txtVal_->setText("  ");
    // Set before the call below, which shrinks the window by this amount.
    deplVertical_ = kHelpHeight;
    if (UserDefaults::standard().stringForKey(kHideHDRHelp) == "YES") showOrHideHDRHelp(0);
}

// Describes the picture's buffers as they are now. The pointers are borrowed from the document, so
// the result is for immediate use. If a buffer does not fit the size read at load time, its
// pointer stays null and Source::valid turns the result down.
HDRViewer::Source HDRViewerController::source() const {
    HDRViewer::Source s;
    const auto* doc = qobject_cast<const MyDocument*>(document());
    if (!doc) return s;
    s.docType = iDocType_;
    s.width = iMax_;
    s.height = jMax_;
    if (iDocType_ == 0) {
        // The picture can change under the viewer (an undo): only a buffer
        // that still holds the whole picture is read.
        if (doc->imageDataHDR().size() >= int64_t(iMax_) * jMax_ * 4)
            s.rgbe = reinterpret_cast<const uint8_t*>(doc->imageDataHDR().constData());
    } else if (const auto& bmp = doc->imageDataLDR()) {
        // The samples are addressed by row stride, so all rowBytes * height bytes have to be
        // present. A bitmap larger than the recorded size passes.
        if (bmp->bitsPerSample == 16 && bmp->width >= iMax_ && bmp->height >= jMax_ &&
            bmp->pixels.size() >= size_t(bmp->rowBytes) * size_t(bmp->height)) {
            s.samples = reinterpret_cast<const uint16_t*>(bmp->pixels.data());
            s.spp = bmp->samplesPerPixel;
            s.rowStride = bmp->rowBytes / 2;
        }
    }
    return s;
}

void HDRViewerController::coordWQViewChange(const QVariantMap& info) {
    const auto* doc = qobject_cast<const MyDocument*>(document());
    if (!doc) return;
    // The type was fixed at load time; a viewer opened on an HDR picture ignores movements once
    // the document is no longer of that type.
    if (iDocType_ == 0 && !doc->isHdrType()) return;
    window();
    int x = 0, y = 0;
    // A key missing from info reads as 0, which counts as outside the picture.
    if (HDRViewer::pixelUnderPointer(info.value("coordX").toFloat(), info.value("coordY").toFloat(),
                                     echelle_, iMax_, jMax_, &x, &y)) {
        txtX_->setText(QString::number(x));
        txtY_->setText(QString::number(y));
        hdrDisplay(x, y, iDocType_);
    } else {
        txtX_->setText(" ");
        txtY_->setText(" ");
        txtVal_->setText(" ");
        shown_ = QImage();
        hdrView_->clear();
    }
    orderFront();
}

// Asks for the source anew on each call, so that the document's current buffers are read.
void HDRViewerController::hdrDisplay(int x, int y, int docType) {
    HDRViewer::Source s = source();
    s.docType = docType;
    const HDRViewer::Display d = HDRViewer::hdrDisplay(s, x, y, hdrW_, hdrH_, expLUT_);
    shown_ = d.image;
    hdrView_->setPixmap(QPixmap::fromImage(shown_));
    if (!d.val.isEmpty()) {
        txtR_->setText(d.r);
        txtG_->setText(d.g);
        txtB_->setText(d.b);
        txtVal_->setText(d.val);
    }
}

QString HDRViewerController::readout(const char* name) const {
    for (QLabel* l : {txtX_, txtY_, txtR_, txtG_, txtB_, txtVal_})
        if (l && l->objectName() == name) return l->text();
    return QString();
}

// Zooming in puts fewer picture pixels under a point: with echelle_ at 4, a factor of 2 gives 2.
// Zero is ignored because it cannot divide.
void HDRViewerController::setEchelle(float factor) {
    if (factor != 0) echelle_ /= factor;
}

void HDRViewerController::setAbsoluteEchelle(float scale) {
    echelle_ = scale;
}

void HDRViewerController::deplace(QWidget* view, float dx, float dy) {
    if (!view) return;
    view->setParent(nullptr);
    view->setParent(window());
    // The window's origin is its top: an upward move is a smaller y.
    view->move(view->pos() + QPoint(int(std::lround(dx)), -int(std::lround(dy))));
    view->show();
}

// A state of 1 opens the help area, other values close it. The size changes only when the state
// does, so a repeated call does not add or take the 176 pixels twice. The check marks are set in
// either case: a click has already toggled one button, and the other has to follow.
void HDRViewerController::showOrHideHDRHelp(int state) {
    QWidget* w = window();
    const bool open = state == 1;
    if (open != helpOpen_) {
        // The panel grows or shrinks at its bottom; the viewer's own views
        // keep their places, the help views come and go under them.
        for (QWidget* v : helpViews_) v->setVisible(open);
        w->setFixedSize(panelWidth_, w->height() + (open ? deplVertical_ : -deplVertical_));
        helpOpen_ = open;
    }
    btnHDRHelp_->setChecked(open);
    disclHDRHelp_->setChecked(open);
    disclHDRHelp_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    w->update();
}

void HDRViewerController::clickHDRHelp(bool on) {
    showOrHideHDRHelp(on ? 1 : 0);
}

void HDRViewerController::saveSettings() {
    // The key records hiding while the box records showing, so the value is inverted.
    UserDefaults::standard().setObject(kHideHDRHelp, btnHDRHelp_->isChecked() ? "NO" : "YES");
    UserDefaults::standard().synchronize();
}

void HDRViewerController::clickTM() {
    if (auto* doc = qobject_cast<MyDocument*>(document()))
        DocumentCommands::procToneMapping(*doc);  // closes this viewer first
}

// Reads the check box while the widgets still exist, then ends the notifications so that no
// pointer movement reaches a closed panel. Returning true lets the close proceed.
bool HDRViewerController::windowShouldClose() {
    saveSettings();
    stopObserving();
    return true;
}
