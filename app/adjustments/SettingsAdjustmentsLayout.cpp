// The settings column of the adjustments window: its sections (Advanced,
// Blending, help) opening and closing, the heights of the scrollable
// sections, the opening frames, the resize and minimise handlers, the
// contextual help shown while the pointer rests on a setting control, the
// zoom controls of the top frame, and what the window passes on to the
// embedded preview and preset panel.
//
// The column is stacked by Qt layouts; the section arithmetic decides the
// heights of the scrollable sections and which sections show, the layouts
// then place them one under the other as the arithmetic's positions would.
#include "SettingsAdjustments.h"
#include "OwnerWindow.h"

#include "AdjustmentsTables.h"
#include "AppPaths.h"
#include "ContextualHelpBox.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "PreviewInterfaces.h"
#include "SmallViews.h"
#include "StringUtils.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QTextBlockFormat>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <tuple>
#include <vector>

namespace {

// The help tracking of one control: the pointer entering shows the help of
// its setting, leaving clears it. One per control at most.
class HelpTracking : public QObject {
  public:
    HelpTracking(QWidget* view, QString name, SettingsAdjustments* owner)
        : QObject(view), name_(std::move(name)), owner_(owner) {
        setObjectName("helpTracking");
        view->installEventFilter(this);
    }
    const QString& controlName() const { return name_; }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Enter)
            owner_->mouseEnteredHelp(name_);
        else if (e->type() == QEvent::Leave)
            owner_->mouseExitedHelp();
        return false;
    }

  private:
    QString name_;
    QPointer<SettingsAdjustments> owner_;
};

// Window events the Part's notifications stood for: resizes, minimising,
// and the arrow keys of the preset thumbnails.
// The zoom controls follow every width the top frame takes, whatever
// resized it: the window, the preset panel's column or the opening frame.
class TopFrameWatch : public QObject {
  public:
    explicit TopFrameWatch(SettingsAdjustments* owner) : QObject(owner), owner_(owner) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Resize) owner_->repositionButtons();
        return false;
    }

  private:
    SettingsAdjustments* owner_;
};

class WindowWatch : public QObject {
  public:
    explicit WindowWatch(SettingsAdjustments* owner) : QObject(owner), owner_(owner) {}
    bool eventFilter(QObject* o, QEvent* e) override {
        auto* w = qobject_cast<QWidget*>(o);
        if (!w || !w->isWindow()) return false;
        switch (e->type()) {
            case QEvent::Show:
            case QEvent::Move:
                // The window system frames a window once it is mapped.
                QTimer::singleShot(0, owner_, [o = owner_] { o->fitFrameToScreen(); });
                break;
            case QEvent::Resize:
                // A window not on screen yet was laid out for its opening
                // frame already.
                if (!w->isVisible()) break;
                // After the layouts have taken the new size.
                QTimer::singleShot(0, owner_, [o = owner_] { o->windowResizedNotif(); });
                break;
            case QEvent::WindowStateChange:
                owner_->setWindowMinimised(w->isMinimized());
                break;
            case QEvent::KeyPress: {
                const int key = static_cast<QKeyEvent*>(e)->key();
                if ((key == Qt::Key_Up || key == Qt::Key_Down) && owner_->keyDown(key)) return true;
                break;
            }
            default:
                break;
        }
        return false;
    }

  private:
    SettingsAdjustments* owner_;
};

// Distance of a widget's bottom edge from the top of `content`.
float bottomFromTop(const QWidget* w, const QWidget* content) {
    return float(w->mapTo(content, QPoint(0, 0)).y() + w->height());
}

// Lays a window out that is not on screen yet, nested layouts included (a
// hidden widget's layout otherwise waits for the first show).
void layOutBeforeShow(QWidget* w) {
    if (QLayout* l = w->layout()) {
        l->activate();
        l->setGeometry(w->rect());
    }
    for (QObject* child : w->children())
        if (auto* c = qobject_cast<QWidget*>(child); c && !c->isWindow() && !c->isHidden())
            layOutBeforeShow(c);
}

// The rows of the "Zizudir Evoziviz" settings kept in its Advanced box.
bool isAdvancedRow(const adj::ControlRow& r) {
    return r.slot == 7 || r.slot == 9 || r.slot == 10 || r.slot == 11 || r.slot == 13 ||
           r.slot == 14 || r.slot == 15;
}

// Calls `follow` a moment after the panel it watches last moved or changed
// size, and a few times in its first seconds: the window manager frames a
// panel some time after it was placed (its frame may then reach higher
// than the place worked out, with no move of the panel itself), and the
// user may move it; a drag is followed once it rests.
class PanelWatch : public QObject {
  public:
    PanelWatch(QWidget* panel, std::function<void()> follow) : QObject(panel) {
        setObjectName(kName);
        timer_.setSingleShot(true);
        timer_.setInterval(150);
        QObject::connect(&timer_, &QTimer::timeout, this, follow);
        look_.setInterval(100);
        QObject::connect(&look_, &QTimer::timeout, this, [this, follow] {
            if (++looks_ >= 30) look_.stop();
            follow();
        });
        look_.start();
        panel->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Move || e->type() == QEvent::Resize) timer_.start();
        return false;
    }
    static constexpr const char* kName = "histogramPanelWatch";

  private:
    QTimer timer_, look_;
    int looks_ = 0;
};

}  // namespace

// ---- Pure arithmetic ----

SettingsAdjustments::ColumnFrames SettingsAdjustments::scrollableSectionFrames(
    const ColumnGeometry& g, const ColumnState& s) {
    ColumnFrames f;
    const float W = s.contentHeight;
    float C = W - g.hNoResizable;
    if (!s.helpOpen && !s.batchPanel) C += g.helpHeight;
    if (!s.blendingOpen) C += g.blendingHeight;
    float d1 = 0, shrink = 0;
    if (C < 130 + g.hSectionColor) {
        f.hScrollView = f.hScrollColor = C / 2;
        d1 = g.hSectionHdr - C / 2;
        shrink = (g.hSectionColor - C / 2) + d1;
    } else {
        const float h = std::min(C - g.hSectionColor, s.methodDocumentHeight);
        f.hScrollView = h;
        f.hScrollColor = g.hSectionColor;
        shrink = d1 = g.hSectionHdr - h;
    }
    f.yScrollView = W - (g.jInitScrollHDR - d1);
    f.yScrollColor = W - (g.jInitScrollColor - shrink);
    f.yBoxSectionColor = f.yScrollColor + f.hScrollColor;
    f.yBtnSectionBlending = W - (g.jInitBtnSectionBlending - shrink);
    f.yScrollBlending = W - (g.jInitScrollBlending - shrink);
    f.blendingHidden = !s.blendingOpen;
    const float b = s.blendingOpen ? shrink : shrink + g.blendingHeight;
    f.yPresetMenu = W - (g.jInitPresetMenu - b);
    if (s.batchPanel) {
        f.helpPlaced = false;
        return f;
    }
    f.yBtnHelp = s.helpOpen ? g.yInitBtnHelp : g.yInitBtnHelp - g.helpHeight;
    f.helpHidden = !s.helpOpen;
    return f;
}

SettingsAdjustments::ZoomShifts SettingsAdjustments::zoomControlShifts(
    float d, float initLeftMarginZoomMinus) {
    const float M = initLeftMarginZoomMinus - 20;
    if (d <= 0) return {};
    if (d <= 20) return {d, 0, 0};
    if (d <= 30) return {d, d - 20, 0};
    if (d <= M + 30) return {d, d - 20, d - 30};
    return {M + 30, M + 10, M};
}

QRect SettingsAdjustments::mainWindowOpeningFrame(const QRect& v) {
    // A margin of 30 on the left and 1 at the bottom of the visible frame.
    return QRect(v.x() + 30, v.y(), v.width() - 30, v.height() - 1);
}

QRect SettingsAdjustments::batchPanelOpeningFrame(const QRect& nibFrame, const QRect& v) {
    if (nibFrame.height() <= v.height() - 5) return nibFrame;
    return QRect(nibFrame.x(), v.y(), nibFrame.width(), v.height() - 5);
}

// ---- Building the sections ----

QWidget* SettingsAdjustments::outlet(const QString& name) const {
    if (QWidget* c = controls_.value(name)) return c;
    return isWindowLoaded()
               ? const_cast<SettingsAdjustments*>(this)->window()->findChild<QWidget*>(name)
               : nullptr;
}

void SettingsAdjustments::buildSections(QWidget* w, QWidget* column, QVBoxLayout* col) {
    auto add = [this](QWidget* widget, const QString& name) {
        widget->setObjectName(name);
        controls_.insert(name, widget);
        return widget;
    };
    auto sectionButton = [&](const QString& name, const QString& title) {
        auto* b = static_cast<QToolButton*>(add(new QToolButton(column), name));
        b->setText(title);
        b->setCheckable(true);
        b->setChecked(true);
        b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        b->setArrowType(Qt::DownArrow);
        b->setAutoRaise(true);
        // A disclosure, not a push button: no frame when open.
        b->setStyleSheet("QToolButton { border: none; }");
        connect(b, &QToolButton::toggled, b,
                [b](bool on) { b->setArrowType(on ? Qt::DownArrow : Qt::RightArrow); });
        return b;
    };
    const int at = col->indexOf(scrollView_) + 1;

    // Blending: the opacity and "Blend with" controls go into its box.
    auto* blending = sectionButton("btnSectionBlending", tr("Blending"));
    // The blending controls are built with the colours; their scroll view
    // moves under this section's button.
    auto* scrollBlending = w->findChild<QScrollArea*>("scrollBlending");
    if (scrollBlending) {
        if (QWidget* from = scrollBlending->parentWidget())
            if (QLayout* l = from->layout()) l->removeWidget(scrollBlending);
        scrollBlending->setParent(column);
        add(scrollBlending, "scrollBlending");
    } else {
        scrollBlending = static_cast<QScrollArea*>(add(new QScrollArea(column), "scrollBlending"));
        scrollBlending->setFrameShape(QFrame::NoFrame);
        scrollBlending->setWidgetResizable(true);
        scrollBlending->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scrollBlending->setWidget(new QWidget);
        new QGridLayout(scrollBlending->widget());
    }
    QWidget* blendingBox = scrollBlending->widget();
    blendingBox->setObjectName("boxBlending");
    scrollBlending->setFixedHeight(std::max(64, blendingBox->sizeHint().height()));
    // A section the user opens or closes during a brush session stays so
    // after it.
    connect(blending, &QToolButton::clicked, this, [this](bool on) {
        if (sectionsClosedForPanel_) sectionsClosedForPanel_->blending = on;
        openOrCloseBlending(on);
    });

    // Help: the text of the control under the pointer.
    auto* help = sectionButton("btnHelpContextual", tr("Help"));
    auto* boxHelp = add(new QFrame(column), "boxHelp");
    static_cast<QFrame*>(boxHelp)->setFrameShape(QFrame::StyledPanel);
    auto* helpLayout = new QVBoxLayout(boxHelp);
    helpLayout->setContentsMargins(4, 4, 4, 4);
    auto* tvwHelp = static_cast<QTextBrowser*>(add(new QTextBrowser(boxHelp), "tvwHelp"));
    tvwHelp->setFrameShape(QFrame::NoFrame);
    tvwHelp->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    helpLayout->addWidget(tvwHelp);
    // As tall as the longest help text with its spacing: no last line cut.
    const int helpFrame = 8 + 2 * static_cast<QFrame*>(boxHelp)->frameWidth();
    boxHelp->setFixedHeight(helpFrame + ContextualHelpBox::textViewHeightForEveryHelpText(
                                            ContextualHelpBox::helpTextFont(tvwHelp->font()),
                                            column->width() - helpFrame, 2));
    connect(help, &QToolButton::clicked, this, [this](bool on) {
        if (sectionsClosedForPanel_) sectionsClosedForPanel_->help = on;
        clickTabHelp(on);
    });
    // The batch panel's settings have no help beside them.
    if (isBatchSettingsPanel()) {
        help->setVisible(false);
        boxHelp->setVisible(false);
    }

    col->insertWidget(at, blending, 0, Qt::AlignLeft);
    col->insertWidget(at + 1, scrollBlending);
    col->insertWidget(at + 2, help, 0, Qt::AlignLeft);
    col->insertWidget(at + 3, boxHelp);
    // Room the sections above do not take stays below them.
    col->insertStretch(at + 4, 0);

    // The Advanced box of "Zizudir Evoziviz": its less used rows under a
    // disclosure button.
    if (QWidget* page = tabMethod_->widget(pageOfMethod_.value(1, -1))) {
        auto* grid = qobject_cast<QGridLayout*>(page->layout());
        auto* advanced = static_cast<QToolButton*>(add(new QToolButton(page), "btnAdvanced"));
        advanced->setText(tr("Advanced"));
        advanced->setCheckable(true);
        advanced->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        advanced->setAutoRaise(true);
        advanced->setStyleSheet("QToolButton { border: none; }");
        controls_.insert("disclAdvanced", advanced);
        auto* box = add(new QWidget(page), "boxAdvanced");
        auto* boxGrid = new QGridLayout(box);
        boxGrid->setContentsMargins(0, 0, 0, 0);
        boxGrid->setColumnStretch(1, 1);
        int row = 0;
        for (const adj::ControlRow& r : adj::controlRows(1)) {
            if (!isAdvancedRow(r)) continue;
            QWidget* control = controls_.value(r.control);
            if (!control) continue;
            if (r.kind == adj::ControlKind::CheckBox) {
                grid->removeWidget(control);
                boxGrid->addWidget(control, row++, 0, 1, 3);
                continue;
            }
            QWidget* label = page->findChild<QWidget*>("lbl" + QString(r.control).mid(3));
            QWidget* text = r.text ? controls_.value(r.text) : nullptr;
            for (QWidget* x : {label, control, text})
                if (x) grid->removeWidget(x);
            if (label) boxGrid->addWidget(label, row, 0);
            boxGrid->addWidget(control, row, 1);
            if (text) boxGrid->addWidget(text, row, 2);
            ++row;
        }
        // The box's sliders line up with the page's.
        int labelWidth = 0;
        for (QLabel* l : page->findChildren<QLabel*>())
            if (l->objectName().startsWith("lbl"))
                labelWidth = std::max(labelWidth, l->sizeHint().width());
        grid->setColumnMinimumWidth(0, labelWidth);
        boxGrid->setColumnMinimumWidth(0, labelWidth);
        boxGrid->setHorizontalSpacing(grid->horizontalSpacing());
        for (int r = 0; r < grid->rowCount(); ++r) grid->setRowStretch(r, 0);
        const int next = grid->rowCount();
        grid->addWidget(advanced, next, 0, 1, 3, Qt::AlignLeft);
        grid->addWidget(box, next + 1, 0, 1, 3);
        grid->setRowStretch(next + 2, 1);
        connect(advanced, &QToolButton::clicked, this, [this](bool on) { changeTabAdvanced(on); });
        // The title of the smoothing buttons carries the help of the group.
        if (QWidget* buttons = page->findChild<QWidget*>("boxSmoothingButtons"))
            if (auto* title = buttons->findChild<QLabel*>()) add(title, "lblSmoothing");
    }

    // The skip box of a shared-memory host run, beside Process.
    if (isMainAdjustmentWindow()) {
        chkSkipFinishing_ = static_cast<QCheckBox*>(
            add(new QCheckBox(tr("Skip Finishing Touch"), column), "chkSkipFinishing"));
        chkSkipFinishing_->setVisible(false);
        chkSkipFinishing_->setEnabled(false);
        connect(chkSkipFinishing_, &QCheckBox::clicked, this, [this] { setSkipFinishing(); });
        col->insertWidget(col->count() - 1, chkSkipFinishing_, 0, Qt::AlignRight);
    }

    // The zoom controls keep their places from the left, as at load, and
    // slide left only when the top frame gets narrower.
    if (QWidget* bar = w->findChild<QWidget*>("boxTopFrame"))
        if (auto* hb = qobject_cast<QHBoxLayout*>(bar->layout())) {
            for (int i = hb->count() - 1; i >= 0; --i)
                if (hb->itemAt(i)->spacerItem()) delete hb->takeAt(i);
            auto* zoomBox = new QWidget(bar);
            zoomBox->setObjectName("boxZoomControls");
            zoomBox->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
            int height = 0;
            for (const char* name : {"btnZoomMinus", "btnZoomPlus", "btnFitToScreen",
                                     "sldPreviewZoom", "txtPreviewZoom"})
                if (QWidget* c = controls_.value(name)) {
                    hb->removeWidget(c);
                    c->setParent(zoomBox);
                    c->resize(
                        c->sizeHint().expandedTo(c->minimumSize()).boundedTo(c->maximumSize()));
                    height = std::max(height, c->height());
                }
            zoomBox->setFixedHeight(height);
            hb->addWidget(zoomBox, 1);
        }
    connectPreviewForwarding();
    w->installEventFilter(new WindowWatch(this));
}

void SettingsAdjustments::setWindowMinimised(bool minimised) {
    needsWindowMinimised_ = minimised;
    if (isWindowLoaded()) window()->setMouseTracking(!minimised);
}

void SettingsAdjustments::placeZoomControls() {
    QWidget* zoomBox = outlet("boxZoomControls");
    if (!zoomBox) return;
    // Minus and plus, 10 to the fit button, 20 to the zoom slider and field,
    // right-aligned in the room the frame has at load.
    const char* order[] = {"btnZoomMinus", "btnZoomPlus", "btnFitToScreen", "sldPreviewZoom",
                           "txtPreviewZoom"};
    const int gaps[] = {4, 10, 20, 4, 0};
    int total = 0;
    for (int i = 0; i < 5; ++i)
        if (QWidget* c = outlet(order[i])) total += c->width() + gaps[i];
    int x = std::max(20, zoomBox->width() - total - 8);
    for (int i = 0; i < 5; ++i)
        if (QWidget* c = outlet(order[i])) {
            c->move(x, (zoomBox->height() - c->height()) / 2);
            x += c->width() + gaps[i];
        }
}

// Called once the window and its controls exist: geometry, section states
// and help tracking, in the order the loading needs them.
void SettingsAdjustments::captureColumnGeometry() {
    QWidget* column = outlet("boxMiddleLeft");
    if (!column || !scrollView_) return;
    // The window is not on screen yet: lay it out at its built size so the
    // geometry read is the one it was built with.
    layOutBeforeShow(column->window());
    ColumnGeometry& g = columnGeometry_;
    const float H = float(column->height());
    QWidget* scrollColor = outlet("scrollColor");
    g.hSectionHdr = float(scrollView_->height());
    g.hSectionColor = scrollColor ? float(scrollColor->height()) : 0;
    g.hNoResizable = H - g.hSectionHdr - g.hSectionColor;
    g.jInitScrollHDR = bottomFromTop(scrollView_, column);
    g.jInitScrollColor = scrollColor ? bottomFromTop(scrollColor, column) : g.jInitScrollHDR;
    if (QWidget* b = outlet("scrollBlending")) {
        g.jInitScrollBlending = bottomFromTop(b, column);
        g.blendingHeight = float(b->height());
    }
    if (QWidget* b = outlet("btnSectionBlending"))
        g.jInitBtnSectionBlending = bottomFromTop(b, column);
    g.jInitPresetMenu =
        outlet("boxPresetMenu") ? bottomFromTop(outlet("boxPresetMenu"), column) : g.jInitScrollHDR;
    if (QWidget* b = outlet("btnHelpContextual")) g.yInitBtnHelp = H - bottomFromTop(b, column);
    if (QWidget* b = outlet("boxHelp")) g.helpHeight = float(b->height());

    if (QWidget* bar = outlet("boxTopFrame")) {
        placeZoomControls();
        wInitBoxTopFrame_ = float(bar->width());
        for (const char* name : {"btnZoomMinus", "btnZoomPlus", "btnFitToScreen", "lblFit",
                                 "sldPreviewZoom", "txtPreviewZoom"})
            if (QWidget* c = outlet(name)) xInitZoom_.insert(name, c->x());
        QWidget* show = outlet("btnShowPreview");
        QWidget* minus = outlet("btnZoomMinus");
        if (show && minus)
            initLeftMarginZoomMinus_ =
                float(minus->mapTo(bar, QPoint(0, 0)).x() - (show->x() + show->width()));
        bar->installEventFilter(new TopFrameWatch(this));
    }
}

void SettingsAdjustments::applySectionStatesAtLoad() {
    if (isBatchSettingsPanel()) {
        displayStateSectionBlending_ = true;
        displayStateSectionHelp_ = false;
    } else {
        displayStateSectionHelp_ = true;
        displayStateBoxAdvanced_ = false;
        displayStateSectionBlending_ = true;
        const QVariant boxes = UserDefaults::standard().objectForKey("TMSettingsDialogBoxes");
        if (boxes.isValid()) {
            const QVariantMap m = boxes.toMap();
            if (m.contains("BoxAdvanced"))
                displayStateBoxAdvanced_ = m.value("BoxAdvanced").toInt() == 1;
            if (m.contains("BoxHelp")) displayStateSectionHelp_ = m.value("BoxHelp").toInt() == 1;
            if (m.contains("BoxBlending"))
                displayStateSectionBlending_ = m.value("BoxBlending").toInt() == 1;
        }
    }
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnSectionBlending")))
        b->setChecked(displayStateSectionBlending_);
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnHelpContextual")))
        b->setChecked(displayStateSectionHelp_);
    if (!displayStateBoxAdvanced_)
        changeTabAdvanced(false);
    else
        adjustTitleAndWidthButtonsSection();
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnAdvanced")))
        b->setChecked(displayStateBoxAdvanced_);
}

void SettingsAdjustments::applyOpeningFrame() {
    QWidget* w = window();
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect v = screen->availableGeometry();
        // The frame, title bar included; the window system's frame is not
        // known before the window is on screen (fitFrameToScreen then).
        openingFrame_ = isMainAdjustmentWindow() ? mainWindowOpeningFrame(v)
                                                 : batchPanelOpeningFrame(w->geometry(), v);
        w->setGeometry(openingFrame_);
    }
    if (w->layout()) w->layout()->activate();
    adjustHeightScrollableSections();
    if (nibType() == 1 && preview_) preview_->fitToWindow();
    placeHistogramPanel();
}

void SettingsAdjustments::fitFrameToScreen() {
    if (!isWindowLoaded() || frameFitted_ || openingFrame_.isEmpty()) return;
    QWidget* w = window();
    if (!w->isVisible() || !w->windowHandle()) return;
    const QMargins m = w->windowHandle()->frameMargins();
    // Only once the window system has told its frame: the opening frame,
    // title bar and borders included, is the one on the screen.
    if (m.isNull()) return;
    frameFitted_ = true;
    QRect client = openingFrame_.marginsRemoved(m);
    client.setSize(client.size().expandedTo(w->minimumSize()));
    if (w->geometry() != client) {
        // The first fit of the preview was worked out for the box of the
        // larger, unframed window: it is fitted again once the window has
        // its framed size, or a landscape preview would open larger than
        // its box, with both scroll bars.
        refitPreviewOnResize_ = nibType() == 1;
        w->setGeometry(client);
    }
    // The panel follows the window's final place.
    placedHistogramPanel_ = nullptr;
    placeHistogramPanel();
}

QPoint SettingsAdjustments::histogramPanelPlace(const QRect& window, const QRect& column,
                                                const QSize& panel, const QRect& screen) {
    const int windowRight = window.x() + window.width();
    const int screenRight = screen.x() + screen.width();
    // Its bottom 10 points above the window's.
    int y = window.y() + window.height() - panel.height() - 10;
    // Beside the window, right then left, when the screen has the room.
    if (screenRight - windowRight >= panel.width() + 10) return {windowRight + 10, y};
    if (window.x() - screen.x() >= panel.width() + 10) return {window.x() - panel.width() - 10, y};
    // Else in the window's bottom right corner, over the preset column: the
    // preview's corner is the least of it that it covers, and the settings
    // column none, unless the screen is too narrow for both.
    int x = windowRight - panel.width() - 10;
    x = std::max(x, column.x() + column.width());
    x = std::max(std::min(x, screenRight - panel.width()), screen.x());
    y = std::clamp(y, screen.y(),
                   std::max(screen.y(), screen.y() + screen.height() - panel.height()));
    return {x, y};
}

void SettingsAdjustments::placeHistogramPanel() {
    MyDocument* d = doc();
    if (!d || !isMainAdjustmentWindow() || !isWindowLoaded()) return;
    QWidget* w = window();
    const auto& controllers = d->windowControllers();
    for (auto it = controllers.rbegin(); it != controllers.rend(); ++it) {
        if ((*it)->windowNibName() != "HistoSettings") continue;
        if (!(*it)->isWindowLoaded()) break;
        QWidget* histo = (*it)->window();
        if (histo == placedHistogramPanel_) break;
        placedHistogramPanel_ = histo;
        const QRect f = OwnerWindow::frameNow(w);
        const QRect content = w->geometry();
        auto global = [&](const char* name) {
            QWidget* c = outlet(name);
            return c && c->isVisible() ? QRect(c->mapToGlobal(QPoint(0, 0)), c->size()) : QRect();
        };
        QRect column = global("boxMiddleLeft");
        if (column.isEmpty()) column = QRect(content.topLeft(), QSize(0, content.height()));
        const QScreen* screen = w->screen() ? w->screen() : QGuiApplication::primaryScreen();
        const QRect avail = screen ? screen->availableGeometry() : f;
        // A panel the window manager has not framed yet has no title bar in
        // its frame geometry: its frame is taken as the adjustments window's,
        // else the title bar would push its read-out off the screen's bottom.
        QSize panel = OwnerWindow::frameNow(histo).size();
        if (panel == histo->size())
            panel += QSize(f.width() - content.width(), f.height() - content.height());
        const QPoint place = histogramPanelPlace(f, column, panel, avail);
        histo->move(place);
        leaveRoomForHistogramPanel(QRect(place, panel), true);
        if (!histo->findChild<QObject*>(PanelWatch::kName, Qt::FindDirectChildrenOnly)) {
            QPointer<QWidget> watched(histo);
            QPointer<SettingsAdjustments> self(this);
            new PanelWatch(histo, [self, watched] {
                if (self && watched && watched->isVisible())
                    self->leaveRoomForHistogramPanel(OwnerWindow::frameNow(watched), true);
            });
        }
        connect(*it, &WindowController::windowWillClose, this,
                [this] { leaveRoomForHistogramPanel(QRect(), false); });
        // The panel floats over the adjustments window as a tool window
        // does (the panel takes it as it loads; this is for a panel opened
        // before the adjustments window).
        OwnerWindow::floatOver(histo, w);
        break;
    }
}

// Where the screen has no room beside the window, the panel covers the
// preview's corner: without room of its own there the picture and the area
// round it, where the lasso takes its presses, would reach under the panel,
// and a press meant for the margin below the picture would reach the panel.
// The picture's box ends above the panel instead; once the panel closes the
// box takes its room back (the picture is fitted again at the next fit: a
// panel closes as a rendering starts or the window closes).
void SettingsAdjustments::leaveRoomForHistogramPanel(const QRect& panelFrame, bool refit) {
    if (!histogramRoom_ || !boxPreviewFrame_ || !isWindowLoaded()) return;
    const int now = histogramRoom_->isVisible() ? histogramRoom_->height() : 0;
    const QRect area(boxPreviewFrame_->mapToGlobal(QPoint(0, 0)),
                     QSize(boxPreviewFrame_->width(), boxPreviewFrame_->height() + now));
    int room = 0;
    if (!panelFrame.isEmpty() && panelFrame.intersects(area))
        room = area.y() + area.height() - panelFrame.y() + 6;
    room = std::clamp(room, 0, std::max(0, area.height() - boxPreviewFrame_->minimumHeight()));
    if (room == now) return;
    histogramRoom_->setFixedHeight(room);
    histogramRoom_->setVisible(room > 0);
    if (!refit) return;
    if (window()->layout()) window()->layout()->activate();
    if (preview_) preview_->fitToWindow();
}

// ---- Column layout ----

void SettingsAdjustments::adjustHeightScrollableSections() {
    QWidget* column = outlet("boxMiddleLeft");
    if (!column || !scrollView_ || layingOut_) return;
    layingOut_ = true;
    ColumnState s;
    s.contentHeight = float(column->height());
    // The settings' height as it is about to be: the colour view at its
    // height, and every layout below the scroll view run, innermost first,
    // so a page or box just shown or hidden counts.
    QWidget* scrollColor = outlet("scrollColor");
    if (scrollColor)
        scrollColor->setFixedHeight(std::max(20, int(std::floor(columnGeometry_.hSectionColor))));
    if (QWidget* inner = scrollView_->widget()) {
        const auto children = inner->findChildren<QWidget*>();
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            if ((*it)->layout()) (*it)->layout()->activate();
        if (inner->layout()) inner->layout()->activate();
    }
    s.methodDocumentHeight =
        scrollView_->widget() ? float(scrollView_->widget()->sizeHint().height()) : 0;
    s.helpOpen = displayStateSectionHelp_;
    s.blendingOpen = displayStateSectionBlending_;
    s.batchPanel = isBatchSettingsPanel();
    const ColumnFrames f = scrollableSectionFrames(columnGeometry_, s);
    // The layout places the sections under one another; the heights decide.
    scrollView_->setMaximumHeight(std::max(40, int(std::floor(f.hScrollView))));
    scrollView_->setMinimumHeight(std::min(40, scrollView_->maximumHeight()));
    if (scrollColor) scrollColor->setFixedHeight(std::max(20, int(std::floor(f.hScrollColor))));
    if (QWidget* b = outlet("scrollBlending")) b->setVisible(!f.blendingHidden);
    // The disclosure arrows show the sections' states, whoever changed them.
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnSectionBlending")))
        if (b->isChecked() != displayStateSectionBlending_)
            b->setChecked(displayStateSectionBlending_);
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnHelpContextual")))
        if (b->isChecked() != displayStateSectionHelp_) b->setChecked(displayStateSectionHelp_);
    if (f.helpPlaced)
        if (QWidget* b = outlet("boxHelp")) b->setVisible(!f.helpHidden);
    if (column->layout()) column->layout()->activate();
    adjustWidthForScroller();
    layingOut_ = false;
}

void SettingsAdjustments::adjustWidthForScroller() {
    // The scroll view shows its scroller only while the settings are taller
    // than it and narrows its page for it itself.
    if (scrollView_) scrollView_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    adjustTitleAndWidthButtonsSection();
}

void SettingsAdjustments::adjustTitleAndWidthButtonsSection() {
    auto* b = qobject_cast<QToolButton*>(outlet("btnAdvanced"));
    if (!b) return;
    const bool scroller = scrollView_ && scrollView_->widget() &&
                          scrollView_->widget()->sizeHint().height() > scrollView_->height();
    QString name =
        displayStateBoxAdvanced_ ? "additional-options-expanded" : "additional-options-collapsed";
    if (scroller) name += "_short";
    b->setProperty("imageName", name + "-dark");
    b->setArrowType(displayStateBoxAdvanced_ ? Qt::DownArrow : Qt::RightArrow);
}

void SettingsAdjustments::showOrHideZizudirEvozivizBox(QWidget* box, bool show) {
    if (!box) return;
    box->setVisible(show);
    // The page grows or shrinks with the box: the sections below follow.
    if (isWindowLoaded())
        adjustHeightScrollableSections();
    else
        adjustWidthForScroller();
}

void SettingsAdjustments::windowResizedNotif() {
    if (!isWindowLoaded() || layingOut_) return;
    if (presets_ && presets_->needsResizeWindowForThumbnails()) return;
    if (scrollView_ && scrollView_->widget() &&
        scrollView_->height() < scrollView_->widget()->sizeHint().height())
        adjustHeightScrollableSections();
    else if (scrollView_ && scrollView_->widget() &&
             scrollView_->height() >= scrollView_->maximumHeight())
        // A taller window may give the settings more room again.
        adjustHeightScrollableSections();
    adjustWidthForScroller();
    if (nibType() != 1) return;
    if (refitPreviewOnResize_ && preview_) {
        refitPreviewOnResize_ = false;
        preview_->fitToWindow();
    } else if (preview_) {
        preview_->adjustScrollPreview();
    }
    if (presets_) presets_->checkNeedScroller();
    repositionButtons();
}

void SettingsAdjustments::repositionButtons() {
    QWidget* bar = outlet("boxTopFrame");
    if (nibType() != 1 || !bar || wInitBoxTopFrame_ <= 0) return;
    if (bar->width() > wInitBoxTopFrame_) return;
    const ZoomShifts z =
        zoomControlShifts(wInitBoxTopFrame_ - float(bar->width()), initLeftMarginZoomMinus_);
    const std::pair<const char*, float> moves[] = {
        {"sldPreviewZoom", z.sliderAndField},    {"txtPreviewZoom", z.sliderAndField},
        {"btnFitToScreen", z.fitButtonAndLabel}, {"lblFit", z.fitButtonAndLabel},
        {"btnZoomMinus", z.zoomButtons},         {"btnZoomPlus", z.zoomButtons}};
    for (auto [name, shift] : moves) {
        QWidget* c = outlet(name);
        if (!c || !xInitZoom_.contains(name)) continue;
        c->move(xInitZoom_.value(name) - int(std::lround(shift)), c->y());
    }
}

// ---- Sections ----

void SettingsAdjustments::openOrCloseBlending(bool open) {
    displayStateSectionBlending_ = open;
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnSectionBlending")))
        if (b->isChecked() != open) b->setChecked(open);
    adjustHeightScrollableSections();
}

void SettingsAdjustments::clickTabHelp(bool open) {
    displayStateSectionHelp_ = open;
    adjustHeightScrollableSections();
}

void SettingsAdjustments::changeTabAdvanced(bool open) {
    for (const char* name : {"disclAdvanced", "btnAdvanced"})
        if (auto* b = qobject_cast<QAbstractButton*>(outlet(name))) b->setChecked(open);
    displayStateBoxAdvanced_ = open;
    showOrHideZizudirEvozivizBox(outlet("boxAdvanced"), open);
    adjustTitleAndWidthButtonsSection();
}

// ---- Contextual help ----

void SettingsAdjustments::createTrackingForDisplayHelp() {
    trackingAreas_.clear();
    for (int m : adj::methods())
        for (const adj::ControlRow& r : adj::controlRows(m)) {
            if (!r.settingName || !*r.settingName) continue;
            for (const char* name : {r.control, r.text})
                if (name) setTrackingAreaForView(outlet(name), r.settingName);
        }
    setTrackingAreaForView(outlet("lblSmoothing"), "LightingAdjustments");
}

bool SettingsAdjustments::setTrackingAreaForView(QWidget* view, const QString& settingName) {
    if (!view) return false;
    if (view->findChild<HelpTracking*>("helpTracking", Qt::FindDirectChildrenOnly)) return false;
    trackingAreas_.emplace_back(new HelpTracking(view, settingName, this));
    return true;
}

void SettingsAdjustments::removeTrackingForDisplayHelp() {
    for (const QPointer<QObject>& t : trackingAreas_)
        if (t) {
            if (QObject* view = t->parent()) view->removeEventFilter(t);
            delete t.data();
        }
    trackingAreas_.clear();
}

void SettingsAdjustments::setPreviewControlTooltips() {
    const QString zoom =
        tr("Adjusts the zoom percentage of the refreshed preview. The preview is not recalculated "
           "but quickly scaled.");
    const std::pair<const char*, QString> tips[] = {
        {"sldPreviewZoom", zoom},
        {"txtPreviewZoom", zoom},
        {"btnZoomMinus",
         tr("Decreases the preview image by 20% and recalculates it at the reduced size.")},
        {"btnZoomPlus",
         tr("Increases the preview image by 20% and recalculates it at the larger size.")}};
    for (const auto& [name, tip] : tips)
        if (QWidget* c = outlet(name)) c->setToolTip(tip);
    if (QWidget* c = outlet("btnShowPreview")) {
        const MyDocument* d = doc();
        c->setToolTip(d && d->imagesCount() >= 2 ? tr("View or hide photo at normal exposure")
                                                 : tr("View or hide original image"));
    }
}

void SettingsAdjustments::setHelpTextFont() {
    auto* tvw = qobject_cast<QTextBrowser*>(outlet("tvwHelp"));
    if (!tvw) return;
    // The interface's own face where "Lucida Grande" is not installed.
    const QFont f = ContextualHelpBox::helpTextFont(tvw->font());
    tvw->setFont(f);
    AppPaths::logLine(QString("default line spacing is: %1")
                          .arg(double(QFontMetricsF(f).lineSpacing()), 0, 'f', 2));
    showHelpText(tvw->toPlainText());
}

void SettingsAdjustments::showHelpText(const QString& text) {
    auto* tvw = qobject_cast<QTextBrowser*>(outlet("tvwHelp"));
    if (!tvw) return;
    tvw->setPlainText(text);
    // Two points between the lines, in every paragraph.
    QTextCursor all(tvw->document());
    all.select(QTextCursor::Document);
    QTextBlockFormat spacing;
    spacing.setLineHeight(2, QTextBlockFormat::LineDistanceHeight);
    all.mergeBlockFormat(spacing);
}

void SettingsAdjustments::mouseEnteredHelp(const QString& controlName) {
    const QString text = StringUtils::contextualHelpFor(controlName);
    if (text.isEmpty()) return;
    showHelpText(text);
}

void SettingsAdjustments::mouseExitedHelp() {
    showHelpText(QString());
}

QString SettingsAdjustments::helpText() const {
    auto* tvw = qobject_cast<QTextBrowser*>(outlet("tvwHelp"));
    return tvw ? tvw->toPlainText() : QString();
}

// ---- Preview forwarding ----

void SettingsAdjustments::connectPreviewForwarding() {
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnZoomMinus")))
        connect(b, &QAbstractButton::clicked, this, [this] { clickZoomMinus(); });
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnZoomPlus")))
        connect(b, &QAbstractButton::clicked, this, [this] { clickZoomPlus(); });
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnFitToScreen")))
        connect(b, &QAbstractButton::clicked, this, [this] { setFitToScreen(); });
    if (auto* s = qobject_cast<QSlider*>(outlet("sldPreviewZoom")))
        connect(s, &QSlider::valueChanged, this, [this, s](int v) {
            if (auto* t = qobject_cast<QLineEdit*>(outlet("txtPreviewZoom")))
                if (!s->signalsBlocked()) t->setText(QString("%1%").arg(v));
            setPreviewZoom();
        });
    if (auto* t = qobject_cast<QLineEdit*>(outlet("txtPreviewZoom")))
        connect(t, &QLineEdit::editingFinished, this, [this] { typePreviewZoom(); });
    for (const char* name : {"btnShowPreview", "btnSplitView"})
        if (auto* b = qobject_cast<QAbstractButton*>(outlet(name)))
            connect(b, &QAbstractButton::clicked, this, [this, b] { setPreviewState(b); });
    for (const char* name : {"btnPresetsBuiltin", "btnPresetsCustom"})
        if (auto* b = qobject_cast<QAbstractButton*>(outlet(name)))
            connect(b, &QAbstractButton::clicked, this, [this, b] { clickPresetType(b); });
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnZoomThumbs")))
        connect(b, &QAbstractButton::clicked, this, [this] { clickZoomThumbs(); });
    if (auto* b = qobject_cast<QAbstractButton*>(outlet("btnTwoColumns")))
        connect(b, &QAbstractButton::clicked, this, [this] { clickTwoColumns(); });
    if (auto* c = qobject_cast<QComboBox*>(outlet("cmbPresetCategory")))
        connect(c, &QComboBox::activated, this, [this] { clickPresetCategory(); });
    if (auto* c = qobject_cast<QAbstractButton*>(outlet("chkImportGroup")))
        connect(c, &QAbstractButton::toggled, this, [this](bool on) { checkImportInGroup(on); });
}

void SettingsAdjustments::setFitToScreen() {
    if (preview_) preview_->fitToWindow();
}

namespace {
// The zoom field and slider back at 100 before a size level change.
void resetZoomControls(QWidget* slider, QWidget* field) {
    if (auto* t = qobject_cast<QLineEdit*>(field)) t->setText("100");
    if (auto* s = qobject_cast<QSlider*>(slider)) {
        const QSignalBlocker block(s);
        s->setValue(100);
    }
}
}  // namespace

void SettingsAdjustments::clickZoomMinus() {
    resetZoomControls(outlet("sldPreviewZoom"), outlet("txtPreviewZoom"));
    previewZoom_ = 1;
    if (preview_) preview_->changePreviewSizeLevelUpOrDown(false);
}

void SettingsAdjustments::clickZoomPlus() {
    resetZoomControls(outlet("sldPreviewZoom"), outlet("txtPreviewZoom"));
    previewZoom_ = 1;
    if (preview_) preview_->changePreviewSizeLevelUpOrDown(true);
}

void SettingsAdjustments::setPreviewZoom() {
    auto* s = qobject_cast<QSlider*>(outlet("sldPreviewZoom"));
    if (!s) return;
    const float v = float(s->value());
    if (v / 100 == previewZoom_) return;
    previewZoom_ = v / 100;
    if (preview_) preview_->changePreviewZoomTo(s->value());
}

void SettingsAdjustments::typePreviewZoom() {
    auto* t = qobject_cast<QLineEdit*>(outlet("txtPreviewZoom"));
    if (!t) return;
    // The leading number of the text ("50%" reads 50; no number reads 0):
    // the zoom of the shown image against the full image, as the field
    // shows it. The preview turns it into its magnification of the base
    // preview, which stays within 100 to 199.
    QString digits;
    for (QChar c : t->text().trimmed()) {
        if (!c.isDigit() && !(digits.isEmpty() && (c == '-' || c == '+'))) break;
        digits += c;
    }
    bool ok = false;
    long long typed = digits.toLongLong(&ok);
    if (!ok) typed = 0;
    const int shown = int(std::clamp<long long>(typed, std::numeric_limits<int>::min(),
                                                std::numeric_limits<int>::max()));
    int a = preview_ ? preview_->zoomForShownPercent(shown) : shown;
    if (a == int(std::lround(previewZoom_ * 100))) {
        // Nothing changes; the field reads the zoom shown again.
        const QString text = preview_ ? preview_->shownZoomText() : QString();
        if (!text.isEmpty()) t->setText(text);
        return;
    }
    if (a < 100 || a > 199) {
        a = std::clamp(a, 100, 199);
        t->setText(QString("%1%").arg(a));
    }
    previewZoom_ = float(a) / 100;
    if (auto* s = qobject_cast<QSlider*>(outlet("sldPreviewZoom"))) {
        const QSignalBlocker block(s);
        s->setValue(a);
    }
    // The preview writes the shown zoom into the field.
    if (preview_) preview_->changePreviewZoomTo(a);
}

void SettingsAdjustments::setPreviewState(QObject* sender) {
    auto* b = qobject_cast<QAbstractButton*>(sender);
    auto* show = qobject_cast<QAbstractButton*>(outlet("btnShowPreview"));
    auto* split = qobject_cast<QAbstractButton*>(outlet("btnSplitView"));
    // The split box reads "Split" and is ticked while the split shows: its
    // state is the inverse of a button that is on while the preview renders.
    const bool on = b && (b == split ? !b->isChecked() : b->isChecked());
    QString view = "Rendered";
    if (b && b == show && !on)
        view = "Original";
    else if (b && b == split && !on)
        view = "Split";
    // One view at a time: the other box goes back to the rendered preview.
    if (b == show && split && split->isChecked()) {
        const QSignalBlocker block(split);
        split->setChecked(false);
    } else if (b == split && show && !show->isChecked()) {
        const QSignalBlocker block(show);
        show->setChecked(true);
    }
    // Outside a brush-tool session the setting controls follow the view:
    // settings cannot be tuned while the original is shown.
    if (preview_ && preview_->selectiveAdjustmentType() == 0)
        enableOrDisableAdjustmentControls(on, "any");
    if (preview_) preview_->changePreviewState(view);
}

// ---- Preset panel forwarding ----

void SettingsAdjustments::clickZoomThumbs() {
    if (presets_) presets_->adjustThumbnailDisplay("ChangeThumbnailsSize", false);
}

void SettingsAdjustments::clickTwoColumns() {
    if (presets_) presets_->adjustThumbnailDisplay("ChangeThumbnailsColumn", false);
}

void SettingsAdjustments::clickPresetCategory() {
    if (presets_) presets_->changePresetCategory();
}

void SettingsAdjustments::checkImportInGroup(bool on) {
    if (QWidget* t = outlet("txtImportGroup")) t->setEnabled(on);
}

void SettingsAdjustments::clickPresetType(QAbstractButton* sender) {
    if (!sender) return;
    if (sender->isChecked()) {
        if (presets_)
            presets_->changePresetType(sender == outlet("btnPresetsBuiltin") ? "ShowBuiltin"
                                                                             : "ShowCustom");
    } else {
        // One of the two is always on.
        sender->setChecked(true);
    }
    QList<QAbstractButton*> buttons;
    for (const char* name : {"btnPresetsBuiltin", "btnPresetsCustom"})
        if (auto* b = qobject_cast<QAbstractButton*>(outlet(name))) buttons << b;
    MiscUtils skin;
    skin.setForceColorSchemeToDark(true);
    skin.adjustLayoutTabButtons(buttons);
}

bool SettingsAdjustments::keyDown(int key) {
    if (!presets_ || (key != Qt::Key_Up && key != Qt::Key_Down)) return false;
    presets_->receivedArrowKeyDown(key == Qt::Key_Down ? 1 : -1);
    return true;
}

// ---- Skipping the Finishing Touch window in a host run ----

void SettingsAdjustments::prepareSkipFinishing() {
    if (!chkSkipFinishing_) return;
    chkSkipFinishing_->setChecked(
        UserDefaults::standard().stringForKey("ToneMappingPluginShowFinishing") == "NO");
    changeSkipFinishing();
    chkSkipFinishing_->setVisible(true);
    chkSkipFinishing_->setEnabled(true);
}

void SettingsAdjustments::setSkipFinishing() {
    changeSkipFinishing();
}

void SettingsAdjustments::changeSkipFinishing() {
    const bool skip = chkSkipFinishing_ && chkSkipFinishing_->isChecked();
    needsSaveAndReimport_ = skip;
    adjustUIforReturnToHost();
    UserDefaults::standard().setObject("ToneMappingPluginShowFinishing", skip ? "NO" : "YES");
}

// ---- Keyboard order ----

namespace {

void collectInLayoutOrder(QWidget* w, std::vector<QWidget*>& out);

// The items of `layout` as it shows them: a grid's row by row, each left to
// right; a box layout's in its own order.
void collectLayoutItems(QLayout* layout, std::vector<QWidget*>& out) {
    struct Placed {
        int row, column, index;
        QLayoutItem* item;
    };
    std::vector<Placed> items;
    auto* grid = qobject_cast<QGridLayout*>(layout);
    for (int i = 0; i < layout->count(); ++i) {
        int row = 0, column = i, span = 0;
        if (grid) grid->getItemPosition(i, &row, &column, &span, &span);
        items.push_back({row, column, i, layout->itemAt(i)});
    }
    std::stable_sort(items.begin(), items.end(), [](const Placed& a, const Placed& b) {
        return std::tie(a.row, a.column) < std::tie(b.row, b.column);
    });
    for (const Placed& p : items) {
        if (QWidget* w = p.item->widget())
            collectInLayoutOrder(w, out);
        else if (QLayout* inner = p.item->layout())
            collectLayoutItems(inner, out);
    }
}

// `w` when it takes the focus by Tab, else what it holds, in the order
// its layout shows it (a scroll area's page, every page of a stack).
void collectInLayoutOrder(QWidget* w, std::vector<QWidget*>& out) {
    if (!w || w->isWindow()) return;
    if (auto* area = qobject_cast<QScrollArea*>(w); area && area->widget()) {
        collectInLayoutOrder(area->widget(), out);
        return;
    }
    if ((w->focusPolicy() & Qt::TabFocus) && !w->focusProxy()) {
        out.push_back(w);
        return;
    }
    if (auto* stack = qobject_cast<QStackedWidget*>(w)) {
        for (int i = 0; i < stack->count(); ++i) collectInLayoutOrder(stack->widget(i), out);
        return;
    }
    if (QLayout* l = w->layout()) collectLayoutItems(l, out);
}

}  // namespace

void SettingsAdjustments::orderTabsDownTheColumn() {
    // Built in another order than it is shown (boxes moved under the
    // sections, the blending views taken out of the colours), the column
    // is gone through by Tab as it is read: down the groups, each row left
    // to right.
    std::vector<QWidget*> order;
    collectInLayoutOrder(outlet("boxMiddleLeft"), order);
    for (size_t i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}
