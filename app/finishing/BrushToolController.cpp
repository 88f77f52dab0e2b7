/*
 * Builds the brush and lasso panel and turns what the user does there into notifications.
 * loadWindow creates the widgets; windowDidLoad then connects them and loads the stored settings.
 * A changed control goes through changeBrushSetting, which matches slider and field, stores the
 * values and posts the new mask or lasso data. In the other direction, observed notifications set
 * the state of the undo, redo and selection buttons and say whether edge detection is ready.
 * selectionToolType_ (0 brush, 1 lasso) decides which data a change posts, so it has to be set
 * before the settings are loaded.
 */
#include "BrushToolController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>

#include "AppPaths.h"
#include "BrushStamp.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "SmallViews.h"
#include "UserDefaults.h"

namespace {

// One dictionary holds the panel's values: storeSettings writes it, and windowDidLoad and
// changeBrushSetting read it back.
const QString kSettingsKey = QStringLiteral("BrushToolSettings");
// The help page's height: a few short paragraphs without scrolling much.
constexpr int kHelpHeight = 170;

}  // namespace

// The timer only advances step_ and asks for a repaint; 12 steps of 80 ms make one turn in 960 ms.
// It does not run until startAnimation is called.
SpinningIndicator::SpinningIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    timer_->setInterval(80);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % 12;
        update();
    });
    setFixedSize(sizeHint());
}

void SpinningIndicator::startAnimation() {
    // Starting a running QTimer restarts its interval, so repeated calls could hold back the next
    // step without this test.
    if (!timer_->isActive()) timer_->start();
}

void SpinningIndicator::stopAnimation() {
    timer_->stop();
}

bool SpinningIndicator::isAnimating() const {
    return timer_->isActive();
}

void SpinningIndicator::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const double r = std::min(width(), height()) / 2.0;
    QColor c = palette().color(QPalette::WindowText);
    // Each pass draws the same upright line and then turns the painter by 30 degrees, so 12 passes
    // close the circle. The alpha runs from 0.15 at spoke step_ up to 1.0 at the spoke before it:
    // with step_ 3, spoke 3 gets 0.15 and spoke 2 gets 1.0.
    for (int i = 0; i < 12; ++i) {
        // The spoke at the step is the darkest; the others fade behind it.
        c.setAlphaF(float(0.15 + 0.85 * ((i - step_ + 12) % 12) / 11.0));
        p.setPen(QPen(c, 2.0, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(0, -r * 0.45), QPointF(0, -r * 0.9));
        p.rotate(30);
    }
}

BrushToolController::BrushToolController() = default;

BrushToolController::~BrushToolController() {
    // The observers registered in windowDidLoad capture this, so they must be gone before the
    // object is.
    for (auto t : tokens_) NotificationCenter::defaultCenter().removeObserver(t);
}

// Creates and lays out the widgets without connecting any signal or loading any setting; that is
// left to windowDidLoad. The returned window owns all the widgets made here.
QWidget* BrushToolController::loadWindow() {
    // A panel the user types sizes into: it takes the keyboard like any
    // window, and the window manager's close key closes it.
    auto* w = new QWidget(nullptr, Qt::Tool);
    w->setObjectName("BrushToolWindow");
    w->setWindowTitle(tr("Brush / Lasso Tool"));
    auto* outer = new QVBoxLayout(w);

    auto* tabRow = new QHBoxLayout;
    btnTabBrush = new QPushButton(tr("Brush"), w);
    btnTabLasso = new QPushButton(tr("Lasso"), w);
    for (QPushButton* b : {btnTabBrush, btnTabLasso}) {
        b->setCheckable(true);
        tabRow->addWidget(b);
    }
    btnHelpContextual = new QPushButton(QStringLiteral("?"), w);
    btnHelpContextual->setObjectName("btnHelpContextual");
    btnHelpContextual->setCheckable(true);
    btnHelpContextual->setChecked(true);
    // As wide as its preferred height, which makes the button about square.
    btnHelpContextual->setFixedWidth(btnHelpContextual->sizeHint().height());
    btnHelpContextual->setToolTip(tr("Shows or hides the help of the tool."));
    tabRow->addWidget(btnHelpContextual);
    outer->addLayout(tabRow);

    // Makes a slider and, through the second argument, its number field. The field has no
    // validator: the slider's range is the limit, applied when changeBrushSetting reads the typed
    // text.
    auto slider = [&](const brushstamp::SliderRange& range, QLineEdit** field) {
        auto* s = new WQSlider(Qt::Horizontal, w);
        s->setRange(range.minimum, range.maximum);
        s->setDefaultValue(float(range.doubleClickValue));
        s->setMinimumWidth(160);
        *field = new QLineEdit(w);
        (*field)->setFixedWidth(48);
        (*field)->setAlignment(Qt::AlignRight);
        return s;
    };
    tabs_ = new QStackedWidget(w);
    // The pages get their parent from tabs_->addWidget. Their controls are created with w as
    // parent, but the page's layout makes them children of the page, so they show and hide with
    // its tab.
    auto* brushPage = new QWidget;
    auto* g = new QGridLayout(brushPage);
    sldBrushSize = slider(brushstamp::kBrushSize, &txtBrushSize);
    sldBrushSoftness = slider(brushstamp::kBrushSoftness, &txtBrushSoftness);
    sldBrushOpacity = slider(brushstamp::kBrushOpacity, &txtBrushOpacity);
    sldBrushSensitivity = slider(brushstamp::kBrushSensitivity, &txtBrushSensitivity);
    cmbBrushShape = new QComboBox(w);
    chkDetectEdges = new QCheckBox(tr("Detect edges"), w);
    lblBrushOpacity = new QLabel(tr("Opacity:"), w);
    lblBrushSensitivity = new QLabel(tr("Sensitivity:"), w);
    lblDataLoadingNote = new QLabel(tr("Preparing edge detection..."), w);
    g->addWidget(new QLabel(tr("Size:"), w), 0, 0);
    g->addWidget(sldBrushSize, 0, 1);
    g->addWidget(txtBrushSize, 0, 2);
    g->addWidget(new QLabel(tr("Softness:"), w), 1, 0);
    g->addWidget(sldBrushSoftness, 1, 1);
    g->addWidget(txtBrushSoftness, 1, 2);
    g->addWidget(lblBrushOpacity, 2, 0);
    g->addWidget(sldBrushOpacity, 2, 1);
    g->addWidget(txtBrushOpacity, 2, 2);
    // Shares row 2, column 1 with the opacity slider. windowDidLoad shows just one of the two, so
    // they must not both be made visible.
    g->addWidget(cmbBrushShape, 2, 1);
    g->addWidget(chkDetectEdges, 3, 0, 1, 3);
    g->addWidget(lblBrushSensitivity, 4, 0);
    g->addWidget(sldBrushSensitivity, 4, 1);
    g->addWidget(txtBrushSensitivity, 4, 2);
    indicLoading = new SpinningIndicator(w);
    auto* loading = new QHBoxLayout;
    loading->addWidget(indicLoading);
    loading->addWidget(lblDataLoadingNote, 1);
    g->addLayout(loading, 5, 0, 1, 3);
    tabs_->addWidget(brushPage);

    auto* lassoPage = new QWidget;
    auto* l = new QGridLayout(lassoPage);
    cmbLassoType = new QComboBox(w);
    sldLassoSoftness = slider(brushstamp::kLassoSoftness, &txtLassoSoftness);
    l->addWidget(new QLabel(tr("Type:"), w), 0, 0);
    l->addWidget(cmbLassoType, 0, 1, 1, 2);
    l->addWidget(new QLabel(tr("Softness:"), w), 1, 0);
    l->addWidget(sldLassoSoftness, 1, 1);
    l->addWidget(txtLassoSoftness, 1, 2);
    l->setRowStretch(2, 1);
    tabs_->addWidget(lassoPage);
    outer->addWidget(tabs_);

    auto* buttons = new QHBoxLayout;
    btnUndoStroke = new QPushButton(tr("Undo"), w);
    btnRedoStroke = new QPushButton(tr("Redo"), w);
    btnAddSelection = new QPushButton(tr("Add Selection"), w);
    btnClearAll = new QPushButton(tr("Clear All"), w);
    for (QPushButton* b : {btnUndoStroke, btnRedoStroke, btnAddSelection, btnClearAll})
        buttons->addWidget(b);
    outer->addLayout(buttons);
    wbvHelp = new QTextBrowser(w);
    wbvHelp->setObjectName("wbvHelp");
    // Otherwise a clicked link would make the browser leave the help page.
    wbvHelp->setOpenLinks(false);
    wbvHelp->setFixedHeight(kHelpHeight);
    // Keeps the help out of the Tab order, so the keyboard stays with the controls.
    wbvHelp->setFocusPolicy(Qt::NoFocus);
    outer->addWidget(wbvHelp);
    return w;
}

// Finishes the panel in an order that matters: the lists are filled and the rows chosen before the
// height is measured, and the tool is set before the stored values are loaded.
void BrushToolController::windowDidLoad() {
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    tokens_.push_back(
        nc.addObserver(NotificationName::kSliderDoubleClicked, [this](const Notification& n) {
            sliderDoubleClicked(n.userInfo.value("WQSliderID").value<QObject*>());
        }));
    tokens_.push_back(nc.addObserver(
        "BrushToolEvent", [this](const Notification& n) { brushToolEvent(n.userInfo); }));
    tokens_.push_back(nc.addObserver("BilateralFilteredImageStatus", [this](const Notification& n) {
        bilateralFilteringStatusNotif(n.userInfo);
    }));
    MiscUtils misc;
    misc.setForceColorSchemeToDark(true);
    misc.setColorSchemeForWindows({window()});

    // Type 2 has a brush shape where the others have an opacity. The row is chosen here, so
    // selectiveAdjustmentType_ needs its value before the window loads; a later change would not
    // swap the row by itself.
    const bool colour = selectiveAdjustmentType_ != 2;
    sldBrushOpacity->setVisible(colour);
    sldBrushOpacity->setEnabled(colour);
    txtBrushOpacity->setVisible(colour);
    txtBrushOpacity->setEnabled(colour);
    cmbBrushShape->setVisible(!colour);
    cmbBrushShape->setEnabled(!colour);
    // For the other types the list stays empty and currentIndex() is -1, which is why its readers
    // use std::max(0, ...).
    if (!colour) cmbBrushShape->addItems({tr("Rounded"), tr("Squared")});
    lblBrushOpacity->setText(colour ? tr("Opacity:") : tr("Shape:"));
    cmbLassoType->addItems({tr("Normal"), tr("Polygonal")});
    // The full height with the help page shown; showHideHelp subtracts from it, so it must be
    // taken while the help is still visible.
    windowHeight_ = window()->sizeHint().height();

    // valueChanged also fires when code sets a slider, so code that must not store and post has to
    // block the slider's signals, as changeBrushSetting does.
    for (WQSlider* s :
         {sldBrushSize, sldBrushSoftness, sldBrushOpacity, sldBrushSensitivity, sldLassoSoftness})
        connect(s, &QSlider::valueChanged, this, [this, s] { changeBrushSetting(s); });
    for (QLineEdit* f :
         {txtBrushSize, txtBrushSoftness, txtBrushOpacity, txtBrushSensitivity, txtLassoSoftness})
        connect(f, &QLineEdit::editingFinished, this, [this, f] { changeBrushSetting(f); });
    // activated comes only from a choice by the user, so setCurrentIndex in changeBrushSetting
    // needs no signal blocker.
    for (QComboBox* c : {cmbBrushShape, cmbLassoType})
        connect(c, &QComboBox::activated, this, [this, c] { changeBrushSetting(c); });
    connect(chkDetectEdges, &QCheckBox::toggled, this,
            [this] { changeBrushSetting(chkDetectEdges); });
    connect(btnTabBrush, &QPushButton::clicked, this, [this] {
        btnTabBrush->setChecked(true);
        changeTabTo(0);
        updateHelpContent();
    });
    connect(btnTabLasso, &QPushButton::clicked, this, [this] {
        btnTabLasso->setChecked(true);
        changeTabTo(1);
        updateHelpContent();
    });
    connect(btnHelpContextual, &QPushButton::clicked, this,
            [this] { clickHelp(btnHelpContextual); });
    // The tool is looked up at the time of the click, so one button serves both the brush and the
    // lasso.
    connect(btnUndoStroke, &QPushButton::clicked, this,
            [this] { post(selectionToolType_ == 1 ? "UndoLasso" : "UndoBrushStroke"); });
    connect(btnRedoStroke, &QPushButton::clicked, this,
            [this] { post(selectionToolType_ == 1 ? "RedoLasso" : "RedoBrushStroke"); });
    connect(btnAddSelection, &QPushButton::clicked, this, [this] { post("AddNewSelection"); });
    connect(btnClearAll, &QPushButton::clicked, this, [this] { post("ClearAll"); });

    const QVariantMap stored = UserDefaults::standard().objectForKey(kSettingsKey).toMap();
    // A missing or different entry opens the brush tab.
    const int tool = stored.value("SelectionToolType").toString() == "Lasso" ? 1 : 0;
    btnTabBrush->setChecked(false);
    btnTabLasso->setChecked(false);
    // Sets selectionToolType_, which the next two calls read. Its notification still carries the
    // lasso list's first entry, as the stored type is not loaded yet; the UpdateLasso posted by
    // changeBrushSetting(nullptr) then brings the stored one.
    changeTabTo(tool);
    changeBrushSetting(nullptr);
    updateHelpContent();
    // There is nothing to undo or clear at first; brushToolEvent enables these buttons as events
    // arrive.
    btnClearAll->setEnabled(false);
    btnUndoStroke->setEnabled(false);
    btnRedoStroke->setEnabled(false);
    btnAddSelection->setEnabled(false);
    chkDetectEdges->setToolTip(
        tr("Limits the brush stroke to area that do not include sharp "
           "contrast or color differences."));
    btnUndoStroke->setToolTip(
        tr("Undo the last area you defined with the Brush or Lasso (i.e. "
           "the last brush stroke or last lassoed area)."));
    btnRedoStroke->setToolTip(tr("Puts back what Undo took back."));
    btnAddSelection->setToolTip(
        tr("Lets you make selective adjustments with other settings "
           "while keeping adjustments done in the previous selection "
           "unchanged."));
    btnClearAll->setToolTip(tr("Removes all brush strokes and resets all selections."));
}

// The panel has no Cancel: Escape closes it, as its close button does.
bool BrushToolController::escapePressed() {
    close();
    return true;
}

// Slider, field and list changes were stored as they were made, so closing only has to tell the
// observers.
bool BrushToolController::windowShouldClose() {
    NotificationCenter::defaultCenter().post("CloseBrushTool");
    return true;
}

// The flag is kept even before the window exists; changeBrushSetting(nullptr) applies it when the
// panel opens.
void BrushToolController::setIsBilateralFilteredImageReady(bool ready) {
    isBilateralFilteredImageReady_ = ready;
    if (isWindowLoaded()) updateLoadingState();
}

void BrushToolController::positionWindowWithRect(const QRect& rect, bool needsForceHideHelp) {
    window()->setGeometry(rect);
    // Where the panel would not fit, its help goes; the panel keeps the
    // top edge it was given.
    if (needsForceHideHelp) {
        showHideHelp(false);
        // showHideHelp keeps the bottom edge, so hiding the help has moved the top down. With a
        // rect at y 100 and height 500, and a new height of 324, the top lands at 276 and is put
        // back to 100 here.
        QRect g = window()->geometry();
        g.moveTop(rect.y());
        window()->setGeometry(g);
    }
}

// A click toggles a checkable button before clicked is sent, so isChecked() is already the wanted
// state.
void BrushToolController::clickHelp(QAbstractButton* sender) {
    if (sender) showHideHelp(sender->isChecked());
}

void BrushToolController::showHideHelp(bool show) {
    if (!isWindowLoaded()) return;
    QWidget* w = window();
    // The lower edge stays where the panel was placed.
    QRect g = w->geometry();
    const int bottom = g.bottom();
    wbvHelp->setVisible(show);
    const int spacing = w->layout() ? w->layout()->spacing() : 0;
    // Takes off the help page and the one layout gap that goes with it: a full height of 500 with
    // a spacing of 6 leaves 500 - 170 - 6 = 324.
    const int height = show ? windowHeight_ : windowHeight_ - kHelpHeight - spacing;
    // The layout has to drop the hidden help from the window's minimum height first, or
    // setGeometry would be held to the old, taller minimum.
    if (w->layout()) w->layout()->activate();
    g.setHeight(height);
    // setHeight moves the lower edge, so the saved one is put back after it.
    g.moveBottom(bottom);
    w->setGeometry(g);
    w->update();
    // Keeps the button right when the call did not come from a click on it, as from
    // positionWindowWithRect.
    btnHelpContextual->setChecked(show);
}

// Picks one of four pages by tool and adjustment type. If the page is not found, the former page
// and helpPage_ both stay as they were.
void BrushToolController::updateHelpContent() {
    if (!isWindowLoaded()) return;
    const bool colour = selectiveAdjustmentType_ != 2;
    const QString name = selectionToolType_ == 1
                             ? (colour ? "lasso-tool-color" : "lasso-tool-blending")
                             : (colour ? "brush-tool-color" : "brush-tool-blending");
    const QString page = AppPaths::resourcePath("HelpBrushTool/" + name + ".html");
    if (page.isEmpty() || !QFile::exists(page)) return;
    wbvHelp->setSource(QUrl::fromLocalFile(page));
    helpPage_ = name;
}

void BrushToolController::updateLoadingState() {
    const bool ready = isBilateralFilteredImageReady_;
    lblDataLoadingNote->setVisible(!ready);
    indicLoading->setVisible(!ready);
    if (ready)
        indicLoading->stopAnimation();
    else
        indicLoading->startAnimation();
    // Only disables the box; a tick already set stays set and is still read by
    // getBrushToolMaskInfo.
    chkDetectEdges->setEnabled(ready);
}

// Reads the sliders rather than the text fields, so a half-typed number has no effect. The map is
// empty when previewSize_ is 0 or memory runs out, and callers then post nothing.
QVariantMap BrushToolController::getBrushToolMaskInfo() const {
    brushstamp::Settings s;
    s.previewSize = previewSize_;
    s.size = float(sldBrushSize->value());
    s.softness = float(sldBrushSoftness->value());
    s.sensitivity = float(sldBrushSensitivity->value());
    s.opacity = float(sldBrushOpacity->value());
    s.detectEdges = chkDetectEdges->isChecked();
    s.shape = std::max(0, cmbBrushShape->currentIndex());
    return brushstamp::maskInfo(s);
}

// The action name travels inside the data under "requestedAction", so that key in extra would be
// overwritten. extra is a copy, and the caller's map is not changed.
void BrushToolController::post(const QString& action, QVariantMap extra) {
    extra.insert("requestedAction", action);
    NotificationCenter::defaultCenter().post("HandleBrushToolActions", this, extra);
}

void BrushToolController::storeSettings() {
    // Starts from the stored dictionary, so that keys not written here, such as SelectionToolType,
    // survive.
    QVariantMap stored = UserDefaults::standard().objectForKey(kSettingsKey).toMap();
    stored.insert("BrushSize", sldBrushSize->value());
    stored.insert("BrushSoftness", sldBrushSoftness->value());
    stored.insert("BrushOpacity", sldBrushOpacity->value());
    stored.insert("BrushSensitivity", sldBrushSensitivity->value());
    stored.insert("BrushShape", std::max(0, cmbBrushShape->currentIndex()));
    stored.insert("LassoType", std::max(0, cmbLassoType->currentIndex()));
    stored.insert("LassoSoftness", sldLassoSoftness->value());
    UserDefaults::standard().setObject(kSettingsKey, stored);
}

// Has two uses. With a sender, it takes over that control's change, stores all the values and
// posts the data of the current tool. With nullptr, it loads the stored values into the controls
// and posts the data of both tools, storing nothing.
void BrushToolController::changeBrushSetting(QObject* sender) {
    if (!isWindowLoaded()) return;
    // Sensitivity can be set only while edge detection is ticked, and this has to follow on every
    // call because the tick box is a sender too.
    const bool edges = chkDetectEdges->isChecked();
    sldBrushSensitivity->setEnabled(edges);
    txtBrushSensitivity->setEnabled(edges);
    MiscUtils misc;
    misc.setForceColorSchemeToDark(true);
    misc.adjustTextColor(lblBrushSensitivity, edges);

    const std::pair<WQSlider*, QLineEdit*> pairs[] = {{sldBrushSize, txtBrushSize},
                                                      {sldBrushSoftness, txtBrushSoftness},
                                                      {sldBrushOpacity, txtBrushOpacity},
                                                      {sldBrushSensitivity, txtBrushSensitivity},
                                                      {sldLassoSoftness, txtLassoSoftness}};
    if (sender) {
        for (auto [slider, field] : pairs) {
            if (sender == slider) field->setText(QString::number(slider->value()));
            if (sender == field) {
                // Typed values beyond the slider's range are held to it.
                const int v = field->text().trimmed().toInt();
                // Without the blocker, setValue would call this method again with the slider as
                // sender, and one edit would be stored and posted twice. Text that is no number
                // reads as 0 and is held to the range, so an empty opacity field gives 1.
                const QSignalBlocker block(slider);
                slider->setValue(std::clamp(v, slider->minimum(), slider->maximum()));
            }
        }
        storeSettings();
        // The lasso uses no brush mask, so none is built while it is the current tool.
        if (selectionToolType_ == 1) {
            post("UpdateLasso", {{"LassoType", std::max(0, cmbLassoType->currentIndex())},
                                 {"LassoSoftness", sldLassoSoftness->value()}});
            return;
        }
        const QVariantMap info = getBrushToolMaskInfo();
        if (!info.isEmpty()) post("UpdateBrushToolMask", {{"BrushToolMaskInfo", info}});
        return;
    }

    // The window opens with the stored settings.
    const QVariantMap stored = UserDefaults::standard().objectForKey(kSettingsKey).toMap();
    // Tests for the key itself, so a stored size of 0 stays 0 and only a missing one becomes 50.
    auto value = [&stored](const char* key, int fallback) {
        return stored.contains(key) ? stored.value(key).toInt() : fallback;
    };
    // Must keep the order of pairs, as the loop below matches the two by index. The fallbacks
    // equal the sliders' double-click values.
    const int values[] = {value("BrushSize", 50), value("BrushSoftness", 0),
                          value("BrushOpacity", 100), value("BrushSensitivity", 50),
                          value("LassoSoftness", 0)};
    for (int i = 0; i < 5; ++i) {
        // An unblocked setValue would store and post the panel while it is only partly loaded.
        const QSignalBlocker block(pairs[i].first);
        pairs[i].first->setValue(values[i]);
        pairs[i].second->setText(QString::number(values[i]));
    }
    const int shape = selectionToolType_ == 1 ? value("BrushShape", 0) : 0;
    // An empty shape list has a count of 0, so nothing is selected then.
    if (shape >= 0 && shape < cmbBrushShape->count()) cmbBrushShape->setCurrentIndex(shape);
    // With nothing stored the lasso starts as type 1, Polygonal. An index outside the list leaves
    // the current entry.
    const int lassoType = value("LassoType", 1);
    if (lassoType >= 0 && lassoType < cmbLassoType->count())
        cmbLassoType->setCurrentIndex(lassoType);
    updateLoadingState();
    post("UpdateLasso", {{"LassoType", std::max(0, cmbLassoType->currentIndex())},
                         {"LassoSoftness", sldLassoSoftness->value()}});
    const QVariantMap info = getBrushToolMaskInfo();
    if (!info.isEmpty()) post("UpdateBrushToolMask", {{"BrushToolMaskInfo", info}});
}

// The one place that changes the tool: it keeps selectionToolType_, the visible page and the two
// buttons in step, then tells the observers. An index without a page changes nothing and posts
// nothing.
void BrushToolController::changeTabTo(int index) {
    if (index < 0 || index >= tabs_->count()) return;
    selectionToolType_ = index;
    tabs_->setCurrentIndex(index);
    // The buttons are not an exclusive group, so the other one has to be unchecked by hand.
    btnTabBrush->setChecked(index == 0);
    btnTabLasso->setChecked(index == 1);
    post("ChangedSelectionTool",
         {{"ToolType", index}, {"LassoType", std::max(0, cmbLassoType->currentIndex())}});
}

// Sets the buttons from what the preview reports. Unless a branch returns early or sets on, Add
// Selection and Undo are both disabled at the end, and that includes event types not named here.
void BrushToolController::brushToolEvent(const QVariantMap& info) {
    if (!isWindowLoaded() || !info.contains("EventType")) return;
    const QString type = info.value("EventType").toString();
    const bool rev =
        info.value("PreviousSelectionReversibility").toString() == "PreviousIsReversible";
    const bool notLast =
        info.value("BrushMovementOrderInSelection").toString() == "IsNotLastInSelection";
    const int n = info.value("SelectionNumber", 0).toInt();
    bool on = false;
    // Returns at once, so that news about Redo leaves the other buttons alone.
    if (type == "RedoAvailability") {
        btnRedoStroke->setEnabled(info.value("RedoAvailable").toBool());
        return;
    }
    if (type == "AddSelection") {
        hasReversiblePreviousSelection_ = rev;
        // With selection number 1 there is nothing to clear; a missing number reads as 0 and
        // leaves the button as it is.
        if (n == 1) btnClearAll->setEnabled(false);
    } else if (type == "BrushMovementRegistered") {
        // Further strokes in the same selection change nothing once both buttons are on.
        if (btnAddSelection->isEnabled() && btnUndoStroke->isEnabled()) return;
        btnClearAll->setEnabled(true);
        on = true;
    } else if (type == "UndoBrushStroke") {
        // Strokes remain in the selection, so the buttons keep their state; after the last one is
        // undone, both go off.
        if (notLast) return;
    } else if (type == "SelectionRemoved") {
        hasReversiblePreviousSelection_ = rev;
        on = notLast;
    } else if (type == "SelectionRestored") {
        // A Redo put strokes or lasso corners back.
        hasReversiblePreviousSelection_ = rev;
        on = notLast;
        // Clear All is useful if strokes came back or the selection still holds others.
        btnClearAll->setEnabled(info.value("HasStrokes").toBool() || notLast);
    }
    btnAddSelection->setEnabled(on);
    btnUndoStroke->setEnabled(on);
}

void BrushToolController::bilateralFilteringStatusNotif(const QVariantMap& info) {
    // Any other value, or none at all, counts as not ready and locks edge detection again.
    isBilateralFilteredImageReady_ = info.value("statusBilateralFilteredImage") == "IsReady";
    if (isWindowLoaded()) updateLoadingState();
}

// The notification is observed for sliders in general, so it can name one from another window.
// Only the panel's own five are acted on, found by comparing pointers, and changeBrushSetting then
// treats the new value like any other change.
void BrushToolController::sliderDoubleClicked(QObject* slider) {
    if (!isWindowLoaded() || !slider) return;
    for (QObject* own :
         {static_cast<QObject*>(sldBrushSize), static_cast<QObject*>(sldBrushSoftness),
          static_cast<QObject*>(sldBrushOpacity), static_cast<QObject*>(sldBrushSensitivity),
          static_cast<QObject*>(sldLassoSoftness)})
        if (own == slider) changeBrushSetting(slider);
}
