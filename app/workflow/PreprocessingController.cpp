/*
 * Shows the merge options for a set of photographs, stores the choices and runs the merge that
 * fills the document. The window's controls are restored from the user defaults; OK writes them
 * back and calls computeRadiance. From there jobs on a worker thread work on the shared sequence,
 * and each returns a closure that finishes the step on the GUI thread. With ghost removal a modal
 * window comes between two jobs. A result goes through endMerge to handOver, a failure through
 * abandon. The flag merging_ stops a second start, and started_ tells a closing window whether its
 * document must go too.
 */
#include "PreprocessingController.h"
#include "OwnerWindow.h"

#include "Keys.h"
#include "Alerts.h"
#include "AppPaths.h"
#include "ContextualHelpBox.h"
#include "DeghostingController.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "MainQueue.h"
#include "MiscUtils.h"
#include "MergeToHDR.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "ProcessUtils.h"
#include "RawWhiteBalancePanel.h"
#include "ShellControllers.h"
#include "SmallViews.h"
#include "ThreadStart.h"
#include "UserDefaults.h"
#include "wq_vector_state.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QSemaphore>
#include <QStandardItemModel>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <new>
#include <system_error>
#include <vector>

namespace {

// Builds one entry of alignmentPresets_. The three keys are read back by the same spelling in
// windowDidLoad, refreshAlignmentPresetSelection and changeAlignmentPreset, so a key changed here
// must change there too; a missed one would read as 0 or an empty name without any error.
QVariantMap preset(const QString& name, int perspective, int shift) {
    return {{"AlignmentPresetName", name},
            {"NeedsPerpectiveCorrection", perspective},
            {"MaxAlignmentShift", shift}};
}

QRect visibleScreen() {
    const QScreen* s = QGuiApplication::primaryScreen();
    // Without a primary screen a 1920 by 1080 area at the origin stands in, so that place still
    // has an area to compute with.
    return s ? s->availableGeometry() : QRect(0, 0, 1920, 1080);
}

// Declared here because computeRadiance calls it above its definition. The later unnamed namespace
// in the same source is the same namespace, so both name one function.
bool keepImageThreads();

}  // namespace

PreprocessingController::PreprocessingController(QObject* parent)
    : WindowController("PreprocessingOptions", parent) {
    const auto& hooks = DocumentSaving::applicationHooks();
    // The hook may be unset, and calling an empty function object would throw; an empty map then
    // makes each lookup below give an empty string.
    const QVariantMap run = hooks.automationDico ? hooks.automationDico() : QVariantMap();
    isInvokedFromBatchPlugin_ = run.value("PluginProcessType").toString() == "SetPresetForBatch";
    // The thread count is held within 1 to 32: a stored 0 gives 1 and a stored 64 gives 32. It
    // goes to the sequence here and to the low-resolution copies in handOver.
    nbProc_ = int(std::clamp<qint64>(
        UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores, 0), 1, 32));
    seq_->setNbProc(nbProc_);
    seq_->setProgressSender(this);
    // Each pair of perspective and shift occurs once, so refreshAlignmentPresetSelection can match
    // at most one preset. The translated name is what the menu is searched by, so the names must
    // differ from each other and from "None" in each language.
    alignmentPresets_ = {
        preset(tr("On Tripod"), 0, 5), preset(tr("Hand-held (minimal movement)"), 0, 12),
        preset(tr("Hand-held (standard)"), 1, 12), preset(tr("Hand-held (large shifts)"), 1, 20)};
}

PreprocessingController::~PreprocessingController() = default;

// Gives null when no document is set or when it is not a MyDocument. openProgress, closeProgress
// and endMerge test for that; handOver relies on the test endMerge has made.
MyDocument* PreprocessingController::doc() const {
    return qobject_cast<MyDocument*>(document());
}

// ---------------------------------------------------------------- controls

QCheckBox* PreprocessingController::chkAlign() {
    // The control pointers are set in loadWindow, so window() is called before the pointer is
    // read. The accessors below follow the same pattern.
    window();
    return chkAlign_;
}
QCheckBox* PreprocessingController::chkCrop() {
    window();
    return chkCrop_;
}
QCheckBox* PreprocessingController::chkPerspective() {
    window();
    return chkPerspective_;
}
WQSlider* PreprocessingController::sldAlignmentShift() {
    window();
    return sldAlignmentShift_;
}
QLabel* PreprocessingController::txtAlignmentShift() {
    window();
    return txtAlignmentShift_;
}
QComboBox* PreprocessingController::cmbAlignmentPreset() {
    window();
    return cmbAlignmentPreset_;
}
QCheckBox* PreprocessingController::chkGhost() {
    window();
    return chkGhost_;
}
QCheckBox* PreprocessingController::chkNR() {
    window();
    return chkNR_;
}
QComboBox* PreprocessingController::cmbWhoNR() {
    window();
    return cmbWhoNR_;
}
WQSlider* PreprocessingController::sldNR() {
    window();
    return sldNR_;
}
QLabel* PreprocessingController::txtNR() {
    window();
    return txtNR_;
}
QCheckBox* PreprocessingController::chkCA() {
    window();
    return chkCA_;
}
QCheckBox* PreprocessingController::chkShowHDR() {
    window();
    return chkShowHDR_;
}
QCheckBox* PreprocessingController::chkLensCorrection() {
    window();
    return chkLensCorrection_;
}
QComboBox* PreprocessingController::cmbLens() {
    window();
    return cmbLens_;
}
QComboBox* PreprocessingController::cmbOutColor() {
    window();
    return cmbOutColor_;
}
QToolButton* PreprocessingController::btnShowHideRawOptions() {
    window();
    return btnShowHideRawOptions_;
}
QPushButton* PreprocessingController::btnOK() {
    window();
    return btnOK_;
}

// ---------------------------------------------------------------- window

QWidget* PreprocessingController::loadWindow() {
    // Only builds the widgets and connects them. The signals are connected at the end, after the
    // first values are set, so no slot runs while some of the controls it reads are still null.
    // Filling the menus from data and restoring the stored choices is left to windowDidLoad.
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("preprocessingWindow");
    w->setWindowTitle(windowTitleForDocumentDisplayName(QString()));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(8);

    // Alignment.
    auto* alignRow = new QHBoxLayout;
    chkAlign_ = new QCheckBox(tr("Align source images"));
    chkAlign_->setObjectName("chkAlign");
    btnShowHideAlignmentSettings_ = new QToolButton;
    btnShowHideAlignmentSettings_->setObjectName("btnShowHideAlignmentSettings");
    btnShowHideAlignmentSettings_->setCheckable(true);
    btnShowHideAlignmentSettings_->setArrowType(Qt::RightArrow);
    btnShowHideAlignmentSettings_->setAutoRaise(true);
    alignRow->addWidget(btnShowHideAlignmentSettings_);
    alignRow->addWidget(chkAlign_);
    alignRow->addStretch();
    layout->addLayout(alignRow);

    boxAlignmentSettings_ = new QGroupBox;
    boxAlignmentSettings_->setObjectName("boxAlignmentSettings");
    auto* ag = new QGridLayout(boxAlignmentSettings_);
    lblAlignmentPreset_ = new QLabel(tr("Preset:"));
    cmbAlignmentPreset_ = new QComboBox;
    cmbAlignmentPreset_->setObjectName("cmbAlignmentPreset");
    chkCrop_ = new QCheckBox(tr("Crop aligned images"));
    chkCrop_->setObjectName("chkCrop");
    chkCrop_->setChecked(true);
    chkPerspective_ = new QCheckBox(tr("Correct perspective"));
    chkPerspective_->setObjectName("chkPerspective");
    lblAlignmentShift_ = new QLabel(tr("Maximum shift:"));
    sldAlignmentShift_ = new WQSlider(Qt::Horizontal);
    sldAlignmentShift_->setObjectName("sldAlignmentShift");
    // The range also bounds what restoreStoredChoices and changeAlignmentPreset put in the slider.
    // The start value 12 matches the one getMaxShift gives while there is no slider.
    sldAlignmentShift_->setRange(1, 25);
    sldAlignmentShift_->setValue(12);
    txtAlignmentShift_ = new QLabel;
    txtAlignmentShift_->setObjectName("txtAlignmentShift");
    txtAlignmentShift_->setMinimumWidth(40);
    ag->addWidget(lblAlignmentPreset_, 0, 0);
    ag->addWidget(cmbAlignmentPreset_, 0, 1, 1, 2);
    ag->addWidget(chkCrop_, 1, 0, 1, 3);
    ag->addWidget(chkPerspective_, 2, 0, 1, 3);
    ag->addWidget(lblAlignmentShift_, 3, 0);
    ag->addWidget(sldAlignmentShift_, 3, 1);
    ag->addWidget(txtAlignmentShift_, 3, 2);
    layout->addWidget(boxAlignmentSettings_);

    chkGhost_ = new QCheckBox(tr("Show options to remove ghosts"));
    chkGhost_->setObjectName("chkGhost");
    layout->addWidget(chkGhost_);

    // Noise.
    auto* nr = new QGridLayout;
    chkNR_ = new QCheckBox(tr("Reduce noise on"));
    chkNR_->setObjectName("chkNR");
    cmbWhoNR_ = new QComboBox;
    cmbWhoNR_->setObjectName("cmbWhoNR");
    // The position in this menu is what gets stored as "NoiseReductionWho" and handed to the merge
    // as whoNR. Reordering the items would change the meaning of settings already stored.
    cmbWhoNR_->addItems(
        {tr("the darker photos"), tr("the darker and middle photos"), tr("all photos")});
    lblNR_ = new QLabel(tr("Strength:"));
    sldNR_ = new WQSlider(Qt::Horizontal);
    sldNR_->setObjectName("sldNR");
    // restoreStoredChoices repeats the limits 50 and 150 as plain numbers, so the two places must
    // change together.
    sldNR_->setRange(50, 150);
    sldNR_->setValue(100);
    txtNR_ = new QLabel;
    txtNR_->setObjectName("txtNR");
    txtNR_->setMinimumWidth(40);
    nr->addWidget(chkNR_, 0, 0);
    nr->addWidget(cmbWhoNR_, 0, 1, 1, 2);
    nr->addWidget(lblNR_, 1, 0, Qt::AlignRight);
    nr->addWidget(sldNR_, 1, 1);
    nr->addWidget(txtNR_, 1, 2);
    layout->addLayout(nr);

    chkCA_ = new QCheckBox(tr("Reduce chromatic aberrations"));
    chkCA_->setObjectName("chkCA");
    layout->addWidget(chkCA_);

    // Raw conversion.
    auto* rawRow = new QHBoxLayout;
    btnShowHideRawOptions_ = new QToolButton;
    btnShowHideRawOptions_->setObjectName("btnShowHideRawOptions");
    btnShowHideRawOptions_->setCheckable(true);
    btnShowHideRawOptions_->setArrowType(Qt::RightArrow);
    btnShowHideRawOptions_->setAutoRaise(true);
    btnShowHideRawOptions_->setText(tr("Raw conversion"));
    btnShowHideRawOptions_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    rawRow->addWidget(btnShowHideRawOptions_);
    rawRow->addStretch();
    layout->addLayout(rawRow);
    boxRaw_ = new QGroupBox;
    boxRaw_->setObjectName("boxRaw");
    auto* rg = new QGridLayout(boxRaw_);
    wbPanel_ = new RawWhiteBalancePanel;
    cmbWB_ = wbPanel_->cmbWB();
    cmbOutColor_ = new QComboBox;
    cmbOutColor_->setObjectName("cmbOutColor");
    // The index is stored as "OutputColorSpace" and passed on as outColor, so the order matters
    // here as well. Index 1, Adobe RGB, is the choice when nothing is stored.
    cmbOutColor_->addItems({"sRGB", "Adobe RGB", "ProPhoto RGB"});
    cmbOutColor_->setCurrentIndex(1);
    chkLensCorrection_ = new QCheckBox(tr("Lens correction"));
    chkLensCorrection_->setObjectName("chkLensCorrection");
    cmbLens_ = new QComboBox;
    cmbLens_->setObjectName("cmbLens");
    rg->addWidget(new QLabel(tr("White balance:")), 0, 0);
    rg->addWidget(wbPanel_, 0, 1);
    rg->addWidget(new QLabel(tr("Color space:")), 1, 0);
    rg->addWidget(cmbOutColor_, 1, 1);
    rg->addWidget(chkLensCorrection_, 2, 0);
    rg->addWidget(cmbLens_, 2, 1);
    layout->addWidget(boxRaw_);

    chkShowHDR_ = new QCheckBox(tr("Show the 32-bit merged image only"));
    chkShowHDR_->setObjectName("chkShowHDR");
    layout->addWidget(chkShowHDR_);

    boxHelp_ = new ContextualHelpBox;
    boxHelp_->setObjectName("boxHelp");
    boxHelp_->setMinimumHeight(70);
    layout->addWidget(boxHelp_);

    auto* buttons = new QHBoxLayout;
    btnOK_ = new QPushButton;
    btnOK_->setObjectName("btnOK");
    btnOK_->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(btnOK_);
    layout->addLayout(buttons);

    connect(chkAlign_, &QCheckBox::toggled, this, [this] { changeAlign(); });
    // The signal activated comes from a choice by the user and not from setCurrentIndex. That lets
    // refreshAlignmentPresetSelection move the menu to a matching entry without
    // changeAlignmentPreset writing back to the perspective box and the slider.
    connect(cmbAlignmentPreset_, &QComboBox::activated, this, [this] { changeAlignmentPreset(); });
    connect(chkPerspective_, &QCheckBox::toggled, this,
            [this] { refreshAlignmentPresetSelection(); });
    // Moving the slider updates the percentage and then looks for the preset that fits. With
    // perspective ticked, going from 12 to 13 takes the menu from "Hand-held (standard)" to
    // "None".
    connect(sldAlignmentShift_, &QSlider::valueChanged, this, [this] {
        changeMaxShift();
        refreshAlignmentPresetSelection();
    });
    // The signal clicked is not sent by setChecked, so the setChecked call inside
    // showHideAlignmentSettings does not come back here. The raw options button below relies on
    // the same.
    connect(btnShowHideAlignmentSettings_, &QToolButton::clicked, this,
            [this](bool on) { showHideAlignmentSettings(on); });
    connect(btnShowHideRawOptions_, &QToolButton::clicked, this,
            [this](bool on) { showHideRawOptions(on); });
    connect(chkGhost_, &QCheckBox::toggled, this, [this] { adjustButtonTitle(); });
    connect(chkNR_, &QCheckBox::toggled, this, [this] { changeNR(); });
    connect(sldNR_, &QSlider::valueChanged, this,
            [this] { txtNR_->setText(QString("%1%").arg(sldNR_->value())); });
    connect(chkLensCorrection_, &QCheckBox::toggled, this, [this] { changeLensCorrection(); });
    connect(btnOK_, &QPushButton::clicked, this, [this] { stuurOK(); });
    return w;
}

void PreprocessingController::windowDidLoad() {
    QWidget* w = window();
    MiscUtils().setColorSchemeForWindows({w});
    // Presets, then "None" (disabled, chosen when nothing matches).
    for (const QVariantMap& p : alignmentPresets_)
        cmbAlignmentPreset_->addItem(p.value("AlignmentPresetName").toString());
    cmbAlignmentPreset_->addItem(tr("None"));
    // The last row is "None". Disabling its item keeps the user from picking it, while
    // setCurrentIndex can still select it from code.
    if (auto* model = qobject_cast<QStandardItemModel*>(cmbAlignmentPreset_->model()))
        model->item(model->rowCount() - 1)->setEnabled(false);

    // Raw sources: the white balance of the set, then the lens choices.
    wbPanel_->setOutColorMenu(cmbOutColor_);
    if (isRaw_) wbPanel_->setPhotographs(seq_->filePaths(), seq_->deltaT());
    // The lens controls start hidden and come back only for raw photographs with lens data. Hidden
    // is also the state later code tests: changeLensCorrection, settingsDictionary and stuurOK ask
    // isHidden to learn whether there is a lens choice.
    chkLensCorrection_->setVisible(false);
    chkLensCorrection_->setEnabled(false);
    cmbLens_->setVisible(false);
    cmbLens_->setEnabled(false);
    if (isRaw_) {
        const QStringList exact = lensInfo_.value("ExactMatchLenses").toStringList();
        const QStringList compatible = lensInfo_.value("CompatibleLenses").toStringList();
        if (!exact.isEmpty() || !compatible.isEmpty()) {
            chkLensCorrection_->setVisible(true);
            cmbLens_->setVisible(true);
            chkLensCorrection_->setEnabled(true);
            chkLensCorrection_->setChecked(true);
            cmbLens_->setEnabled(exact.size() > 1 || !compatible.isEmpty());
            cmbLens_->addItems(exact);
            // The separator takes up an index of its own. With two exact and three compatible
            // lenses, the exact ones are at 0 and 1, the separator at 2 and the compatible ones at
            // 3 to 5. The index that stuurOK stores counts it.
            if (!exact.isEmpty() && !compatible.isEmpty())
                cmbLens_->insertSeparator(cmbLens_->count());
            if (exact.isEmpty()) cmbLens_->addItem(tr("--- Select a compatible lens ---"));
            cmbLens_->addItems(compatible);
        }
    }

    sldAlignmentShift_->setDefaultValue(12);
    sldNR_->setDefaultValue(100);
    restoreStoredChoices();
    // These three are called directly because toggled is sent only on a change. With no stored
    // settings the align box stays unticked and sends nothing, and without this call its dependent
    // controls would stay enabled and the OK button would have no title.
    changeAlign();
    changeNR();
    changeLensCorrection();
    const QVariantMap run = DocumentSaving::applicationHooks().automationDico
                                ? DocumentSaving::applicationHooks().automationDico()
                                : QVariantMap();
    const bool c1 = run.value("PluginProcessType").toString() == "C1PluginMergeToHDR";
    if (!isRaw_) {
        // No raw box: the window is shorter by it and its button.
        btnShowHideRawOptions_->setVisible(false);
        boxRaw_->setVisible(false);
    } else if (c1) {
        // Must come after restoreStoredChoices, which can have opened the raw box from the stored
        // "ShowRawOptions".
        boxRaw_->setVisible(false);
    }
    const QVariantMap load =
        UserDefaults::standard().objectForKey(DefaultsKey::kLoadSettings).toMap();
    chkShowHDR_->setChecked(load.value("ShowHDR").toInt() == 1);
    if (c1) chkShowHDR_->setVisible(false);

    boxHelp_->attach(chkAlign_, "AlignImages");
    boxHelp_->attach(chkCrop_, "AlignCrop");
    boxHelp_->attach(chkPerspective_, "AlignPerspective");
    boxHelp_->attach(sldAlignmentShift_, "AlignmentShift");
    boxHelp_->attach(cmbAlignmentPreset_, "AlignmentPreset");
    boxHelp_->attach(chkGhost_, "Deghost");
    boxHelp_->attach(chkNR_, "ReduceNoise");
    boxHelp_->attach(chkCA_, "RemoveCA");
    boxHelp_->attach(chkShowHDR_, "ShowHDR");

    w->adjustSize();
    // Measured before showHideAlignmentSettings below, which may hide the alignment box. A layout
    // leaves hidden widgets out of its size hint, so a later measurement could lack the height of
    // that box.
    initialHeight_ = w->sizeHint().height();
    alignmentBoxHeight_ = boxAlignmentSettings_->sizeHint().height();
    const QVariantMap stored =
        UserDefaults::standard().objectForKey(DefaultsKey::kPreprocessingSettings).toMap();
    // A missing key reads as 0, so the alignment settings start folded when nothing is stored.
    showHideAlignmentSettings(
        stored.value("AlignmentSettings").toMap().value("ShowAlignmentSettings").toInt() == 1);
    // Comes last because the default position is worked out from the frame's size, which the
    // folding above can still change.
    place();
}

// Puts the stored settings into the controls, reading the structure that settingsDictionary
// writes. Most values are applied only if their key is present, so an absent one leaves the state
// set by loadWindow or windowDidLoad. The signals are connected by now, so a value that changes
// also updates what depends on it.
void PreprocessingController::restoreStoredChoices() {
    const QVariant v = UserDefaults::standard().objectForKey(DefaultsKey::kPreprocessingSettings);
    if (!v.isValid()) return;
    const QVariantMap s = v.toMap();
    const QVariantMap a = s.value("AlignmentSettings").toMap();
    if (a.contains("NeedAlignment")) chkAlign_->setChecked(a.value("NeedAlignment").toInt() != 0);
    if (a.contains("Crop")) chkCrop_->setChecked(a.value("Crop").toInt() != 0);
    if (a.contains("WithPerspectiveCorrection"))
        chkPerspective_->setChecked(a.value("WithPerspectiveCorrection").toInt() != 0);
    // An out-of-range shift is brought to the nearest limit, so a stored 40 becomes 25. The noise
    // strength further down is treated differently: a value outside its range is ignored and the
    // slider keeps 100.
    if (a.contains("MaxShift"))
        sldAlignmentShift_->setValue(std::clamp(a.value("MaxShift").toInt(),
                                                sldAlignmentShift_->minimum(),
                                                sldAlignmentShift_->maximum()));
    // The state of the raw box is kept inside "AlignmentSettings", not with the raw conversion
    // settings, and settingsDictionary writes it there.
    if (isRaw_) showHideRawOptions(a.value("ShowRawOptions").toInt() == 1);
    if (s.contains("NeedGhostRemoval"))
        chkGhost_->setChecked(s.value("NeedGhostRemoval").toInt() != 0);
    if (s.contains("NeedCAReduction")) chkCA_->setChecked(s.value("NeedCAReduction").toInt() != 0);
    if (s.contains("NeedNoiseReduction"))
        chkNR_->setChecked(s.value("NeedNoiseReduction").toInt() != 0);
    const QVariantMap n = s.value("NoiseSettings").toMap();
    // A 1 in the nested map ticks the box even if the top-level key said 0. A nested 0 or a
    // missing key changes nothing here; the box is unticked to begin with.
    if (n.value("NeedNoiseReduction").toInt() == 1) chkNR_->setChecked(true);
    if (n.contains("NoiseReductionWho")) {
        const int who = n.value("NoiseReductionWho").toInt();
        // The index is checked against the menu, since setCurrentIndex with a number past the end
        // would leave the menu with no selection, and -1 would then be read back as the choice.
        if (who >= 0 && who < cmbWhoNR_->count()) cmbWhoNR_->setCurrentIndex(who);
    }
    if (n.contains("NoiseReductionStrength")) {
        const int st = n.value("NoiseReductionStrength").toInt();
        if (st >= 50 && st <= 150) sldNR_->setValue(st);
    }
    if (isRaw_) {
        const QVariantMap r = s.value("RawConversionSettings").toMap();
        if (r.contains("OutputColorSpace")) {
            const int cs = r.value("OutputColorSpace").toInt();
            if (cs >= 0 && cs < cmbOutColor_->count()) cmbOutColor_->setCurrentIndex(cs);
        }
        // Only a stored 0 has an effect. The box was ticked in windowDidLoad if there are lenses
        // to choose from, so any other value leaves that as it is.
        if (r.contains("ApplyLensCorrection") && r.value("ApplyLensCorrection").toInt() == 0)
            chkLensCorrection_->setChecked(false);
    }
}

void PreprocessingController::place() {
    QWidget* w = window();
    // On a screen area of 1920 by 1080 at the origin, a frame of 400 by 600 goes by default to x =
    // (1920 - 400) / 2 = 760 and y = 270 - 150 = 120.
    const QRect v = visibleScreen();
    // By default centred horizontally, its top a quarter down the screen
    // (less a quarter of its height).
    QPoint topLeft(v.x() + (v.width() - OwnerWindow::frameNow(w).width()) / 2,
                   v.y() + v.height() / 4 - OwnerWindow::frameNow(w).height() / 4);
    const QVariantList stored =
        UserDefaults::standard().objectForKey(DefaultsKey::kTopLeftPreprocessingWindow).toList();
    // The stored corner is a list of x and y as storeTopLeft writes it. A missing default gives an
    // empty list, and the computed position stands; it also stands when the corner fails the
    // bounds test against the current screen.
    if (stored.size() == 2) {
        const int x = int(stored[0].toDouble()), y = int(stored[1].toDouble());
        if (x > v.x() && y >= v.y() && y < v.y() + v.height()) topLeft = QPoint(x, y);
    }
    w->move(topLeft);
}

void PreprocessingController::storeTopLeft() {
    // Without this test, window() would be asked for a window that was never loaded, only to
    // record a position the user never chose.
    if (!isWindowLoaded()) return;
    const QRect f = OwnerWindow::frameNow(window());
    UserDefaults::standard().setObject(DefaultsKey::kTopLeftPreprocessingWindow,
                                       QVariantList{double(f.x()), double(f.y())});
}

bool PreprocessingController::windowShouldClose() {
    UserDefaults& d = UserDefaults::standard();
    // The default is removed only if it names this window, so that the entry of another window
    // survives. computeRadiance does the same, since the window then leaves the screen without
    // passing through here.
    if (d.stringForKey(DefaultsKey::kLastKeyWindow) == windowNibName())
        d.removeObject(DefaultsKey::kLastKeyWindow);
    storeTopLeft();
    d.synchronize();
    return true;
}

void PreprocessingController::windowClosing() {
    // Closing the window before OK drops the document with it. Once computeRadiance has set
    // started_, the ends of the merge decide that instead. Without the test, the close() in
    // handOver would throw away the document that has just been filled.
    if (!started_) abandon();
}

bool PreprocessingController::escapePressed() {
    close();
    return true;
}

// ---------------------------------------------------------------- rules of the controls

float PreprocessingController::getMaxShift() const {
    // Usable before the window is loaded: with no slider yet it gives 12, the slider's start
    // value.
    return float(std::max(1, sldAlignmentShift_ ? sldAlignmentShift_->value() : 12));
}

void PreprocessingController::changeMaxShift() {
    window();
    txtAlignmentShift_->setText(QString::asprintf("%1.0f%%", double(getMaxShift())));
}

// Brings everything that depends on the align box into line with it. It runs on each toggle and
// once from windowDidLoad, so it must be harmless to repeat.
void PreprocessingController::changeAlign() {
    window();
    const bool on = chkAlign_->isChecked();
    // With alignment off the crop box goes back to ticked, so the stored settings and the merge
    // controls then carry crop as on, and the next time alignment is switched on it starts ticked.
    if (!on) chkCrop_->setChecked(true);
    changeMaxShift();
    adjustButtonTitle();
    for (QWidget* c : std::initializer_list<QWidget*>{
             chkCrop_, chkPerspective_, cmbAlignmentPreset_, sldAlignmentShift_, txtAlignmentShift_,
             lblAlignmentShift_, lblAlignmentPreset_})
        c->setEnabled(on);
    MiscUtils().adjustLayoutForControls(
        {chkCrop_, chkPerspective_, txtAlignmentShift_, lblAlignmentPreset_, lblAlignmentShift_});
    if (on) refreshAlignmentPresetSelection();
}

bool PreprocessingController::findAlignmentPresetFor(const QString& title) {
    const int i = cmbAlignmentPreset_->findText(title);
    if (i < 0) return false;
    cmbAlignmentPreset_->setCurrentIndex(i);
    return true;
}

// Chooses the menu entry from the perspective box and the slider, the reverse of
// changeAlignmentPreset. Both values must match exactly: unticked with 12 gives "Hand-held
// (minimal movement)", ticked with 12 gives "Hand-held (standard)", and unticked with 20 fits no
// entry and gives "None".
void PreprocessingController::refreshAlignmentPresetSelection() {
    window();
    for (const QVariantMap& p : alignmentPresets_)
        if ((p.value("NeedsPerpectiveCorrection").toInt() != 0) == chkPerspective_->isChecked() &&
            p.value("MaxAlignmentShift").toInt() == sldAlignmentShift_->value()) {
            findAlignmentPresetFor(p.value("AlignmentPresetName").toString());
            return;
        }
    findAlignmentPresetFor(tr("None"));
}

void PreprocessingController::changeAlignmentPreset() {
    window();
    const QString title = cmbAlignmentPreset_->currentText();
    for (const QVariantMap& p : alignmentPresets_)
        if (p.value("AlignmentPresetName").toString() == title) {
            // Both controls change as one step. Unblocked, going from "On Tripod" (off, 5) to
            // "Hand-held (large shifts)" (on, 20) would pass through (on, 5), and the slot of the
            // perspective box would set the menu to "None" in between.
            const QSignalBlocker b1(chkPerspective_), b2(sldAlignmentShift_);
            chkPerspective_->setChecked(p.value("NeedsPerpectiveCorrection").toInt() != 0);
            sldAlignmentShift_->setValue(std::clamp(p.value("MaxAlignmentShift").toInt(),
                                                    sldAlignmentShift_->minimum(),
                                                    sldAlignmentShift_->maximum()));
        }
    // The slider's signal was blocked above, so the percentage beside it has to be refreshed by
    // hand.
    changeMaxShift();
}

void PreprocessingController::showHideAlignmentSettings(bool show) {
    window();
    btnShowHideAlignmentSettings_->setChecked(show);
    btnShowHideAlignmentSettings_->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    boxAlignmentSettings_->setVisible(show);
    // Keeping the top edge, the window takes the height it needs.
    QWidget* w = window();
    // The position is read before adjustSize and set again after it. When windowDidLoad calls
    // this, the position does not last, as place moves the window right after.
    const QPoint topLeft = w->pos();
    w->adjustSize();
    w->move(topLeft);
}

void PreprocessingController::showHideRawOptions(bool show) {
    window();
    btnShowHideRawOptions_->setChecked(show);
    btnShowHideRawOptions_->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    boxRaw_->setVisible(show);
}

void PreprocessingController::adjustButtonTitle() {
    window();
    const bool ghost = chkGhost_->isChecked(), align = chkAlign_->isChecked();
    const QString title =
        ghost ? (align ? tr("Align & Show Deghosting") : tr("Show Deghosting Options"))
              : (align ? tr("Align & Merge to HDR") : tr("Merge to HDR"));
    // "&" is shown as itself, not taken as a keyboard mnemonic.
    btnOK_->setText(QString(title).replace("&", "&&"));
}

void PreprocessingController::changeNR() {
    window();
    MiscUtils::enableWithTick(chkNR_, {sldNR_, cmbWhoNR_, txtNR_, lblNR_});
    // The slider's own signal sets this text only when the value changes. At the start value of
    // 100 nothing has been sent yet, so the label is filled here.
    txtNR_->setText(QString("%1%").arg(sldNR_->value()));
}

void PreprocessingController::changeLensCorrection() {
    window();
    // isHidden tells whether the box was hidden on purpose. isVisible would not do, because it is
    // also false while the window itself is not on screen yet, as when windowDidLoad calls this.
    if (!chkLensCorrection_->isHidden()) cmbLens_->setEnabled(chkLensCorrection_->isChecked());
}

// Copies the widgets' state into a plain value. computeRadiance gives it to the sequence on the
// GUI thread, so the worker reads the choices from there and never touches a widget.
MergeControls PreprocessingController::currentControls() const {
    MergeControls c;
    // loadWindow sets all the control pointers together, so one null pointer stands for a window
    // not loaded yet, and the default values of MergeControls are returned.
    if (!chkAlign_) return c;
    c.align = chkAlign_->isChecked();
    c.crop = chkCrop_->isChecked();
    c.perspective = chkPerspective_->isChecked();
    c.maxShift = sldAlignmentShift_->value();
    c.noise = chkNR_->isChecked();
    c.whoNR = cmbWhoNR_->currentIndex();
    c.nrStrength = float(sldNR_->value());
    c.ghost = chkGhost_->isChecked();
    c.ca = chkCA_->isChecked();
    c.showHDR = chkShowHDR_->isChecked();
    c.outColor = cmbOutColor_->currentIndex();
    return c;
}

// Gives the settings in the form restoreStoredChoices reads. The window must be loaded:
// currentControls copes without one, but the two fold buttons and the noise slider are read here
// directly.
QVariantMap PreprocessingController::settingsDictionary() const {
    const MergeControls c = currentControls();
    QVariantMap s;
    s["AlignmentSettings"] =
        QVariantMap{{"NeedAlignment", int(c.align)},
                    {"Crop", int(c.crop)},
                    {"WithPerspectiveCorrection", int(c.perspective)},
                    {"MaxShift", int(getMaxShift())},
                    {"ShowAlignmentSettings", int(btnShowHideAlignmentSettings_->isChecked())},
                    {"ShowRawOptions", int(btnShowHideRawOptions_->isChecked())}};
    s["NeedGhostRemoval"] = int(c.ghost);
    s["NeedCAReduction"] = int(c.ca);
    s["NoiseSettings"] = QVariantMap{{"NeedNoiseReduction", int(c.noise)},
                                     {"NoiseReductionWho", c.whoNR},
                                     {"NoiseReductionStrength", sldNR_->value()}};
    if (isRaw_) {
        // With the lens box hidden, "ApplyLensCorrection" is stored as 1. A set of photographs
        // without lens data thus does not leave a 0 behind that would untick the box for a later
        // set that has some.
        s["RawConversionSettings"] = QVariantMap{
            {"WB", cmbWB_->currentIndex()},
            {"Temperature", wbPanel_->valTemperature()},
            {"OutputColorSpace", c.outColor},
            {"ApplyLensCorrection",
             chkLensCorrection_->isHidden() ? 1 : int(chkLensCorrection_->isChecked())}};
        if (!lensInfo_.isEmpty()) s["LensCorrectionInfo"] = lensInfo_;
    }
    return s;
}

// Returns true when the merge may go on. At most one question is asked: the panorama case is
// tested first, and the ghost case only if the first does not apply. Each has its own key in the
// defaults, whose value "YES" silences that question alone.
bool PreprocessingController::checkConsistencySelectedOptions() {
    window();
    UserDefaults& d = UserDefaults::standard();
    QString key, message, info;
    if (chkAlign_->isChecked() && isPanoLoaded_ &&
        d.stringForKey(DefaultsKey::kSuppressAlignPanoMessage) != "YES") {
        key = DefaultsKey::kSuppressAlignPanoMessage;
        message = tr("Images may be panoramas while alignment is enabled");
        info = "\n" + tr("The image aspect ratio is quite large. If your images are stitched "
                         "panoramas, then leave the 'align images' box unchecked (the alignment is "
                         "for correcting small camera movements on the original photos).");
    } else if (d.stringForKey(DefaultsKey::kDefaultFilter) == "RealEstate" &&
               chkGhost_->isChecked() &&
               d.stringForKey(DefaultsKey::kSuppressDeghostingWithRealEstateMessage) != "YES") {
        key = DefaultsKey::kSuppressDeghostingWithRealEstateMessage;
        message = tr("Scene may be static while ghost removal is enabled");
        info =
            "\n" + tr("You selected the option to default Presets filter to 'Real Estate' when "
                      "you loaded the photos. \n\nIf your photos are real estate interiors, then "
                      "leave the 'Show options to remove ghosts' box unchecked for good results "
                      "(enabling ghost removal when there is no movement in the scene reduces "
                      "image quality).");
    }
    if (key.isEmpty()) return true;
    AlertRequest r;
    r.title = message;
    r.message = info;
    r.buttons = {tr("OK"), tr("Ignore")};
    r.suppressionText = tr("Do not show this message again");
    const AlertAnswer a = AlertPresenter::run(r);
    // The request to stay silent is kept whichever button was pressed, even if the user goes back
    // to the options.
    if (a.suppressionChecked) d.setObject(key, "YES");
    // The second button is "Ignore", which goes on with the merge. "OK" accepts the advice, so
    // stuurOK returns and the window stays open for a change.
    return a.button == kAlertSecondButtonReturn;
}

void PreprocessingController::stuurOK() {
    if (!checkConsistencySelectedOptions()) return;
    QVariantMap s = settingsDictionary();
    if (isRaw_ && !chkLensCorrection_->isHidden()) {
        QVariantMap lens = lensInfo_;
        // Two cases mean no lens: the box is unticked, or the menu still shows its prompt. The
        // prompt is recognised by its text, so the string must be the same as the one added in
        // windowDidLoad.
        const bool none = !chkLensCorrection_->isChecked() ||
                          cmbLens_->currentText() == tr("--- Select a compatible lens ---");
        lens["LensCorrectionIndex"] = none ? -1 : cmbLens_->currentIndex();
        setLensCorrectionInfo(lens);
        // The dictionary was built before the index was known, so its lens entry is replaced by
        // the one that has it.
        s["LensCorrectionInfo"] = lens;
    }
    UserDefaults& d = UserDefaults::standard();
    // The settings are stored before the merge starts, so they are kept even if the merge fails or
    // is given up.
    d.setObject(DefaultsKey::kPreprocessingSettings, s);
    storeTopLeft();
    d.synchronize();
    computeRadiance();
}

// ---------------------------------------------------------------- the merge

GhostRequest PreprocessingController::ghostRequestAfterSelection(bool ghostBox, int method,
                                                                 float strength, bool hasMasks) {
    // Turns the choice made in the deghosting window into what the merge takes: {0, 0} for no
    // deghosting, 2 with a threshold for method 1, and 1 when there are masks. Method 1 with
    // strength 0 therefore gives {0, 0}, and so does another method without any mask.
    if (!ghostBox) return {0, 0};
    if (method == 1) {
        // Written as a negated comparison so that a strength that is not a number also ends here,
        // since every ordered comparison with it is false.
        if (!(strength > 0)) return {0, 0};
        return {2, MergeSequence::thresholdForStrength(strength)};
    }
    return hasMasks ? GhostRequest{1, 0} : GhostRequest{0, 0};
}

void PreprocessingController::openProgress() {
    MyDocument* d = doc();
    // Without a document, or without a maker for the progress window, nothing opens and the merge
    // goes on all the same.
    if (!d) return;
    std::unique_ptr<IProgressController> p =
        ShellControllers::make(ShellControllers::shared().progressController);
    if (!p) return;
    // The plain pointer is taken first, because release() hands the controller to the document and
    // leaves p empty for the lines that follow.
    IProgressController* progress = p.get();
    d->addWindowController(p.release());
    progress->window()->setWindowTitle(
        QString("%1 %2").arg(tr("HDR Merge -"), QFileInfo(d->fileName()).fileName()));
    progress->window()->setWindowFilePath(QString());
    progress->showWindow();
}

namespace {

// Takes a window off the screen before the merge's work starts: the work
// takes every processor, and a window merely asked to go would stay on
// screen as an empty frame until the window system gets its turn. Waits
// (the event loop turning, user input held back) until the window is no
// longer shown, for half a second at most.
void hideBeforeWork(QWidget* w) {
    if (!w) return;
    w->hide();
    QElapsedTimer waited;
    waited.start();
    // The window handle can be null, which ends the wait at once. Each turn handles events for
    // about 20 ms at most, so the limit of 500 ms is tested again and again.
    while (w->windowHandle() && w->windowHandle()->isExposed() && waited.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 20);
}

}  // namespace

void PreprocessingController::computeRadiance() {
    // A second call while a merge is under way does nothing. The flag stays set through the
    // deghosting window as well, until one of the ends of the merge clears it.
    if (merging_) return;
    started_ = true;
    hideBeforeWork(window());
    openProgress();
    if (!keepImageThreads()) {
        AppPaths::logLine("The merge could not start the threads that scale its pictures");
        endForMemory(0);
        return;
    }
    UserDefaults& d = UserDefaults::standard();
    if (d.stringForKey(DefaultsKey::kLastKeyWindow) == windowNibName())
        d.removeObject(DefaultsKey::kLastKeyWindow);
    storeTopLeft();
    // Everything the jobs need from the widgets is copied into the sequence here, before the
    // worker gets it. From the post until a closure runs, the sequence belongs to the worker.
    seq_->setControls(currentControls());
    if (isRaw_) {
        seq_->setValTemperature(wbPanel_->valTemperature());
        seq_->setWhiteBalanceInfoPerPhoto(wbPanel_->whiteBalanceInfoPerPhoto());
    }
    // Set before posting, since postStep clears it again when the thread cannot be started; set
    // afterwards it would undo that and block each later call.
    merging_ = true;
    // The steps run off the GUI thread, where no alert may be shown. Their message is kept
    // instead, and endMerge or endForFailure fetches it with loadAlert.
    seq_->setShowsAlerts(false);
    // The job holds its own share of the sequence, so the data outlives the controller if that
    // goes while a step is still running.
    std::shared_ptr<MergeSequence> seq = seq_;
    // In the batch case nobody is asked about ghosts: the single job below runs through, and
    // runLoadAlignAndMerge fills in a fixed request.
    if (seq_->controls().ghost && !isInvokedFromBatchPlugin_) {
        // The deghosting window comes between the loading and the merge.
        postStep([seq, this](const CancelToken& cancel) -> SerialWorker::Finish {
            const bool loaded = runLoadAndAlign(*seq, cancel);
            MergeSequence::markStage("job's end");
            // The job uses the sequence only; what touches the controller's state is left to this
            // closure. After a successful load merging_ stays true, because the merge itself is
            // still to come.
            return [this, loaded] {
                if (loaded)
                    endLoadAndAlign();
                else {
                    merging_ = false;
                    // An empty outcome counts as a failure in endMerge, which then shows the alert
                    // the failed step left in the sequence.
                    endMerge(MergeOutcome{});
                }
            };
        });
        return;
    }
    postStep([seq, this](const CancelToken& cancel) -> SerialWorker::Finish {
        // The outcome is held by a shared pointer, so the closure carries it to the GUI thread by
        // copying a pointer rather than the result.
        auto out = std::make_shared<MergeOutcome>(runLoadAlignAndMerge(*seq, cancel));
        MergeSequence::markStage("job's end");
        return [this, out] {
            merging_ = false;
            endMerge(*out);
        };
    });
}

namespace {

// Qt scales, converts and paints large pictures (the progress window's bar,
// the deghosting window's previews, the document's screen image) on its
// global thread pool, and a task whose pool thread the system refuses is
// lost: its caller waits for it for good, and the window stops answering.
// Before the road takes memory, the pool's threads are started and kept
// (they never expire), so no later task needs a new thread. False when the
// system refused one: the road cannot go on.
bool keepImageThreads() {
    // Under a limit on the address space, one malloc arena: every further
    // arena the C library makes for a thread of the road reserves 64 MiB
    // that stays reserved after the road, failed or not, and the program
    // would then refuse a small photograph for memory it does not use.
    rlimit limit{};
    // This comes before the pool's threads are started, since a thread gets its arena when it
    // first allocates. Without a limit on the address space the arenas are left as they are.
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        mallopt(M_ARENA_MAX, 1);
    QString why;
    if (ThreadStart::keepImageThreads(&why)) return true;
    AppPaths::logLine("The merge could not keep the threads that scale its pictures: " + why);
    return false;
}

// A step of the road on the worker. Memory that runs out where no step
// looks for it (a copy, a list, a thread the step starts) ends the set with
// the memory alert and what the step needed, which only this thread knows
// (the merge's record of it is the thread's own). Whatever escapes the
// job outside its steps reaches the road's end through the worker.
template <typename T, typename Step>
T guardedStep(MergeSequence& seq, T failed, Step&& step) {
    try {
        // The two empty handlers below fall through to the note about memory. std::system_error is
        // among them because a refused thread is reported that way. An exception of another type
        // leaves this function and reaches endForFailure through the worker.
        return step();
    } catch (const std::bad_alloc&) {
    } catch (const std::system_error&) {
    }
    seq.noteOutOfMemory(std::max<int64_t>(0, MergeToHDR::lastMemoryShort()));
    return failed;
}

}  // namespace

// Hands a job to the worker together with the handler for a job that throws. When this returns
// false the merge has already been ended by endForMemory, so a caller has nothing left to undo.
bool PreprocessingController::postStep(SerialWorker::Job job) {
    try {
        worker_.post(this, std::move(job),
                     [this](const JobFailure& failure) { endForFailure(failure); });
        return true;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // No thread for the work: the road ends here, as when memory runs out
    // in it (a thread's stack is memory the system refused).
    AppPaths::logLine("The merge could not start its thread");
    merging_ = false;
    endForMemory(0);
    return false;
}

void PreprocessingController::endForFailure(const JobFailure& failure) {
    // The job is over: the sequence is this thread's again.
    AppPaths::logLine("The merge's job failed: " + failure.text());
    merging_ = false;
    // The most precise cause wins: first the title and text a step recorded itself, then memory,
    // then a general message. Two entries mean that a step did leave an alert.
    const QStringList a = seq_->loadAlert();
    if (a.size() == 2) {
        // A step had told its own cause before the job gave up.
        abandon(a[0], a[1]);
    } else if (failure.outOfMemory()) {
        endForMemory(0);
    } else {
        abandon(tr("Error"), tr("The photographs could not be merged to HDR."));
    }
}

// Ends the merge with the memory alert. The callers here pass 0, as they have no figure for what
// was needed.
void PreprocessingController::endForMemory(int64_t need) {
    merging_ = false;
    abandon(tr("Error"), MergeSequence::outOfMemoryText(need));
}

// The part of the merge common to both ways, run on the worker: load, reduce noise, align. Noise
// reduction and alignment run only if asked for. False means a step failed or a stop was
// requested, and the caller must not go on to merge.
bool PreprocessingController::loadReduceAndAlign(MergeSequence& seq, const CancelToken& cancel) {
    const MergeControls c = seq.controls();
    const int loaded = seq.loadImagesBufData(seq.filePaths(), true);
    if (loaded < 0) {
        AppPaths::logLine(
            QString("PreprocessingCtrl loadImagesBufData failed with error code: %1").arg(loaded));
        return false;
    }
    // A stop request is looked at here between the steps, so that a long step is not followed by
    // another one nobody waits for.
    if (cancel.stopRequested()) return false;
    if (c.noise && !seq.doNR(true)) return false;
    if (cancel.stopRequested()) return false;
    if (c.align && !seq.doAlign(true)) return false;
    if (cancel.stopRequested()) return false;
    // Comes last, since the noise reduction and the alignment must have left the photographs in
    // their final form before they are dumped.
    startDumpOfFinalPhotos(seq);
    return true;
}

bool PreprocessingController::runLoadAndAlign(MergeSequence& seq, const CancelToken& cancel) {
    return guardedStep(seq, false, [&] { return loadReduceAndAlign(seq, cancel); });
}

void PreprocessingController::closeProgress() {
    if (MyDocument* d = doc()) d->removeProgress(1);
}

void PreprocessingController::endLoadAndAlign() {
    // The deghosting window's copies and previews, on this thread: memory
    // that runs out there ends the road with the alert.
    try {
        showDeghostingAndMerge();
    } catch (const std::bad_alloc&) {
        endForMemory(0);
    } catch (const std::system_error&) {
        endForMemory(0);
    }
}

// Runs on the GUI thread between the two jobs. The progress window goes, the modal window asks for
// the choice, and then either everything is dropped or a second job merges with that choice.
void PreprocessingController::showDeghostingAndMerge() {
    closeProgress();
    const MergeSequence& seq = *seq_;
    DeghostingController dg;
    dg.setImageCount(seq.imagesCount());
    dg.setDeltaT(seq.deltaTData());
    dg.setExifExpoArr(seq.exifExpoArr());
    {
        const float g = seq.trc() > 0 ? seq.trc() : 2.2f;
        std::vector<float> curve(256);
        // Fills a table of 256 floats with a power curve, using 2.2 when the sequence has no
        // positive exponent. With 2.2, entry 128 is 0.5 to the power 2.2, about 0.218.
        for (int i = 1; i < 256; ++i) curve[size_t(i)] = std::pow(float(i) / 256.0f, g);
        // Entry 0 would be zero; it takes the value of entry 1 instead, about 0.000005 with 2.2,
        // so that the table holds no zero.
        curve[0] = curve[1];
        // 256 floats of 4 bytes each. This constructor of QByteArray copies the bytes, so the
        // vector may go at the end of the block.
        dg.setCamCurve(QByteArray(reinterpret_cast<const char*>(curve.data()), 256 * 4));
    }
    dg.setSourceDims(seq.imageInfoRecord());
    // Shared, never copied: the window only reads it.
    dg.setPointerToSourcePhotos(seq.imagesBufData());
    const int code = ModalRunner::run(dg);
    MergeSequence::markStage("deghosting window");
    // Stored before the answer is looked at, so the window's place is kept even when the user
    // cancels.
    UserDefaults::standard().setObject("WindowDimDeghostingOptionsV6", dg.placeToStore());
    dg.window()->hide();
    // A code of 0 ends the merge without a message, since the user gave it up and needs no alert.
    if (code == 0) {
        merging_ = false;
        abandon();
        return;
    }
    // What the worker needs of the window, taken before it goes.
    DeghostingChoice choice;
    // The window is a local object and is gone by the time the job runs, so the job gets a copy of
    // these values and no reference to it.
    choice.method = dg.deghostingMethod();
    choice.strength = float(dg.valSldDeghostingStrength());
    choice.indexBasePhoto = dg.valIndexBasePhoto();
    choice.selection = dg.selectionAtClose();
    hideBeforeWork(window());
    openProgress();
    std::shared_ptr<MergeSequence> s = seq_;
    const void* sender = this;
    postStep([s, choice, sender, this](const CancelToken&) -> SerialWorker::Finish {
        auto out = std::make_shared<MergeOutcome>(guardedStep(*s, MergeOutcome{}, [&] {
            return runMergeAfterGhostingSelection(*s, choice, sender);
        }));
        MergeSequence::markStage("job's end");
        return [this, out] {
            merging_ = false;
            endMerge(*out);
        };
    });
}

MergeOutcome PreprocessingController::runMergeAfterGhostingSelection(MergeSequence& seq,
                                                                     const DeghostingChoice& choice,
                                                                     const void* sender) {
    float strength = 0;
    int indexBase = -1;
    QList<QByteArray> masks;
    QList<int> photos;
    // Method 1 works with a strength and a base photograph, other methods with masks drawn from
    // the selection. What the chosen method does not use keeps its neutral value: strength 0, base
    // -1 and empty lists.
    if (choice.method == 1) {
        strength = choice.strength;
        indexBase = choice.indexBasePhoto;
    } else {
        NotificationCenter::defaultCenter().post(
            NotificationName::kProgressReportUpdated, sender,
            {{"progressText", tr("Extracting ghosting information...")}, {"progressStatus", -1}});
        DeghostingController::ghostMasksFor(choice.selection, &masks, &photos);
    }
    const GhostRequest request =
        ghostRequestAfterSelection(seq.controls().ghost, choice.method, strength, !masks.isEmpty());
    return seq.merge(request, indexBase, masks, photos);
}

void PreprocessingController::startDumpOfFinalPhotos(MergeSequence& seq) {
    // Converted raw photographs are still brightened after the merge: their
    // dump waits for that.
    if (!(seq.rawColorScalingNoHL() > 0)) seq.startSourceDump();
}

MergeOutcome PreprocessingController::runLoadAlignAndMerge(MergeSequence& seq,
                                                           const CancelToken& cancel) {
    return guardedStep(seq, MergeOutcome{}, [&]() -> MergeOutcome {
        if (!loadReduceAndAlign(seq, cancel)) return {};
        GhostRequest request{0, 0};
        if (seq.controls().ghost) request = {2, 70};  // the middle exposure as base photograph
        MergeOutcome out = seq.merge(request, -1);
        AppPaths::logLine("------ " + QFileInfo(seq.filePaths().value(0)).fileName());
        return out;
    });
}

// The common end of a merge that gives no document: the window closed before OK, a cancelled
// deghosting window, or a failure. With the default empty message it ends silently.
void PreprocessingController::abandon(const QString& title, const QString& message) {
    // Nothing more comes of this merge: its progress window and its
    // untitled document (which owns this controller) go.
    QPointer<Document> d = document();
    // The document is held by a guarded pointer because the closing is put off to the event loop.
    // If the document goes by another way in the meantime, the pointer is null and nothing is
    // closed twice.
    if (d)
        if (auto* md = qobject_cast<MyDocument*>(d.data())) md->removeProgress(1);
    // Closed once this controller (which the document owns) has returned;
    // what the road freed is then given back to the system, not kept at
    // the top of the heap for a road that is not coming. Only then does the
    // alert show: what the road held would otherwise stay held for as long
    // as the alert waits for the user, near a limit it may need room to
    // paint, and the user who frees memory on reading it must find the
    // program's own given back.
    QTimer::singleShot(0, qApp, [d, title, message] {
        if (d) DocumentController::sharedDocumentController().closeDocument(d);
        malloc_trim(0);
        if (message.isEmpty()) return;
        try {
            Alerts::show(title, message, tr("OK"));
        } catch (const std::bad_alloc&) {
            // Showing the alert can itself run out of memory; the message then goes to the log so
            // that the cause is not lost.
            AppPaths::logLine(message);
        }
    });
}

void PreprocessingController::endMerge(const MergeOutcome& r) {
    MyDocument* d = doc();
    if (!d) return;
    if (r.radianceMap.isEmpty()) {
        // The step's alert, shown here on the GUI thread; a road never ends
        // without a word.
        const QStringList a = seq_->loadAlert();
        // Three cases: a step left its own title and text, which are shown; nobody has told the
        // user anything yet, so a general message is shown; or the outcome says an alert was given
        // already, and the end is silent.
        if (a.size() == 2)
            abandon(a[0], a[1]);
        else if (!r.alerted)
            abandon(tr("Error"), tr("The photographs could not be merged to HDR."));
        else
            abandon();
        return;
    }
    // The hand-over makes the document's copies and its first screen
    // image on this thread: memory that runs out there ends the road with
    // the alert, and the document goes with it.
    try {
        // False from handOver means the screen image could not be made. When handOver has ended
        // the merge itself it returns true, so that no second alert follows.
        if (!handOver(r)) endForMemory(0);
    } catch (const std::bad_alloc&) {
        endForMemory(0);
    } catch (const std::system_error&) {
        endForMemory(0);
    }
}

bool PreprocessingController::handOver(const MergeOutcome& r) {
    MyDocument* d = doc();
    d->setGhostingMaskInfo(r.ghostingMaskInfo);
    d->setW(seq_->wImage());
    d->setH(seq_->hImage());
    // The document is given 1 or 3 samples per pixel: a sequence with 4 is passed on as 3.
    d->setSpp(seq_->spp() == 1 ? 1 : 3);
    d->setPixMin(r.imMin);
    d->setPixMax(r.imMax);
    d->setPixMoy(r.imMoy);
    d->setHisto32(r.histo32);
    if (r.hasDynamicRange) d->setEstimatedDynamicRange(r.dynamicRange);
    if (seq_->rawColorScalingNoHL() > 0) {
        d->setProfileData(seq_->profileData());
        d->setIccLength(seq_->iccLength());
    }
    QByteArray radiance = r.radianceMap;
    d->setImageDataHDR(radiance);
    d->setImagesCount(seq_->imagesCount());
    d->setBpsSourcePhotos(seq_->bps());
    d->setSourceFilePaths(seq_->filePaths());
    d->setDeltaT(seq_->deltaTData());
    d->setOrderedPhotosArr(seq_->exposureOrder());
    MergeSequence::markStage("hand-over");
    // Must come before the dump and the low-resolution copies below, which are to be made from the
    // brightened photographs.
    seq_->enhanceRawPhotos();
    // The dump (started when the photographs were final) and the
    // low-resolution copies go on beside the screen image; the document
    // takes both before it shows.
    seq_->startSourceDump();
    // A future from std::async with its own thread waits for that thread when it is destroyed. An
    // early return or an exception further down therefore cannot leave the thread running on its
    // own.
    std::future<QByteArray> lowRes;
    {
        const QByteArray sources = seq_->imagesBufData();
        const QVariantMap dims = seq_->imageDimsDico();
        const int threads = nbProc_;
        // Captures values and neither this nor seq_, so the thread reads no member while this
        // function goes on changing the sequence.
        const auto make = [sources, dims, threads] {
            // Run on a thread of its own: started clear of its creator's
            // vector state (wq_vector_state.h).
            tv::clear_upper_vector_state();
            QByteArray copies =
                ProcessUtils::createLowResSourceImagesFrom(sources, dims, std::max(1, threads));
            MergeSequence::markStage("low-resolution copies");
            return copies;
        };
        try {
            lowRes = std::async(std::launch::async, make);
        } catch (const std::system_error&) {
            // When the system refuses a thread, the same work is put off and runs on this thread
            // inside the later get() or wait().
            lowRes = std::async(std::launch::deferred, make);
        }
    }
    const MergeControls c = seq_->controls();
    if (c.ca) {
        // The sequence lets go of its photographs before the reduction, which needs memory of its
        // own. The copies being made beside it use the buffer captured above.
        seq_->releaseImagesBuf();
        MergeToHDR m;
        m.setImageDims(seq_->imageInfoRecord());
        m.setShowsAlerts(false);
        // A reduction asked for that memory did not allow is not left out:
        // the road ends with the reduction's alert, once it has given back
        // what it holds.
        if (!m.reduceCAorNoise(radiance, false, 1, 0)) {
            if (lowRes.valid()) lowRes.wait();
            merging_ = false;
            abandon(tr("Error"), m.memoryAlertText());
            // True although nothing was handed over: abandon has already been called with the
            // reduction's own message, and false would make endMerge add the general memory alert.
            return true;
        }
        // The document got the unreduced picture earlier; this second call replaces it with the
        // reduced one before anything is shown.
        d->setImageDataHDR(radiance);
    }
    d->setPostProcessingFusedResult(c.ca ? 1 : 0);
    d->removeProgress(1);
    const std::vector<Document*> docs = DocumentController::sharedDocumentController().documents();
    // Closes the HDR viewer of each open document that has one; hasHDRViewer gives its index, or a
    // negative number for none. The list is a local copy, so the walk does not depend on the
    // controller's own list staying unchanged.
    for (auto it = docs.rbegin(); it != docs.rend(); ++it)
        if (auto* md = qobject_cast<MyDocument*>(*it); md && md->hasHDRViewer() >= 0)
            md->removeHDRViewer(md->hasHDRViewer());
    if (IWQWindowController* wq = d->wqController()) {
        IImageView* view = wq->retourneView();
        // An image is made only if the view has none yet. The test that follows looks again, as a
        // picture that could not be made is still null.
        if (view && view->image().isNull()) wq->formatAndSetScreenImageForDoc(d);
        // A screen image the memory did not allow is no picture to show.
        if (view && view->image().isNull()) return false;
    }
    MergeSequence::markStage("screen image");
    // Waits for the copies, or makes them here if they were put off. An exception from that work
    // is thrown again by get() and caught in endMerge, before the document has been shown.
    d->setLowResSourceImages(lowRes.get());
    const QString dump = seq_->takeSourceDump();
    if (!dump.isNull()) d->setSourceImagesDumpPath(dump);
    MergeSequence::markStage("copies and dump taken");
    d->showWindows();
    MergeSequence::markStage("document shown");
    QPointer<MyDocument> keep(d);
    // Read before close(), while the window is still there to be measured.
    const QPoint origin = OwnerWindow::frameNow(window()).topLeft();
    // From here on only locals are used: origin, the guarded pointer keep and the copied controls
    // c. The document owned this controller, so its members may no longer be there.
    close();  // removes this controller from the document
    UserDefaults::standard().setObject(DefaultsKey::kWindowOriginPreprocessingOptions,
                                       QVariantList{double(origin.x()), double(origin.y())});
    const QVariantMap load =
        UserDefaults::standard().objectForKey(DefaultsKey::kLoadSettings).toMap();
    // Goes straight on to tone mapping unless the user asked to see the merged image only, either
    // in this window or in the load settings. The guarded pointer covers a document that went away
    // with the close.
    if (keep && !c.showHDR && load.value("ShowHDR").toInt() != 1)
        DocumentCommands::procToneMapping(*keep);
    return true;
}
