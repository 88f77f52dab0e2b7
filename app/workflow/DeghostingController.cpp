/*
 * Shows a merged preview of a bracketed set and collects how its ghosts are to be removed: areas
 * marked on the picture, or a strength and a base photo. The deltas and source sizes must be set
 * before the window loads, since windowDidLoad makes the reduced copies from them.
 * calculatedPreviewImage merges the copies, tonemappedRep renders the result at the chosen
 * brightness and showImage hands it to the view. Merges and renders are cached by view, so a zoom
 * or brightness change needs no new merge. OK copies the selection, from which extractGhostingMask
 * makes masks of full size.
 */
#include "DeghostingController.h"

#include "Alerts.h"
#include "AppPaths.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "ProcessUtils.h"
#include "SmallViews.h"
#include "StringUtils.h"
#include "UserDefaults.h"
#include "WQSelectionImageView.h"

#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QFile>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QKeyEvent>
#include <QRadioButton>
#include <QScreen>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace {

constexpr int kSidePanelWidth = 300;
constexpr int kGap = 12;
constexpr int kBottomBarHeight = 40;
// Key in both caches for the picture merged without deghosting, whatever the name suggests.
// Deghosted results are kept under the text of the current tab instead.
const QString kGhostedResult = QStringLiteral("GhostedResult");
// Serves as the automatic page's tab text, as its cache key and in the comparison made by
// changeDeghostingMethod. It must stay untranslated and the same in those places; the tab bar is
// hidden, so the user does not see it.
const QString kAutomatic = QStringLiteral("Automatic");
const QString kDeghostingMode = QStringLiteral("DeghostingMode");
const QString kQuickSelectionMode = QStringLiteral("DeghostingQuickSelectionMode");
const QString kWindowDim = QStringLiteral("WindowDimDeghostingOptionsV6");

}  // namespace

DeghostingController::DeghostingController(QObject* parent) : IDeghostingController(parent) {
    doubleClickToken_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kSliderDoubleClicked,
        [this](const Notification& n) { sliderDoubleClicked(n.userInfo); });
}

// Both callbacks hold a pointer to this object, so the notification centre must drop them before
// the object is gone.
DeghostingController::~DeghostingController() {
    NotificationCenter::defaultCenter().removeObserver(doubleClickToken_);
    NotificationCenter::defaultCenter().removeObserver(selectionToken_);
}

// The bytes are 32-bit floats in the machine's own order, one per photo. Bytes left over after the
// last whole float are dropped: 14 bytes give 3 values. The empty case skips memcpy, as the data
// pointer of an empty vector may be null.
void DeghostingController::setDeltaT(const QByteArray& d) {
    deltaT_.assign(size_t(d.size() / 4), 0.0f);
    if (!deltaT_.empty()) std::memcpy(deltaT_.data(), d.constData(), deltaT_.size() * 4);
}

// Reads four 32-bit integers in the order width, height, sppOrig_, bpsOrig_. Fewer than 16 bytes
// leave the earlier values in place; bytes after the first 16 are ignored.
void DeghostingController::setSourceDims(const QByteArray& r) {
    if (r.size() < 16) return;
    int32_t v[4];
    std::memcpy(v, r.constData(), sizeof v);
    wOrig_ = v[0];
    hOrig_ = v[1];
    sppOrig_ = v[2];
    bpsOrig_ = v[3];
}

// ------------------------------------------------------------------ window

QWidget* DeghostingController::loadWindow() {
    // The preview, the bottom bar and the side panel are placed by hand in layoutPanels and
    // adjustScrollPreviewFrame, as the window itself has no layout. A widget added directly to the
    // window needs a place in one of those two methods.
    auto* w = new QWidget;
    w->setObjectName("deghostingWindow");
    w->setWindowTitle(tr("Deghosting"));
    content_ = w;

    scrollPreview_ = new QScrollArea(w);
    scrollPreview_->setFrameShape(QFrame::NoFrame);
    scrollPreview_->setWidgetResizable(false);
    scrollPreview_->setAlignment(Qt::AlignCenter);
    // windowDidLoad reads this x back as the left margin. The size is provisional:
    // adjustScrollPreviewFrame replaces it with one that suits the picture.
    scrollPreview_->setGeometry(kGap, kGap, 800, 600);
    // Made without a parent; setWidget in windowDidLoad hands it to the scroll area, which owns it
    // from then on.
    selectionImageView_ = new WQSelectionImageView;

    // The controls under the preview.
    bottomBar_ = new QWidget(w);
    auto* bottom = new QHBoxLayout(bottomBar_);
    bottom->setContentsMargins(0, 0, 0, 0);
    lblBrightness_ = new QLabel(tr("Brightness:"));
    sldExpoPreview_ = new QSlider(Qt::Horizontal);
    sldExpoPreview_->setRange(-110, 60);
    sldExpoPreview_->setValue(0);
    sldExpoPreview_->setFixedWidth(140);
    lblPreviewZoom_ = new QLabel(tr("Zoom:"));
    sldPreviewZoom_ = new WQSlider(Qt::Horizontal);
    // The value is the zoom in percent less 100, so the range runs from 50 % (-50) through 100 %
    // (0) to 200 % (100).
    sldPreviewZoom_->setRange(-50, 100);
    sldPreviewZoom_->setFixedWidth(140);
    txtPreviewZoom_ = new QLineEdit;
    txtPreviewZoom_->setReadOnly(true);
    txtPreviewZoom_->setFixedWidth(56);
    txtRefresh_ = new QLabel;
    bottom->addWidget(lblBrightness_);
    bottom->addWidget(sldExpoPreview_);
    bottom->addSpacing(16);
    bottom->addWidget(lblPreviewZoom_);
    bottom->addWidget(sldPreviewZoom_);
    bottom->addWidget(txtPreviewZoom_);
    bottom->addSpacing(16);
    bottom->addWidget(txtRefresh_);
    bottom->addStretch(1);

    // The side panel: method, its controls, help and the buttons.
    sidePanel_ = new QWidget(w);
    auto* side = new QVBoxLayout(sidePanel_);
    side->setContentsMargins(0, 0, 0, 0);
    auto* methodTitle = new QLabel(tr("Deghosting method:"));
    optDeghostSelective_ = new QRadioButton(tr("Selective deghosting"));
    optDeghostAutomatic_ = new QRadioButton(tr("Automatic deghosting"));
    // With auto-exclusion off Qt no longer keeps the pair opposite. setDeghostSelective,
    // setDeghostAutomatic and windowDidLoad set the other button themselves, and new code that
    // checks one of them must do the same.
    optDeghostSelective_->setAutoExclusive(false);
    optDeghostAutomatic_->setAutoExclusive(false);
    optDeghostSelective_->setChecked(true);
    optDeghostSelective_->installEventFilter(this);
    optDeghostAutomatic_->installEventFilter(this);
    side->addWidget(methodTitle);
    side->addWidget(optDeghostSelective_);
    side->addWidget(optDeghostAutomatic_);

    tabDeghostingMethod_ = new QTabWidget;
    // The radio buttons choose the page through changeDeghostingMethod. A visible tab bar would
    // let the page and the chosen method drift apart.
    tabDeghostingMethod_->tabBar()->hide();
    // Selective page.
    auto* selPage = new QWidget;
    auto* selLay = new QVBoxLayout(selPage);
    boxHelp_ = new QWidget;
    boxHelp_->setMinimumHeight(90);
    lblHelp1_ = new QLabel(boxHelp_);
    lblHelp2_ = new QLabel(boxHelp_);
    lblHelp1_->setWordWrap(true);
    lblHelp2_->setWordWrap(true);
    // The box has no layout because adjustSelectiveHelpMessage moves and stretches the first
    // label. The second label ends at 44 + 40 = 84, inside the box's least height of 90.
    lblHelp1_->setGeometry(0, 0, kSidePanelWidth - 20, 40);
    lblHelp2_->setGeometry(0, 44, kSidePanelWidth - 20, 40);
    chkQuickSelection_ = new QCheckBox(tr("Quick selection mode"));
    btnPreview_ = new QPushButton(tr("Preview deghosting"));
    btnPreview_->setCheckable(true);
    selLay->addWidget(boxHelp_);
    selLay->addWidget(chkQuickSelection_);
    selLay->addWidget(btnPreview_);
    selLay->addStretch(1);
    tabDeghostingMethod_->addTab(selPage, tr("Selective"));
    // Automatic page.
    auto* autoPage = new QWidget;
    auto* autoLay = new QVBoxLayout(autoPage);
    auto* strengthRow = new QHBoxLayout;
    strengthRow->addWidget(new QLabel(tr("Strength:")));
    txtDeghostingStrength_ = new QLineEdit("0");
    txtDeghostingStrength_->setFixedWidth(48);
    strengthRow->addStretch(1);
    strengthRow->addWidget(txtDeghostingStrength_);
    autoLay->addLayout(strengthRow);
    strengthBox_ = new QWidget;
    // Fixed height and no layout, since placeStrengthLabel moves the word along under the slider.
    // The slider's last row is 21, so the word starts at 25 and has 19 of the 44 pixels left.
    strengthBox_->setFixedHeight(44);
    sldDeghostingStrength_ = new WQSlider(Qt::Horizontal, strengthBox_);
    sldDeghostingStrength_->setRange(0, 100);
    sldDeghostingStrength_->setGeometry(0, 0, kSidePanelWidth - 24, 22);
    lblDeghostingStrength_ = new QLabel(strengthBox_);
    autoLay->addWidget(strengthBox_);
    chkPreviewDeghosting_ = new QCheckBox(tr("Preview deghosting"));
    // On from the start: the strength and the list work only while it is
    // on, and "OK" with it off merges without deghosting, so a strength set
    // with the box off would be dropped without a word.
    chkPreviewDeghosting_->setChecked(true);
    autoLay->addWidget(chkPreviewDeghosting_);
    autoLay->addWidget(new QLabel(tr("Base photo:")));
    tblSourcePhotoThumbnails_ = new QTableWidget(0, 2);
    tblSourcePhotoThumbnails_->setHorizontalHeaderLabels({tr("Exposure"), tr("Photo")});
    tblSourcePhotoThumbnails_->verticalHeader()->hide();
    tblSourcePhotoThumbnails_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblSourcePhotoThumbnails_->setSelectionMode(QAbstractItemView::SingleSelection);
    tblSourcePhotoThumbnails_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tblSourcePhotoThumbnails_->setShowGrid(false);
    tblSourcePhotoThumbnails_->setWordWrap(false);
    tblSourcePhotoThumbnails_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tblSourcePhotoThumbnails_->horizontalHeader()->setSectionResizeMode(
        1, QHeaderView::ResizeToContents);
    autoLay->addWidget(tblSourcePhotoThumbnails_, 1);
    tblSourcePhotoThumbnails_->installEventFilter(this);
    tabDeghostingMethod_->addTab(autoPage, kAutomatic);
    side->addWidget(tabDeghostingMethod_, 1);

    txtHelp_ = new QLabel;
    txtHelp_->setWordWrap(true);
    txtHelp_->setMinimumHeight(110);
    txtHelp_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    side->addWidget(txtHelp_);
    btnTutorialHtml_ = new QPushButton(tr("Quick Tutorial"));
    btnTutorialHtml_->setFlat(true);
    side->addWidget(btnTutorialHtml_, 0, Qt::AlignLeft);
    auto* buttons = new QHBoxLayout;
    btnCancel_ = new QPushButton(tr("Cancel"));
    btnOK_ = new QPushButton(tr("OK"));
    btnOK_->setDefault(true);
    setCancelButton(btnCancel_);
    buttons->addStretch(1);
    buttons->addWidget(btnCancel_);
    buttons->addWidget(btnOK_);
    side->addLayout(buttons);

    w->resize(1140, 760);
    w->installEventFilter(this);

    connect(optDeghostSelective_, &QRadioButton::clicked, this, [this] { setDeghostSelective(); });
    connect(optDeghostAutomatic_, &QRadioButton::clicked, this, [this] { setDeghostAutomatic(); });
    // A drag updates the word and number at once; the preview is merged
    // once the events stop arriving.
    sliderTimer_ = new QTimer(this);
    sliderTimer_->setSingleShot(true);
    sliderTimer_->setInterval(0);
    connect(sliderTimer_, &QTimer::timeout, this, [this] { sliderDone(); });
    connect(sldDeghostingStrength_, &QSlider::valueChanged, this, [this](int v) {
        // False because the slider already holds the value and the merge is left to the timer.
        // Starting a running timer restarts it, so a burst of changes ends in one call of
        // sliderDone.
        updateDeghostingStrength(v, false);
        sliderTimer_->start();
    });
    connect(txtDeghostingStrength_, &QLineEdit::editingFinished, this,
            [this] { typeDeghostingStrength(); });
    // Connected after the box was checked above, so that first check starts no work on a window
    // still being built.
    connect(chkPreviewDeghosting_, &QCheckBox::toggled, this, [this] { setPreviewDeghosting(); });
    connect(sldExpoPreview_, &QSlider::valueChanged, this, [this] { updateTonemappedPreview(); });
    connect(sldPreviewZoom_, &QSlider::valueChanged, this, [this](int v) {
        // A slider value of 25 gives 1.25. The factor is put in previewZoom_ before
        // changePreviewZoomTo is called, because that method takes only the slider value and reads
        // the factor from the member.
        const float z = float(v) / 100.0f + 1.0f;
        if (z != previewZoom_) {
            previewZoom_ = z;
            changePreviewZoomTo(v);
        }
    });
    connect(chkQuickSelection_, &QCheckBox::toggled, this, [this](bool on) {
        changeQuickSelectionMode(on);
        UserDefaults::standard().setObject(kQuickSelectionMode, on ? 1 : 0);
    });
    connect(btnPreview_, &QPushButton::clicked, this, [this] { clickPreview(); });
    connect(btnTutorialHtml_, &QPushButton::clicked, this, [this] { clickHelpHtml(); });
    connect(btnOK_, &QPushButton::clicked, this, [this] { clickOK(); });
    connect(btnCancel_, &QPushButton::clicked, this, [this] { clickCancel(); });
    return w;
}

void DeghostingController::layoutPanels() {
    if (!content_) return;
    // In a window of 1140 x 760 the side panel gets x 828, width 300 and height 736, and the
    // bottom bar y 712, width 804 and height 32. The scroll view is left to
    // adjustScrollPreviewFrame, which needs the preview size as well.
    const int W = content_->width(), H = content_->height();
    sidePanel_->setGeometry(W - kSidePanelWidth - kGap, kGap, kSidePanelWidth, H - 2 * kGap);
    bottomBar_->setGeometry(kGap, H - kGap - kBottomBarHeight + 4,
                            std::max(10, W - kSidePanelWidth - 3 * kGap), kBottomBarHeight - 8);
}

bool DeghostingController::eventFilter(QObject* watched, QEvent* event) {
    // The two methods are one stop of the Tab chain, as a group of radio
    // buttons: the arrows choose between them.
    if ((watched == optDeghostSelective_ || watched == optDeghostAutomatic_) &&
        event->type() == QEvent::KeyPress) {
        const auto* k = static_cast<QKeyEvent*>(event);
        QRadioButton* to = nullptr;
        if (k->key() == Qt::Key_Up || k->key() == Qt::Key_Left) to = optDeghostSelective_;
        if (k->key() == Qt::Key_Down || k->key() == Qt::Key_Right) to = optDeghostAutomatic_;
        if (to && k->modifiers() == Qt::NoModifier) {
            // click() rather than setChecked(), so that the clicked handler runs, sets the other
            // button and switches the page. Returning true below keeps the arrow key from Qt's own
            // focus handling.
            if (!to->isChecked() && to->isEnabled()) to->click();
            to->setFocus(Qt::TabFocusReason);
            return true;
        }
    }
    // The filter sees the event before the table does, so its viewport still has the old height
    // here. The zero timer lets the table lay itself out first; fitThumbnailRows then measures the
    // new height.
    if (watched == tblSourcePhotoThumbnails_ && event->type() == QEvent::Resize)
        QTimer::singleShot(0, this, [this] { fitThumbnailRows(); });
    if (watched == content_ && event->type() == QEvent::Show) {
        // The window manager frames a window some time after it is mapped:
        // the frame is looked for a little while, and the window fitted
        // again once it is known.
        auto* look = new QTimer(this);
        look->setInterval(50);
        // 40 tries at 50 ms make about two seconds. The count is shared with the lambda, which
        // lives on in the timer after this method returns. If no frame has come by then,
        // refitOnceFramed finds null margins and leaves the window as it is.
        auto tries = std::make_shared<int>(40);
        connect(look, &QTimer::timeout, this, [this, look, tries] {
            if (--*tries <= 0 || !frameMargins().isNull()) {
                look->stop();
                look->deleteLater();
                refitOnceFramed();
            }
        });
        look->start();
    }
    if (watched == content_ && event->type() == QEvent::Resize) {
        layoutPanels();
        // The window's resize notification.
        if (setUpDone_) adjustScrollPreviewFrame();
    }
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        auto it = helpKeys_.constFind(watched);
        if (it != helpKeys_.constEnd()) {
            if (event->type() == QEvent::Enter) {
                // A control without a help text leaves the label as it is on entry. Leaving a
                // control listed in helpKeys_ clears the label, including help put there by
                // adjustSelectiveHelpMessage.
                const QString help = StringUtils::contextualHelpFor(*it);
                if (!help.isEmpty()) txtHelp_->setText(help);
            } else {
                txtHelp_->clear();
            }
        }
    }
    return WindowController::eventFilter(watched, event);
}

// Null margins mean "no frame known": the window is not loaded, has no native window yet, or
// reports a negative side. The Show timer keeps looking while it gets them, and refitOnceFramed
// does nothing with them.
QMargins DeghostingController::frameMargins() {
    const QWindow* handle = isWindowLoaded() ? window()->windowHandle() : nullptr;
    const QMargins m = handle ? handle->frameMargins() : QMargins();
    // While the window manager reparents the window the frame can read as
    // negative for a moment: not a frame yet.
    if (m.left() < 0 || m.top() < 0 || m.right() < 0 || m.bottom() < 0) return QMargins();
    return m;
}

QRect DeghostingController::frameFit(const QRect& area, const QMargins& frame, QRect client,
                                     const QSize& minimum) {
    // The content's room: the screen's free area less the window manager's
    // title bar and borders, so that the whole frame lies on the area.
    const QRect box = area.marginsRemoved(frame);
    // The screen bounds the size after the minimum has raised it, so on a small screen the minimum
    // gives way. On an area of 1280 x 800 with a title bar of 30, a client of 1300 x 600 at (100,
    // 100) becomes 1280 x 600 and is moved to x 0; its top stays at 100.
    client.setSize(client.size().expandedTo(minimum).boundedTo(box.size()));
    if (client.left() < box.left()) client.moveLeft(box.left());
    if (client.right() > box.right()) client.moveRight(box.right());
    if (client.top() < box.top()) client.moveTop(box.top());
    if (client.bottom() > box.bottom()) client.moveBottom(box.bottom());
    return client;
}

// Sets the window's geometry and returns the zoom at which the picture suits it. The caller must
// apply that zoom, as previewZoom_ is not changed here. It needs the margins and the base preview
// size, so windowDidLoad calls it after both are known; refitOnceFramed calls it again.
float DeghostingController::fitWindowToScreen() {
    QWidget* win = window();
    // The free area of the screen the window opens on.
    QScreen* screen = win->screen() ? win->screen() : QGuiApplication::primaryScreen();
    const QRect vis = screen ? screen->availableGeometry() : QRect(0, 0, 1280, 800);
    // Remembered so that refitOnceFramed can tell whether the frame has changed since this fit.
    fittedMargins_ = frameMargins();
    const QRect box = vis.marginsRemoved(fittedMargins_);
    int ww = basePreviewW_ + wMarginLeft_ + wMarginRight_;
    int wh = basePreviewH_ + hMarginTop_ + hMarginBottom_;
    int x = win->x(), y = win->y();
    if (ww >= box.width()) {
        ww = box.width();
        x = box.x();
    }
    if (wh >= box.height()) {
        wh = box.height();
        y = box.y();
    }
    const QVariantMap saved = UserDefaults::standard().objectForKey(kWindowDim).toMap();
    // A missing screen size reads as 0 x 0, which KeptPlace takes as unknown and so as not fitted.
    // This call must come before placed() below, because put() forgets the frame noted earlier.
    place_.put(saved, QSize(saved.value("ScreenW").toInt(), saved.value("ScreenH").toInt()),
               screen ? screen->geometry().size() : QSize());
    if (!saved.isEmpty()) {
        const int sx = int(saved.value("TopLeftX").toDouble());
        const int sy = int(saved.value("TopLeftY").toDouble());
        // A stored left edge is taken up only if the window then ends at least 20 pixels before
        // the right edge of the free area; the top edge needs no such spare room. Otherwise the
        // window's present position or the edge chosen above stands.
        if (sx >= box.left() && sx + ww <= box.right() - 20) x = sx;
        if (sy >= box.top() && sy + wh <= box.bottom()) y = sy;
        // The stored size is not reused: made on a smaller screen it would
        // hold a picture this screen has room for at the zoom floor; the
        // window takes the size its picture needs within this free area.
    }
    // Room for the controls under the preview, and for a row of each
    // photograph of the set in the base list, as far as the screen has it.
    const QSize minimum(wMarginLeft_ + bottomBar_->sizeHint().width() + wMarginRight_ + 20,
                        std::max(560, sidePanelHeightForAllRows()));
    const QRect client = frameFit(vis, fittedMargins_, QRect(x, y, ww, wh), minimum);
    win->setGeometry(client);
    place_.placed(client);
    fittedSize_ = client.size();
    layoutPanels();
    // Zoom to fit, never below 75 % (the preview then scrolls).
    const int availW = client.width() - wMarginLeft_ - wMarginRight_;
    // One side decides: the width for a landscape original, the height for a portrait or square
    // one. With a base 900 wide, 810 of room gives 0.9, while 600 would give 0.67 and is raised to
    // 0.75. The result is never above 1.
    const int availH = client.height() - hMarginTop_ - hMarginBottom_;
    float fit = 1.0f;
    if (wOrig_ > hOrig_ && availW < basePreviewW_)
        fit = float(availW) / float(basePreviewW_);
    else if (wOrig_ <= hOrig_ && availH < basePreviewH_)
        fit = float(availH) / float(basePreviewH_);
    return std::max(0.75f, fit);
}

// The value to store for the window's place. fitWindowToScreen reads back the position and the
// screen size; the two size entries are not used there.
QVariantMap DeghostingController::placeToStore() {
    const QRect frame = window()->geometry();
    // Only fitted onto this screen, the window keeps its place on its own.
    if (const QVariant kept = place_.keep(frame); kept.isValid()) return kept.toMap();
    const QScreen* screen =
        window()->screen() ? window()->screen() : QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->geometry().size() : QSize();
    return {{"TopLeftX", double(frame.x())},   {"TopLeftY", double(frame.y())},
            {"SizeW", double(frame.width())},  {"SizeH", double(frame.height())},
            {"ScreenW", double(size.width())}, {"ScreenH", double(size.height())}};
}

void DeghostingController::refitOnceFramed() {
    // Not for a window whose set-up failed (it shows no preview).
    if (!isWindowLoaded() || !setUpDone_) return;
    const QMargins m = frameMargins();
    // Only when the window manager's frame came (or changed) since the fit.
    if (m.isNull() || m == fittedMargins_) return;
    // This runs the whole fit again, stored position included, and notes the new frame in place_.
    // Without the new note, a window the user has not touched would count as moved when
    // placeToStore compares frames.
    const float zoom = fitWindowToScreen();
    if (zoom != previewZoom_) {
        previewZoom_ = zoom;
        changePreviewZoomTo(int((zoom - 1.0f) * 100.0f));
    } else {
        // The zoom may be unchanged although the window's size is not, so the preview is centred
        // again.
        adjustScrollPreviewFrame();
    }
}

void DeghostingController::windowDidLoad() {
    // 1. The dark scheme whatever the user's choice.
    MiscUtils skin;
    // The order of the steps below matters. The margins and the base size must be known before the
    // window is fitted, and the copies must exist before the first merge. The list must be built
    // and its signal connected before a row is selected.
    skin.setForceColorSchemeToDark(true);
    skin.setColorSchemeForWindows({window()});
    QPalette refresh = txtRefresh_->palette();
    refresh.setColor(QPalette::WindowText, skin.getColorForRefresh());
    txtRefresh_->setPalette(refresh);
    tblSourcePhotoThumbnails_->setStyleSheet(
        QString("QTableWidget { background: transparent; color: %1; }"
                "QTableWidget::item:selected { background: %2; color: %3; }"
                "QHeaderView::section { background: %4; color: %1; border: none; }")
            .arg(skin.frontLightColor().name(), skin.frontLightColor().name(),
                 skin.frontDarkColor().name(), skin.backDarkColor().name()));
    // 2.
    txtRefresh_->setText(tr("Refreshing..."));
    txtRefresh_->hide();
    scrollPreview_->setWidget(selectionImageView_);
    btnPreview_->setEnabled(false);
    layoutPanels();
    // 3. Margins.
    wMarginLeft_ = scrollPreview_->x();
    wMarginRight_ = kSidePanelWidth + 2 * kGap;
    hMarginTop_ = kGap;
    hMarginBottom_ = kBottomBarHeight + kGap;
    rectHelp1_ = lblHelp1_->geometry();
    // 4. The tutorial link.
    QFont f = btnTutorialHtml_->font();
    f.setPointSize(11);
    f.setUnderline(true);
    btnTutorialHtml_->setFont(f);
    QPalette linkPal = btnTutorialHtml_->palette();
    linkPal.setColor(QPalette::ButtonText, skin.frontLightColor());
    btnTutorialHtml_->setPalette(linkPal);
    // 5.
    const bool quick = UserDefaults::standard().integerForKey(kQuickSelectionMode) != 0;
    {
        // Blocked so that restoring the choice does not write it back to the defaults. The mode is
        // then applied by the direct call below, which also covers the case where the box does not
        // change.
        QSignalBlocker b(chkQuickSelection_);
        chkQuickSelection_->setChecked(quick);
    }
    changeQuickSelectionMode(quick);
    // Sets the field, the word and the slider to 0 together. The merge this call would normally
    // start is skipped, as the preview copies do not exist yet.
    updateDeghostingStrength(0, true);
    // 6. Base preview size.
    const QSize base = DeghostingPreview::basePreviewSize(wOrig_, hOrig_);
    basePreviewW_ = base.width();
    basePreviewH_ = base.height();
    // 7.
    const int rc = downsizeSourcePhotosForPreview(sources_);
    // On failure setUpDone_ stays unset and isInit_ is cleared. With that pair
    // refreshAutoDeghostingPreview returns at once, and refits, resizes and slider double-clicks
    // leave the preview alone.
    if (rc < 0) {
        AppPaths::logLine(
            QString("******  error when downsizing source photos for preview - error code is: %1")
                .arg(rc));
        isInit_ = false;
        return;
    }
    // 8-9. The window frame on the screen, the preview zoomed to fit it.
    const float zoom = fitWindowToScreen();
    previewW_ = int(float(basePreviewW_) * zoom);
    previewH_ = int(float(basePreviewH_) * zoom);
    selectionImageView_->setFixedSize(previewW_, previewH_);
    // 10. (the scroll view follows adjustScrollPreviewFrame's rule)
    // 11. The first preview.
    showImage(calculatedPreviewImage());
    // 12.
    previewZoom_ = zoom;
    // The slider takes whole percents, cut toward zero: a fitted zoom of 0.756 gives -24, shown as
    // 76%. previewZoom_ keeps the exact 0.756, by which the picture is sized.
    changePreviewZoomTo(int((zoom - 1.0f) * 100.0f));
    // 13. The photograph list.
    buildPhotoList();
    selectionImageView_->setOrderedExposures(orderedThumbnailsArr_);
    // 14.
    connect(tblSourcePhotoThumbnails_, &QTableWidget::itemSelectionChanged, this,
            [this] { selectionChanged(); });
    // Anything but a stored 1, a missing value (-1) included, keeps the selective method checked
    // in loadWindow. Both buttons are set here because they are not auto-exclusive.
    if (UserDefaults::standard().integerForKey(kDeghostingMode, -1) == 1) {
        optDeghostSelective_->setChecked(false);
        optDeghostAutomatic_->setChecked(true);
    }
    // Called for both methods, since it also sets the focus policies and the help text. For the
    // selective method the page is already right, so no second merge is made.
    changeDeghostingMethod();
    // The rows are sorted by exposure, so this is the middle exposure: row 2 of 5.
    // selectionChanged, connected just above, then stores that photo's source index in
    // indexBasePhoto_.
    if (kMax_ > 0 && tblSourcePhotoThumbnails_->rowCount() > kMax_ / 2)
        tblSourcePhotoThumbnails_->selectRow(kMax_ / 2);
    // 15. Observers, slider defaults, contextual help.
    selectionToken_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kSelectionMarked,
        [this](const Notification& n) { calculateBestExposure(n.userInfo); }, selectionImageView_);
    sldDeghostingStrength_->setDefaultValue(0);
    sldPreviewZoom_->setDefaultValue(0);
    const QList<QPair<QWidget*, QString>> pairs = {
        {optDeghostSelective_, "DeghostingMethodSelective"},
        {optDeghostAutomatic_, "DeghostingMethodAutomatic"},
        {boxHelp_, "SelectiveTool1"},
        {lblHelp1_, "SelectiveTool1"},
        {lblHelp2_, "SelectiveTool1"},
        {sldDeghostingStrength_, "DeghostingStrength"},
        {tblSourcePhotoThumbnails_, "SourcePhotosThumbnails"},
        {chkPreviewDeghosting_, "PreviewDeghosting"}};
    // The radio buttons and the list already have this filter. Qt moves a filter installed twice
    // instead of adding it again, so eventFilter still sees their events once.
    for (const auto& p : pairs) {
        helpKeys_.insert(p.first, p.second);
        p.first->installEventFilter(this);
    }
    // From here on resizes, refits and slider double-clicks act on the preview. isInit_ is cleared
    // last: while it is set, merges are cached as the picture without deghosting and the refresh
    // note stays hidden.
    setUpDone_ = true;
    adjustScrollPreviewFrame();
    isInit_ = false;
}

void DeghostingController::showImage(const QImage& image) {
    // A null image, as a failed merge returns, leaves the picture on screen in place.
    if (!image.isNull()) selectionImageView_->setImage(image);
}

// ------------------------------------------------------------ photo list

void DeghostingController::buildPhotoList() {
    orderedThumbnailsArr_.clear();
    // Both counts limit the rows: 5 photos with 3 deltas give 3 rows. This keeps the reads of
    // deltaT_ below inside the vector.
    const int n = std::min<int>(kMax_, int(deltaT_.size()));
    if (n < 1) return;
    std::vector<float> ev(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) ev[size_t(i)] = DeghostingPreview::roundedEV(deltaT_[size_t(i)]);
    std::vector<int> idx(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) idx[size_t(i)] = i;
    // Indices are sorted and not the values, so that each row still knows its source photo. The
    // stable sort keeps photos of equal exposure in source order.
    std::stable_sort(idx.begin(), idx.end(),
                     [&](int a, int b) { return ev[size_t(a)] < ev[size_t(b)]; });
    QList<QImage> thumbs;
    calculateSourcePhotosThumbnails(thumbs);
    // The texts are matched to photos by index, so they are used only when there is exactly one
    // for each photo.
    const bool texts = exifExpoArr_.size() == kMax_;
    // Exposures are shown relative to the middle photo: 1, 3, 5 become -2, 0, 2. With an even
    // count the upper of the two middle ones is taken, so 0, 1, 2, 3 become -2, -1, 0, 1.
    const float mid = ev[size_t(idx[size_t(n / 2)])];
    for (int i = 0; i < n; ++i) {
        const int k = idx[size_t(i)];
        QVariantMap e;
        // Despite its key this is the index in source order, not the place in the sorted list.
        // selectionChanged takes the base photo from it.
        e["indexOrderedEV"] = k;
        e["displayedEV"] = double(ev[size_t(k)] - mid);
        if (texts) {
            const QString t = DeghostingPreview::exposureText(exifExpoArr_[k]);
            if (!t.isEmpty()) e["sourcePhotoExposureInfo"] = t;
        }
        if (k < thumbs.size() && !thumbs[k].isNull()) e["sourcePhotoThumbnail"] = thumbs[k];
        orderedThumbnailsArr_ << e;
    }
    QTableWidget* t = tblSourcePhotoThumbnails_;
    QSignalBlocker block(t);
    t->setRowCount(n);
    for (int r = 0; r < n; ++r) {
        const QVariantMap e = orderedThumbnailsArr_[r].toMap();
        auto* text = new QTableWidgetItem(displayedEVText(r));
        t->setItem(r, 0, text);
        auto* img = new QTableWidgetItem;
        const QImage th = e.value("sourcePhotoThumbnail").value<QImage>();
        if (!th.isNull()) {
            // The same picture when selected: the selection colour marks
            // the row, it must not tint the photograph.
            const QPixmap pm = QPixmap::fromImage(th);
            QIcon icon;
            icon.addPixmap(pm, QIcon::Normal);
            icon.addPixmap(pm, QIcon::Selected);
            img->setData(Qt::DecorationRole, icon);
            t->setIconSize(th.size());
            t->setRowHeight(r, th.height() + 2);
        }
        img->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
        t->setItem(r, 1, img);
    }
    fitThumbnailRows();
}

// The least row height fitThumbnailRows can come down to, 2 pixels of space included; the two must
// change together. A 3:2 landscape set gives 60 / 1.5 + 2 = 42, a portrait or square one 52.
int DeghostingController::leastThumbnailRowHeight() const {
    // 60 points wide for a landscape set, 50 high for a portrait one.
    if (basePreviewW_ < 1 || basePreviewH_ < 1) return 52;
    const float a = float(basePreviewW_) / float(basePreviewH_);
    return (a > 1 ? int(60.0f / a) : 50) + 2;
}

int DeghostingController::sidePanelHeightForAllRows() const {
    QTableWidget* t = tblSourcePhotoThumbnails_;
    // Counted from the photos and deltas, not from the table, because the first fit of the window
    // runs before buildPhotoList has filled the rows.
    const int n = std::min<int>(kMax_, int(deltaT_.size()));
    if (!t || !sidePanel_ || n < 1) return 0;
    if (sidePanel_->layout()) sidePanel_->layout()->activate();
    // The header, the table's frame and the rows at their least height: five 3:2 photos take 5 x
    // 42 = 210 for the rows. The two gaps added at the end are those layoutPanels leaves above and
    // below the panel.
    const int list = t->horizontalHeader()->sizeHint().height() + 2 * t->frameWidth() +
                     n * leastThumbnailRowHeight();
    // The panel's other controls keep what they take; the list takes the rest.
    return sidePanel_->sizeHint().height() - t->sizeHint().height() + list + 2 * kGap;
}

void DeghostingController::fitThumbnailRows() {
    // The thumbnails shrink so that every photograph has a row in the list
    // as it is laid out (not as it was before its page was first shown),
    // down to 60 points wide for a landscape set and 50 high for a portrait
    // one; the list scrolls beyond that.
    QTableWidget* t = tblSourcePhotoThumbnails_;
    const int n = t ? t->rowCount() : 0;
    if (n < 1 || basePreviewW_ < 1 || basePreviewH_ < 1) return;
    const float a = float(basePreviewW_) / float(basePreviewH_);
    int tw = a > 1 ? 120 : int(a * 90.0f);
    int th = a > 1 ? int(120.0f / a) : 90;
    const int space = t->viewport()->height();
    // Five 3:2 photos start at 120 x 80 and need 5 x 82 = 410. In a space of 300 the height
    // becomes 300 / 5 - 2 = 58, so 87 x 58. In a space of 150 it would be 28, whose width of 42 is
    // below 60, so 60 x 40 is used and the list scrolls.
    if ((th + 2) * n > space && space > 0) {
        float v = float(space) / float(n) - 2.0f;
        if (a > 1 && a * v < 60) v = 60.0f / a;
        if (a <= 1 && v < 50) v = 50;
        tw = int(a * v);
        th = int(v);
    }
    // Many resizes end at the same size, as at both limits; nothing is scaled again then.
    if (QSize(tw, th) == t->iconSize()) return;
    t->setIconSize(QSize(tw, th));
    // Scaled from the thumbnail kept in orderedThumbnailsArr_ and not from the last icon, so that
    // shrinking and growing the window again and again does not wear the picture down.
    for (int r = 0; r < n && r < orderedThumbnailsArr_.size(); ++r) {
        const QImage full =
            orderedThumbnailsArr_[r].toMap().value("sourcePhotoThumbnail").value<QImage>();
        QTableWidgetItem* item = t->item(r, 1);
        if (full.isNull() || !item) continue;
        // The same picture when selected: the selection colour marks the
        // row, it must not tint the photograph.
        const QPixmap pm = QPixmap::fromImage(
            full.scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
        QIcon icon;
        icon.addPixmap(pm, QIcon::Normal);
        icon.addPixmap(pm, QIcon::Selected);
        item->setData(Qt::DecorationRole, icon);
        t->setRowHeight(r, th + 2);
    }
}

// The photo's own exposure text wins if it has more than two characters; otherwise the relative
// exposure is shown. An unknown row, or a label too short to cut, gives an empty text.
QString DeghostingController::displayedEVText(int row) const {
    if (row < 0 || row >= orderedThumbnailsArr_.size()) return {};
    const QVariantMap e = orderedThumbnailsArr_[row].toMap();
    const QString info = e.value("sourcePhotoExposureInfo").toString();
    if (info.size() > 2) return info;
    const QString label = WQSelectionImageView::evFormatted(e.value("displayedEV").toDouble());
    // The formatted label is taken to end in the translated "EV photo", so as many characters are
    // cut off and " EV" is put back. A label "+2 EV photo" would become "+2 EV". The translation
    // must come from the same class as the label's, hence its tr().
    const int cut = int(WQSelectionImageView::tr("EV photo").size());
    if (label.size() <= cut + 1) return {};
    return label.left(label.size() - cut).trimmed() + " EV";
}

void DeghostingController::calculateSourcePhotosThumbnails(QList<QImage>& thumbs) {
    thumbs.clear();
    if (basePreviewW_ < 1 || basePreviewH_ < 1 || kMax_ < 1) return;
    const float a = float(basePreviewW_) / float(basePreviewH_);
    int tw, th;
    if (a > 1) {
        tw = 120;
        th = int(120.0f / a);
    } else {
        th = 90;
        tw = int(a * 90.0f);
    }
    // The same shrinking rule as in fitThumbnailRows, but measured from the table's height less
    // its header. The viewport is measured later, once the list has been laid out.
    const int s = tblSourcePhotoThumbnails_->height() -
                  tblSourcePhotoThumbnails_->horizontalHeader()->height();
    if ((th + 2) * kMax_ > s && s > 0) {
        float t = float(s) / float(kMax_) - 2.0f;
        if (a > 1 && a * t < 60) t = 60.0f / a;
        if (a <= 1 && t < 50) t = 50;
        tw = int(a * t);
        th = int(t);
    }
    const int pw = std::min(basePreviewW_, wOrig_), ph = std::min(basePreviewH_, hOrig_);
    // The copies lie one after another as packed RGB, three bytes a pixel: at 900 x 600 a photo
    // takes 1,620,000 bytes. The 64-bit type keeps the product with the photo count from
    // overflowing.
    const int64_t slot = int64_t(pw) * ph * 3;
    for (int i = 0; i < kMax_; ++i) {
        // A photo whose bytes are not all there gets a null image instead of being left out,
        // because buildPhotoList looks thumbnails up by photo index.
        if (previewSourceImages_.size() < slot * (i + 1)) {
            thumbs << QImage();
            continue;
        }
        // The image reads the bytes in place. The row length is given because Qt otherwise expects
        // rows padded to 4 bytes: a width of 301 has 903 bytes here, not 904.
        const QImage img(
            reinterpret_cast<const uchar*>(previewSourceImages_.constData()) + slot * i, pw, ph,
            pw * 3, QImage::Format_RGB888);
        thumbs << img.scaled(tw, th, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
}

void DeghostingController::selectionChanged() {
    const auto rows = tblSourcePhotoThumbnails_->selectionModel()->selectedRows();
    if (!rows.isEmpty()) {
        const int r = rows.first().row();
        for (int i = 0; i < tblSourcePhotoThumbnails_->rowCount(); ++i)
            if (QTableWidgetItem* it = tblSourcePhotoThumbnails_->item(i, 0)) {
                QFont f = it->font();
                f.setBold(i == r);
                it->setFont(f);
            }
        // From the row in exposure order back to the photo's source index, which the merge
        // expects. An index out of range leaves the base photo as it was, and so does an empty
        // selection.
        const int k = orderedThumbnailsArr_.value(r).toMap().value("indexOrderedEV", -1).toInt();
        if (k >= 0 && k < kMax_) indexBasePhoto_ = k;
    }
    refreshAutoDeghostingPreview();
}

// ---------------------------------------------------------------- methods

void DeghostingController::setDeghostSelective() {
    // setChecked does not emit clicked, so this handler and the next one do not set each other
    // off.
    optDeghostAutomatic_->setChecked(!optDeghostSelective_->isChecked());
    changeDeghostingMethod();
}

void DeghostingController::setDeghostAutomatic() {
    optDeghostSelective_->setChecked(!optDeghostAutomatic_->isChecked());
    changeDeghostingMethod();
}

void DeghostingController::changeDeghostingMethod() {
    const bool automatic = optDeghostAutomatic_->isChecked();
    // Only the chosen method takes the focus from Tab; the other is reached
    // by the arrows or a click.
    QRadioButton* chosen = automatic ? optDeghostAutomatic_ : optDeghostSelective_;
    QRadioButton* other = automatic ? optDeghostSelective_ : optDeghostAutomatic_;
    chosen->setFocusPolicy(Qt::StrongFocus);
    other->setFocusPolicy(Qt::ClickFocus);
    if (automatic) {
        txtHelp_->clear();
        selectionImageView_->setPreviewMode(true);
    } else {
        adjustSelectiveHelpMessage();
        selectionImageView_->setPreviewMode(false);
    }
    // The page already shows this method, so the picture stays. This is how a start in selective
    // mode avoids merging twice.
    if ((currentTabKey() == kAutomatic) == automatic) return;
    tabDeghostingMethod_->setCurrentIndex(automatic ? 1 : 0);
    // Must come after the page change, because the tab's text is the cache key. A method shown
    // before comes back from the cache; the first visit to one merges.
    const QImage cached = currentTonemappedPreviewBitmap();
    if (!cached.isNull())
        showImage(cached);
    else
        showImage(calculatedPreviewImage());
}

QString DeghostingController::currentTabKey() const {
    return tabDeghostingMethod_->tabText(tabDeghostingMethod_->currentIndex());
}

// Returns 1 for automatic and 0 for selective, the numbers clickOK stores. Before the window is
// loaded there are no buttons and the answer is 0.
int DeghostingController::deghostingMethod() const {
    return optDeghostAutomatic_ && optDeghostAutomatic_->isChecked() ? 1 : 0;
}

int DeghostingController::valSldDeghostingStrength() const {
    return sldDeghostingStrength_ ? sldDeghostingStrength_->value() : 0;
}

// --------------------------------------------------------------- strength

void DeghostingController::updateDeghostingStrength(int s, bool sliderNeedsUpdate) {
    // At strength 0 there is no deghosting to switch on or off. The box is only disabled and keeps
    // its check, so it applies again once the strength rises.
    chkPreviewDeghosting_->setEnabled(s > 0);
    if (sliderNeedsUpdate) {
        // Without the blocker the slider's valueChanged would start the timer, and sliderDone
        // would merge a second time.
        QSignalBlocker b(sldDeghostingStrength_);
        sldDeghostingStrength_->setValue(s);
    }
    txtDeghostingStrength_->setText(QString::asprintf("%d", s));
    lblDeghostingStrength_->setText(DeghostingPreview::strengthWord(s));
    placeStrengthLabel();
    // The flag also decides about the merge: a drag passes false and refreshes the word and
    // number, while sliderDone and the field pass true and pay for the new preview.
    if (sliderNeedsUpdate) refreshAutoDeghostingPreview();
}

void DeghostingController::placeStrengthLabel() {
    const int s = sldDeghostingStrength_->value();
    lblDeghostingStrength_->adjustSize();
    const QRect sl = sldDeghostingStrength_->geometry();
    const int lw = lblDeghostingStrength_->width();
    int x;
    if (s < 1)
        x = sl.x();
    else if (s > 79)
        x = sl.x() + sl.width() - lw;
    else
        x = sl.x() + std::max(0, int((std::trunc(s / 20.0) + 0.5) * sl.width() / 5.0 - lw / 2.0));
    lblDeghostingStrength_->move(x, sl.bottom() + 4);
}

void DeghostingController::typeDeghostingStrength() {
    bool ok = false;
    int v = txtDeghostingStrength_->text().trimmed().toInt(&ok);
    // Text that is no whole number falls back to the slider's value; numbers outside the range are
    // clamped, so 150 becomes 100. updateDeghostingStrength then rewrites the field.
    if (!ok) v = sldDeghostingStrength_->value();
    const int c = std::clamp(v, 0, 100);
    // The field left as it was (Tab passing through it) changes nothing and
    // merges nothing again.
    if (ok && c == sldDeghostingStrength_->value() &&
        txtDeghostingStrength_->text() == QString::number(c))
        return;
    if (c != v) txtDeghostingStrength_->setText(QString::number(c));
    updateDeghostingStrength(c, true);
}

void DeghostingController::sliderDone() {
    updateDeghostingStrength(sldDeghostingStrength_->value(), true);
}

void DeghostingController::refreshAutoDeghostingPreview() {
    // Works during set-up and after it, but not in a window whose set-up failed.
    if (!setUpDone_ && !isInit_) return;
    if (previewSourceImages_.isEmpty()) return;
    const QList<QWidget*> controls = {sldDeghostingStrength_, txtDeghostingStrength_,
                                      sldExpoPreview_, sldPreviewZoom_, tblSourcePhotoThumbnails_};
    QList<bool> was;
    // A disabled control gives the focus away (to OK, which the next Return
    // would press): the field the user typed in gets it back.
    const QPointer<QWidget> focus = window()->focusWidget();
    for (QWidget* c : controls) {
        // The earlier state is noted because some controls may already be off, as
        // setPreviewDeghosting does; enabling the whole list afterwards would undo that. The
        // direct repaint shows them greyed before the merge, during which no paint events are
        // handled.
        was << c->isEnabled();
        c->setEnabled(false);
        c->repaint();
    }
    showImage(calculatedPreviewImage());
    for (int i = 0; i < controls.size(); ++i) controls[i]->setEnabled(was[i]);
    if (focus && controls.contains(focus.data()) && focus->isEnabled()) focus->setFocus();
}

// With the box off the picture without deghosting is shown, and the strength and base photo have
// no effect, so their controls are disabled. The picture comes from the cache; this method does
// not merge.
void DeghostingController::setPreviewDeghosting() {
    const bool on = chkPreviewDeghosting_->isChecked();
    sldDeghostingStrength_->setEnabled(on);
    txtDeghostingStrength_->setEnabled(on);
    tblSourcePhotoThumbnails_->setEnabled(on);
    const QImage cached = currentTonemappedPreviewBitmap();
    if (!cached.isNull()) showImage(cached);
}

// ---------------------------------------------------------- selective view

void DeghostingController::clickPreview() {
    // The button is checkable, so at this point it already has its new state: checked means the
    // preview is being entered.
    const bool a = btnPreview_->isChecked();
    for (QWidget* c : QList<QWidget*>{sldExpoPreview_, sldPreviewZoom_, txtPreviewZoom_,
                                      optDeghostSelective_, optDeghostAutomatic_})
        c->setEnabled(!a);
    btnPreview_->setText(a ? tr("Return to selection mode") : tr("Preview deghosting"));
    if (!a) {
        selectionImageView_->setPreviewMode(false);
        // Leaving the preview needs no merge: the picture without deghosting was cached during
        // set-up.
        const QImage cached = renderCache_.value(kGhostedResult);
        if (!cached.isNull()) showImage(cached);
        btnPreview_->setToolTip(
            tr("Click to preview the effect of taking into account the area(s) marked as "
               "ghosted"));
        selectionImageView_->update();
        return;
    }
    selectionImageView_->setPreviewMode(true);
    btnPreview_->setToolTip(
        tr("Click to get back a preview of the merged image and adjust your selection"));
    const auto& paths = selectionImageView_->selectedBezierPaths();
    const auto& photos = selectionImageView_->photoAssignedSelectedRects();
    // Path i belongs to photo i, so lists of different lengths cannot be paired.
    if (paths.isEmpty() || paths.size() != photos.size()) return;
    QList<QByteArray> masks;
    QList<int> assigned;
    const QVariantMap info{
        {"BaseWidth", basePreviewW_}, {"BaseHeight", basePreviewH_}, {"Is1Bit", 1}};
    for (qsizetype i = 0; i < paths.size(); ++i) {
        // -1 marks an area with no photo assigned. Masks and photo numbers are appended together
        // below, so both lists stay parallel whatever is skipped.
        if (photos[i] == -1 || !paths[i]) continue;
        const QByteArray m = ProcessUtils::maskBitmapFromBezierPath(paths[i].get(), info);
        if (m.isEmpty()) continue;
        masks << m;
        assigned << photos[i];
    }
    if (masks.isEmpty()) {
        alert(tr("Note"), tr("No selection marked as ghosted."));
        return;
    }
    // Stored just before the merge, which reads both members. They are preview-sized masks;
    // extractGhostingMask later puts full-size ones in the same members.
    ghostedMasks_ = masks;
    photoAssignedGhostedRects_ = assigned;
    showImage(calculatedPreviewImage());
    selectionImageView_->update();
}

void DeghostingController::alert(const QString& title, const QString& message) {
    lastAlert_ = message;
    Alerts::show(title, message, tr("OK"));
}

void DeghostingController::changeQuickSelectionMode(bool on) {
    selectionImageView_->setQuickSelectionMode(on);
    adjustSelectiveHelpMessage();
}

void DeghostingController::adjustSelectiveHelpMessage() {
    const bool quick = chkQuickSelection_->isChecked();
    const bool german = StringUtils::getPreferredLanguageSupported() == "de";
    // Our y grows downwards: "above the second label's top" is a smaller y.
    const int top2 = lblHelp2_->y();
    if (quick) {
        lblHelp1_->setText(
            tr("Drag your mouse over the image to select a region and mark it as ghosted"));
        lblHelp2_->clear();
        // Starts from the geometry saved by windowDidLoad; the label's present one would grow by
        // 10 with each call. With the second label at 44 and a saved height of 40, the label goes
        // to 14 and becomes 50 high; in German it goes to 24 and keeps its height.
        QRect r = rectHelp1_.isValid() ? rectHelp1_ : lblHelp1_->geometry();
        r.moveTop(german ? top2 - 20 : top2 + 10 - r.height());
        if (!german) r.setHeight(r.height() + 10);
        lblHelp1_->setGeometry(r);
        txtHelp_->setText(StringUtils::contextualHelpFor("SelectiveTool2"));
    } else {
        lblHelp1_->setText(tr("1. Drag your mouse over the image to select a ghosted region"));
        QRect r = rectHelp1_.isValid() ? rectHelp1_ : lblHelp1_->geometry();
        // With the second label at 44 the first one ends at row 40, leaving a small gap between
        // the two.
        r.moveBottom(top2 - 4);
        lblHelp1_->setGeometry(r);
        lblHelp2_->setText(
            tr("2. Control-click (or right-click) inside the selection to mark it as ghosted"));
        txtHelp_->setText(StringUtils::contextualHelpFor("SelectiveTool1"));
    }
}

void DeghostingController::calculateBestExposure(const QVariantMap& info) {
    // Information without this entry is ignored. "Yes" enables the preview button and leads to a
    // proposal; another value disables the button and clears the help.
    if (!info.contains("areaMarked")) return;
    const bool yes = info.value("areaMarked").toString() == "Yes";
    if (btnPreview_) {
        btnPreview_->setEnabled(yes);
        if (!btnPreview_->isChecked()) btnPreview_->setText(tr("Preview deghosting"));
    }
    if (!yes) {
        if (txtHelp_) txtHelp_->clear();
        return;
    }
    if (lblHelp1_) adjustSelectiveHelpMessage();
    // The middle photo, 2 of 5, is proposed when no box of four floats comes with the message. The
    // answer is posted in either case, so that whoever waits for it gets one.
    int proposal = kMax_ / 2;
    const QByteArray coords = info.value("coordData").toByteArray();
    if (coords.size() >= 16) {
        float box[4];
        std::memcpy(box, coords.constData(), sizeof box);
        proposal = DeghostingPreview::bestExposure(previewSourceImages_, kMax_, basePreviewW_,
                                                   basePreviewH_, box);
    }
    NotificationCenter::defaultCenter().post(NotificationName::kBestExpoCalculated, this,
                                             {{"indexBestExposure", proposal}});
}

// ------------------------------------------------------------------- zoom

void DeghostingController::changePreviewZoomTo(int p) {
    // p is the slider's value, 100 less than the percent shown: -25 gives "75%". The picture is
    // sized by previewZoom_, which the caller sets first.
    txtPreviewZoom_->setText(QString::asprintf("%d%%", p + 100));
    {
        // Unblocked, the slider's handler would replace an exact zoom such as 0.756 by the rounded
        // 0.76.
        QSignalBlocker b(sldPreviewZoom_);
        sldPreviewZoom_->setValue(p);
    }
    selectionImageView_->setPreviewZoom(previewZoom_);
    zoomPreview();
}

void DeghostingController::zoomPreview() {
    if (wOrig_ < 1 || hOrig_ < 1) return;
    // The long side comes from the base size and the other from the original's proportions, so
    // that the base's own rounding is not multiplied. An original of 6000 x 4000 with a base of
    // 900 x 600 at 0.75 gives 675, then 4000 x 675 / 6000 = 450.
    if (hOrig_ < wOrig_) {
        previewW_ = int(float(basePreviewW_) * previewZoom_);
        previewH_ = int(float(hOrig_) * float(previewW_) / float(wOrig_));
    } else {
        previewH_ = int(float(basePreviewH_) * previewZoom_);
        previewW_ = int(float(wOrig_) * float(previewH_) / float(hOrig_));
    }
    selectionImageView_->setFixedSize(std::max(1, previewW_), std::max(1, previewH_));
    adjustScrollPreviewFrame();
    // Zooming scales the cached render; neither merge nor rendering is repeated.
    const QImage cached = currentTonemappedPreviewBitmap();
    if (!cached.isNull()) showImage(cached);
}

void DeghostingController::adjustScrollPreviewFrame() {
    if (!content_) return;
    const int W = content_->width(), H = content_->height();
    const int sideM = wMarginLeft_ + wMarginRight_, vertM = hMarginTop_ + hMarginBottom_;
    int x, w, top, h;
    // A picture smaller than its room is centred, a larger one fills the room and scrolls. In a
    // window 1140 wide the margins take 12 + 324 = 336: a picture 675 wide leaves 129 and starts
    // at 12 + 64 = 76, while one 900 wide gets a view of 804.
    const int spareW = W - (previewW_ + sideM);
    if (spareW >= 0) {
        x = wMarginLeft_ + spareW / 2;
        w = previewW_;
    } else {
        x = wMarginLeft_;
        w = W - sideM;
    }
    const int spareH = H - (previewH_ + vertM);
    if (spareH >= 0) {
        top = hMarginTop_ + spareH / 2;
        h = previewH_;
    } else {
        top = hMarginTop_;
        h = H - vertM;
    }
    scrollPreview_->setGeometry(x, top, std::max(1, w), std::max(1, h));
}

void DeghostingController::sliderDoubleClicked(const QVariantMap&) {
    if (!setUpDone_) return;
    // The notification's contents are not looked at, so a double-click on either slider reads both
    // again. In automatic mode this merges the preview anew.
    if (optDeghostAutomatic_->isChecked())
        updateDeghostingStrength(sldDeghostingStrength_->value(), true);
    previewZoom_ = float(sldPreviewZoom_->value()) / 100.0f + 1.0f;
    changePreviewZoomTo(sldPreviewZoom_->value());
}

// --------------------------------------------------------------- tutorial

void DeghostingController::clickHelpHtml() {
    const QString page = AppPaths::resourcePath("deghost_help/step1.html");
    if (!QFile::exists(page)) return;
    // Built at the first click and then reused. As a child of the window it is deleted with it.
    if (!panelHelp_) {
        panelHelp_ = new QWidget(window(), Qt::Tool);
        panelHelp_->setWindowTitle(tr("Quick Tutorial"));
        auto* lay = new QVBoxLayout(panelHelp_);
        htmlView_ = new QTextBrowser;
        htmlView_->setOpenExternalLinks(false);
        lay->addWidget(htmlView_);
        panelHelp_->resize(520, 560);
    }
    htmlView_->setSource(QUrl::fromLocalFile(page));
    panelHelp_->show();
    panelHelp_->raise();
}

// -------------------------------------------------------------- OK, Cancel

void DeghostingController::copySelection() {
    // The sizes go with the paths because the paths are in preview coordinates, and ghostMasksFor
    // needs both sizes to scale them up.
    GhostSelection s;
    s.baseW = basePreviewW_;
    s.baseH = basePreviewH_;
    s.fullW = wOrig_;
    s.fullH = hOrig_;
    if (selectionImageView_) {
        // Each path is copied, not shared, so later changes in the view do not reach the stored
        // selection. Null entries are kept to hold the photo list in step.
        for (const BezierPathPtr& p : selectionImageView_->selectedBezierPaths())
            s.paths << (p ? std::make_shared<BezierPath>(*p) : nullptr);
        s.photos = selectionImageView_->photoAssignedSelectedRects();
    }
    selectionAtClose_ = s;
}

void DeghostingController::clickOK() {
    const bool automatic = deghostingMethod() == 1;
    UserDefaults::standard().setObject(kDeghostingMode, automatic ? 1 : 0);
    // Deghosting switched off in automatic mode is reported as strength 0, which
    // valSldDeghostingStrength returns after the run. The signal is blocked because a merge for a
    // closing window would be wasted.
    if (automatic && !chkPreviewDeghosting_->isChecked()) {
        QSignalBlocker b(sldDeghostingStrength_);
        sldDeghostingStrength_->setValue(0);
    }
    // Taken before the modal run ends, while the view is certain to hold the selection.
    copySelection();
    if (isRunningModal()) stopModalWithCode(1);
}

// Ends the run with 0, where OK ends it with 1. Neither the method nor the selection is recorded.
void DeghostingController::clickCancel() {
    if (isRunningModal()) stopModalWithCode(0);
}

void DeghostingController::ghostMasksFor(const GhostSelection& s, QList<QByteArray>* masks,
                                         QList<int>* photos) {
    // Cleared first, so that each early return leaves two empty lists.
    masks->clear();
    photos->clear();
    if (s.paths.isEmpty() || s.paths.size() != s.photos.size()) return;
    if (s.fullW < 1 || s.fullH < 1) return;
    const QVariantMap info{{"BaseWidth", s.baseW}, {"BaseHeight", s.baseH}, {"Is1Bit", 1}};
    // Bytes of a one-bit plane without row padding, rounded up: 5 x 3 = 15 bits take 2 bytes. The
    // product is made in 64 bits, as 60000 x 40000 does not fit in 32.
    const qsizetype full = qsizetype((int64_t(s.fullW) * s.fullH + 7) / 8);
    for (qsizetype i = 0; i < s.paths.size(); ++i) {
        if (s.photos[i] == -1 || !s.paths[i]) continue;
        const QByteArray m = ProcessUtils::maskBitmapFromBezierPath(s.paths[i].get(), info);
        if (m.isEmpty()) continue;
        QByteArray big = ProcessUtils::upscalePreviewMask(
            m, QSizeF(s.baseW, s.baseH), QSizeF(s.fullW, s.fullH), s.paths[i].get());
        if (big.size() < full) continue;
        // A plane of exactly ceil(w x h / 8) bytes: its last bits kept, no
        // byte of another plane.
        big.truncate(full);
        *masks << big;
        *photos << s.photos[i];
    }
}

// Works on the copy made by clickOK. If that copy has no usable pairs, the members keep what they
// had; if it has pairs but no area with a photo, they become empty.
void DeghostingController::extractGhostingMask() {
    QList<QByteArray> masks;
    QList<int> photos;
    ghostMasksFor(selectionAtClose_, &masks, &photos);
    if (selectionAtClose_.paths.isEmpty() ||
        selectionAtClose_.paths.size() != selectionAtClose_.photos.size())
        return;
    ghostedMasks_ = masks;
    photoAssignedGhostedRects_ = photos;
}

// ---------------------------------------------------------------- preview

int DeghostingController::downsizeSourcePhotosForPreview(const QByteArray& photos) {
    // The merge copies need the original's dimensions, so -1 is returned without them and
    // windowDidLoad stops there.
    if (wOrig_ < 1 || hOrig_ < 1 || sppOrig_ < 1 || bpsOrig_ < 8) return -1;
    QByteArray out;
    const int rc = DeghostingPreview::downsizeSourcePhotos(
        photos, kMax_, wOrig_, hOrig_, sppOrig_, bpsOrig_, {basePreviewW_, basePreviewH_}, out);
    // On success the base size is also cut down to the original: with an original of 600 x 400 a
    // base of 900 x 600 becomes 600 x 400. On failure neither the copies nor the base size change.
    if (rc >= 0) {
        previewSourceImages_ = out;
        // The preview works at the size of the copies.
        basePreviewW_ = std::min(basePreviewW_, wOrig_);
        basePreviewH_ = std::min(basePreviewH_, hOrig_);
    }
    return rc;
}

// Tells which cache key fits the view: true stands for kGhostedResult, false for the current tab's
// text. Selective mode is decided by the preview button, automatic mode by the check box.
bool DeghostingController::isViewWithoutDeghosting() const {
    const bool automatic = deghostingMethod() == 1;
    if (!automatic) return !btnPreview_->isChecked();
    return !chkPreviewDeghosting_->isChecked();
}

QImage DeghostingController::calculatedPreviewImage() {
    if (previewSourceImages_.isEmpty()) return {};
    if (!isInit_) {
        txtRefresh_->show();
        // Painted at once, because the merge below runs before the next paint event could be
        // handled.
        txtRefresh_->repaint();
    }
    const bool automatic = deghostingMethod() == 1;
    const int s = sldDeghostingStrength_->value();
    // Mode 0 merges without deghosting, mode 1 uses the marked masks and mode 2 a threshold made
    // from the strength. Strength 0 in automatic mode therefore stays at mode 0.
    GhostRequest request{0, 0};
    if (automatic && s > 0)
        request = {2, DeghostingPreview::previewThreshold(s)};
    else if (btnPreview_->isChecked())
        request = {1, 0};
    float imMin = 0, imMax = 0;
    const QByteArray merged = DeghostingPreview::mergePreview(
        previewSourceImages_, kMax_, {basePreviewW_, basePreviewH_}, deltaT_, camCurve_, request,
        indexBasePhoto_, ghostedMasks_, photoAssignedGhostedRects_, &imMin, &imMax);
    ++mergeCount_;
    lastRequest_ = request;
    if (merged.isEmpty()) {
        txtRefresh_->hide();
        return {};
    }
    // During set-up the strength is 0 and the button is up, so those merges are the picture
    // without deghosting. Later merges are kept under the tab's text, and the reference from
    // set-up is not overwritten.
    if (isInit_)
        mergedCache_.insert(kGhostedResult, merged);
    else if (!isViewWithoutDeghosting())
        mergedCache_.insert(currentTabKey(), merged);
    const float scale =
        DeghostingPreview::displayScale(merged, basePreviewW_, basePreviewH_, imMin, imMax);
    // The scale depends on the merge, so the marked-area preview has its own. Otherwise returning
    // to selection mode and moving the brightness slider would render the plain picture with the
    // wrong scale.
    if (btnPreview_->isChecked() && request.mode != 2)
        baseHdrScalingDeghosted_ = scale;
    else
        baseHdrScalingOrig_ = scale;
    const QImage rep = tonemappedRep(merged);
    txtRefresh_->hide();
    return rep.scaled(previewW_ > 0 ? previewW_ : basePreviewW_,
                      previewH_ > 0 ? previewH_ : basePreviewH_, Qt::IgnoreAspectRatio,
                      Qt::SmoothTransformation);
}

QImage DeghostingController::tonemappedRep(const QByteArray& rgbe) {
    if (rgbe.isEmpty()) return {};
    const bool selectiveDeghosted = btnPreview_->isChecked() && deghostingMethod() == 0;
    const float k0 = selectiveDeghosted ? baseHdrScalingDeghosted_ : baseHdrScalingOrig_;
    const float k = DeghostingPreview::brightnessScale(k0, float(sldExpoPreview_->value()));
    const QByteArray px = DeghostingPreview::rendering(rgbe, basePreviewW_, basePreviewH_, k);
    if (px.isEmpty()) return {};
    // Copied row by row because QImage pads its rows to 4 bytes while the rendering is packed: 301
    // pixels take 903 bytes there and 904 in the image.
    QImage img(basePreviewW_, basePreviewH_, QImage::Format_RGB888);
    for (int y = 0; y < basePreviewH_; ++y)
        std::memcpy(img.scanLine(y), px.constData() + int64_t(y) * basePreviewW_ * 3,
                    size_t(basePreviewW_) * 3);
    // Kept at base size; those who show it scale it to the present zoom, so a change of zoom does
    // not make it stale.
    renderCache_.insert(isViewWithoutDeghosting() ? kGhostedResult : currentTabKey(), img);
    return img;
}

// The merged data behind the picture on screen, chosen by method, preview button, check box and
// strength. It is empty when that view has not been merged yet.
QByteArray DeghostingController::currentMergedHdrPreviewData() const {
    if (mergedCache_.isEmpty()) return {};
    const bool automatic = optDeghostAutomatic_->isChecked();
    const bool selective = optDeghostSelective_->isChecked();
    if (selective)
        return mergedCache_.value(btnPreview_->isChecked() ? currentTabKey() : kGhostedResult);
    if (automatic)
        return mergedCache_.value(!chkPreviewDeghosting_->isChecked() ||
                                          sldDeghostingStrength_->value() == 0
                                      ? kGhostedResult
                                      : currentTabKey());
    return mergedCache_.value(currentTabKey());
}

// The last render for the present view, scaled to the present zoom. A null image tells the caller
// that this view has not been rendered.
QImage DeghostingController::currentTonemappedPreviewBitmap() const {
    const QImage img =
        renderCache_.value(isViewWithoutDeghosting() ? kGhostedResult : currentTabKey());
    if (img.isNull() || previewW_ < 1 || previewH_ < 1) return img;
    return img.scaled(previewW_, previewH_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The brightness slider renders the stored merge again with the new scale, which also replaces the
// cached render. Without a merge for this view the picture stays as it is.
void DeghostingController::updateTonemappedPreview() {
    const QByteArray merged = currentMergedHdrPreviewData();
    if (merged.isEmpty()) return;
    const QImage img = tonemappedRep(merged);
    if (!img.isNull())
        showImage(
            img.scaled(previewW_, previewH_, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
}
