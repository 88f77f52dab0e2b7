/*
 * Runs the finishing window, whose contrast, sharpening, crop and straightening values are
 * rendered into the document's image. User changes enter through handleSettingControlChangeFor,
 * which keeps slider and text field in step and asks for a preview; presets and resets write the
 * same controls silently and render once afterwards. These paths share needRefreshImage_,
 * currentProcess_ and refreshingInProgress_, which have to be set before a rendering is requested.
 * Loading without a document and its window controller leaves the window inert. Closing makes the
 * final rendering first and then, in an automation run, hands the image to the host.
 */
#include "FinalTouchController.h"

#include "AdjustmentsInterfaces.h"
#include "Alerts.h"
#include "AppPaths.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "Keys.h"
#include "MainQueue.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "OwnerWindow.h"
#include "Panels.h"
#include "SerialWorker.h"
#include "SharedMemoryComm.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQImageView.h"
#include "WorkflowInterfaces.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QUndoCommand>
#include <QUndoStack>
#include <QVBoxLayout>
#include <QWindow>

#include <algorithm>
#include <cmath>

using namespace finishing;

namespace {

const QString kShowFinalTouchWindow = "ShowFinalTouchWindow";
const QString kFinalTouchSettings = "FinalTouchSettings";
const QString kFinalTouchWindowRelativePosit = "FinalTouchWindowRelativePosit";

// The sliders' ranges (slider units). The contrast ranges keep the four
// curve fractions (-shadows/100, -darks/100, lights/100, highlights/100)
// within 0..1, where the curve's abscissae increase strictly.
struct SliderRange {
    // The process number is 0 for contrast, 1 for sharpening and 3 for straightening; 2 is the
    // crop, which has no sliders. Together with param it forms the keys "Process1" and "Param2"
    // under which the controls are kept.
    int process, param, minimum, maximum;
    float defaultValue;
    const char* label;
    const char* reason;
};
// The radius is the one row whose default is not 0. resetProcess writes the defaults as literals
// of its own, so a default changed here has to be changed there as well.
const SliderRange kSliderRanges[] = {
    {0, 0, -100, 0, 0, "Shadows", "darkening only; -100 is the full fraction 1"},
    {0, 1, -100, 0, 0, "Darks", "darkening only; \"Extreme Contrast\" uses -50"},
    {0, 2, 0, 100, 0, "Lights", "brightening only; 100 is the full fraction 1"},
    {0, 3, 0, 100, 0, "Highlights", "brightening only; \"Extreme Contrast\" uses 75"},
    {1, 0, 0, 300, 0, "Amount",
     "percent added to the lightness detail; \"Strong Sharpening\" uses 150, 300 leaves room "
     "beyond it without haloes at 100 % on the usual radii"},
    {1, 1, 0, 10, 1, "Radius", "pixels; the blur spans twice the radius, presets use 1 to 3"},
    {1, 2, 0, 50, 0, "Threshold", "lightness levels (0..255) below which detail is left alone"},
    {3, 0, -100, 100, 0, "Vertical",
     "thousandths of perspective (+-0.1): stronger factors fold the frame over"},
    {3, 1, -20, 20, 0, "Rotation", "whole degrees; a horizon is rarely more than 20 off"},
    {3, 2, -100, 100, 0, "Horizontal", "as the vertical perspective"},
};

// Gives null for a pair without a row. addRow uses the result untested, so each pair it is given
// needs its entry in the table first.
const SliderRange* rangeFor(int process, int param) {
    for (const SliderRange& r : kSliderRanges)
        if (r.process == process && r.param == param) return &r;
    return nullptr;
}

struct ContrastPreset {
    const char* title;
    float values[4];
};
// The four values go to Param0 to Param3 in order: shadows, darks, lights, highlights. They are
// slider units, so they have to stay inside the ranges above; "Extreme Contrast" becomes the curve
// fractions 1, 0.5, 0.5 and 0.75.
const ContrastPreset kContrastPresets[] = {
    {QT_TRANSLATE_NOOP("FinalTouchController", "Very Mild Contrast"), {-15, 0, 0, 10}},
    {QT_TRANSLATE_NOOP("FinalTouchController", "Mild Contrast"), {-25, 0, 0, 15}},
    {QT_TRANSLATE_NOOP("FinalTouchController", "Medium Contrast"), {-50, 0, 0, 25}},
    {QT_TRANSLATE_NOOP("FinalTouchController", "Strong Contrast"), {-75, 0, 0, 25}},
    {QT_TRANSLATE_NOOP("FinalTouchController", "Extreme Contrast"), {-100, -50, 50, 75}},
};
struct SharpenPreset {
    const char* title;
    float values[3];
};
// The values are amount, radius and threshold, in the order of Param0 to Param2.
const SharpenPreset kSharpenPresets[] = {
    {QT_TRANSLATE_NOOP("FinalTouchController", "Mild Sharpening"), {50, 1, 5}},
    {QT_TRANSLATE_NOOP("FinalTouchController", "Medium Sharpening"), {100, 2, 5}},
    {QT_TRANSLATE_NOOP("FinalTouchController", "Strong Sharpening"), {150, 3, 2}},
};
// Pop-up rows: "None", a separator, then the presets.
constexpr int kFirstPresetRow = 2;

// The preset titles are only marked for translation in the tables; the lookup happens here at run
// time and must use the same context name as the marks.
QString trFT(const char* text) {
    return QCoreApplication::translate("FinalTouchController", text);
}

// A static inside the function exists from its first use, so a builder can be installed at any
// point of the start-up. It is shared by every window of the class, as are the host hooks below.
FinalTouchController::CurveBuilder& curveBuilder() {
    static FinalTouchController::CurveBuilder builder;
    return builder;
}
FinalTouchController::HostHooks& hostHooks() {
    static FinalTouchController::HostHooks hooks;
    return hooks;
}

// The window's hand-back calls: each does nothing (and reports failure)
// when the application has not installed its hook.
void setAutomationWaitAction(int v) {
    if (hostHooks().setAutomationWaitAction) hostHooks().setAutomationWaitAction(v);
}
bool sendSharedMemoryBack(const WQBitmap& b, const QString& path, MyDocument& d) {
    return hostHooks().sendSharedMemoryBack && hostHooks().sendSharedMemoryBack(b, path, d);
}
bool saveAndReimport(const WQBitmap& b, MyDocument& d) {
    return hostHooks().saveAndReimport && hostHooks().saveAndReimport(b, d);
}
void answerHostCancelled() {
    if (hostHooks().answerHostCancelled) hostHooks().answerHostCancelled();
}

// A pop-up that tells its window before it opens (the "Custom" mark goes).
class PresetPopUp : public QComboBox {
  public:
    using QComboBox::QComboBox;
    std::function<void()> willPopUp;
    void showPopup() override {
        // Runs before the list is shown, so an entry removed by the callback is already gone when
        // the list opens.
        if (willPopUp) willPopUp();
        QComboBox::showPopup();
    }
};

// An event carries either a control or a plain number. Text is read with the C locale, so the
// decimal sign is a point whatever the system's language, and text that is not a number gives 0.
float floatOf(const QVariant& sender) {
    if (sender.canConvert<QObject*>()) {
        QObject* o = sender.value<QObject*>();
        if (auto* s = qobject_cast<QSlider*>(o)) return float(s->value());
        if (auto* t = qobject_cast<QLineEdit*>(o)) return QLocale::c().toFloat(t->text());
    }
    return sender.toFloat();
}

// Whole values come out without decimals, 1.0 as "1". The editingFinished handler compares a
// field's text with this output to see whether the user changed it, so what is put in a field has
// to be formatted here too.
QString formatValue(float v) {
    return QLocale::c().toString(double(v), 'g', 6);
}

}  // namespace

// ---- set-up ----

FinalTouchController::FinalTouchController(QObject* parent) : IFinalTouchController(parent) {
    const DocumentSaving::ApplicationHooks& app = DocumentSaving::applicationHooks();
    // Automation step 2 makes this window serve an outside run. The step is moved on to 3, if the
    // hook is installed, so that a controller created later does not take it up again;
    // windowShouldClose accepts 2 and above.
    if (app.automationWaitAction && app.automationWaitAction() == 2) {
        needsSaveAndReimport_ = true;
        setAutomationWaitAction(3);
        const QVariantMap dico = app.automationDico ? app.automationDico() : QVariantMap();
        isPsPlugin_ = dico.value("useSharedMemory").toInt() == 1;
    }
    const qint64 cores = UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores);
    // Zero or a negative preference means one core, and 32 is the ceiling: 12 stays 12, 64 becomes
    // 32.
    nbProc_ = cores <= 0 ? 1 : int(std::min<qint64>(cores, 32));
}

FinalTouchController::~FinalTouchController() {
    // The queue first: its running job must end before the fields go.
    worker_.reset();
    // The callbacks hold a guarded pointer and would do nothing from now on; removing them keeps
    // dead entries from piling up in the centre.
    for (auto t : observers_) NotificationCenter::defaultCenter().removeObserver(t);
}

void FinalTouchController::setContrastCurveBuilder(CurveBuilder builder) {
    curveBuilder() = std::move(builder);
}
void FinalTouchController::setHostHooks(HostHooks hooks) {
    hostHooks() = std::move(hooks);
}

// Takes fractions from 0 to 1, not slider units. Without a builder, or when it returns fewer than
// 65536 entries, the identity is used and the contrast stays as it was. Entry 65536 is optional
// for a built curve; redrawCurve copes with its absence.
std::vector<uint16_t> FinalTouchController::contrastCurve(float a, float b, float c, float d) {
    if (curveBuilder()) {
        std::vector<uint16_t> lut = curveBuilder()(a, b, c, d);
        if (lut.size() >= 65536) return lut;
    }
    return identityCurve();
}

// The tab is just remembered. windowDidLoad reads it once, so the call has to come before the
// window loads; a number outside the available tabs gives way to the saved tab.
void FinalTouchController::startWithTab(int tab) {
    initTab_ = tab;
}

void FinalTouchController::showWindow() {
    // Read before the base class shows the window, because afterwards it would be visible in
    // either case. Calling this for a window already on screen therefore does not activate it
    // here.
    const bool opening = !isVisible();
    IFinalTouchController::showWindow();
    // Opened after Process or from the Edit menu, it is the window the user
    // works in next.
    if (opening) window()->activateWindow();
}

QString FinalTouchController::windowTitleForDocumentDisplayName(const QString& name) const {
    return tr("Finishing Touch - ") + name;
}

MyDocument* FinalTouchController::doc() const {
    return qobject_cast<MyDocument*>(document());
}

// Null as soon as one link is missing: the document, its controller or a view of the right kind.
// The view is looked up at each call instead of being kept, so callers have to test the result
// every time.
WQImageView* FinalTouchController::imageView() const {
    MyDocument* d = doc();
    IWQWindowController* wq = d ? d->wqController() : nullptr;
    return wq ? dynamic_cast<WQImageView*>(wq->retourneView()) : nullptr;
}

// ---- window ----

void FinalTouchController::addRow(QWidget* tab, QGridLayout* grid, int gridRow, int process,
                                  int param, const QString& label) {
    const SliderRange* r = rangeFor(process, param);
    auto* lbl = new QLabel(label, tab);
    auto* sld = new WQSlider(Qt::Horizontal, tab);
    auto* txt = new QLineEdit(tab);
    const QString id = QString("%1_%2").arg(process).arg(param);
    sld->setObjectName("sld" + id);
    txt->setObjectName("txt" + id);
    // The range comes before the value, since a new slider spans 0 to 99 and would clamp what is
    // set first. The signals are connected further down, so none of this set-up counts as a change
    // by the user.
    sld->setRange(r->minimum, r->maximum);
    sld->setValue(int(r->defaultValue));
    sld->setDefaultValue(r->defaultValue);
    sld->setMinimumWidth(220);
    txt->setFixedWidth(56);
    txt->setAlignment(Qt::AlignRight);
    txt->setText(formatValue(r->defaultValue));
    grid->addWidget(lbl, gridRow, 0);
    grid->addWidget(sld, gridRow, 1);
    grid->addWidget(txt, gridRow, 2);
    // toMap() returns a copy, so the extended map has to be stored again under its key, or the new
    // entry would be lost.
    QVariantMap processMap = settingControlsDico_.value(QString("Process%1").arg(process)).toMap();
    processMap.insert(QString("Param%1").arg(param),
                      QVariantMap{{"SliderControl", QVariant::fromValue<QObject*>(sld)},
                                  {"TextFieldControl", QVariant::fromValue<QObject*>(txt)},
                                  {"Label", QVariant::fromValue<QObject*>(lbl)}});
    settingControlsDico_.insert(QString("Process%1").arg(process), processMap);
    // The lambda holds the two numbers by value because the connections below use it long after
    // addRow has returned.
    auto event = [process, param](const QString& type, QObject* sender) {
        return QVariantMap{{"ProcessType", process},
                           {"ParamIndex", param},
                           {"ControlType", type},
                           {"Sender", QVariant::fromValue(sender)}};
    };
    // updateControlFromSettingValue moves the slider itself, which emits this signal at once.
    // settingControls_ is set during that time and keeps the echo from being handled as a second
    // change.
    connect(sld, &QSlider::valueChanged, this, [this, sld, event] {
        if (!settingControls_) handleSettingControlChangeFor(event("SliderMoving", sld));
    });
    // The type given here is a placeholder: sliderReleased replaces it with "SliderStopped". The
    // last position is thus handled again on release.
    connect(sld, &QSlider::sliderReleased, this,
            [this, sld, event] { sliderReleased(event("SliderMoving", sld)); });
    connect(txt, &QLineEdit::editingFinished, this, [this, sld, txt, event] {
        // A field left as it shows the slider's value (Tab passing through)
        // changes nothing: no new rendering, no step to undo.
        if (txt->text() == formatValue(float(sld->value()))) return;
        if (!settingControls_) handleSettingControlChangeFor(event("DisplayedText", txt));
    });
}

namespace {

// The options buttons draw their face and border as the other buttons of
// the window do: drawn flat, "More options" under a preset read as a line
// of text. Pressed in while the options show ("Fewer options").
void dressOptionsButton(QPushButton* b) {
    b->setFlat(false);
    b->setAutoDefault(false);
}

}  // namespace

QWidget* FinalTouchController::buildContrastTab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    auto* popUp = new PresetPopUp(tab);
    popUp->willPopUp = [this] { selectPresetContrastNotif(); };
    cmbContrastPreset_ = popUp;
    popUp->addItem(tr("None"));
    // The separator takes row 1, so preset k sits in row k + 2. chooseContrastPreset turns the row
    // back into a preset with that offset.
    popUp->insertSeparator(1);
    for (const ContrastPreset& p : kContrastPresets) popUp->addItem(trFT(p.title));
    // activated comes from the user's choice alone. The setCurrentIndex calls made by resets and
    // presets do not raise it, so they cannot start another preset.
    connect(popUp, &QComboBox::activated, this, [this](int i) { chooseContrastPreset(i); });
    grid->addWidget(new QLabel(tr("Preset:"), tab), 0, 0);
    grid->addWidget(popUp, 0, 1, 1, 2);
    addRow(tab, grid, 1, 0, 0, tr("Shadows"));
    addRow(tab, grid, 2, 0, 1, tr("Darks"));
    btnContrastOptions_ = new QPushButton(tr("More options"), tab);
    btnContrastOptions_->setCheckable(true);
    dressOptionsButton(btnContrastOptions_);
    // Connected to clicked, not toggled: showContrastOptions calls setChecked itself, which would
    // raise toggled again.
    connect(btnContrastOptions_, &QPushButton::clicked, this,
            [this](bool on) { showContrastOptions(on); });
    grid->addWidget(btnContrastOptions_, 3, 0, 1, 3, Qt::AlignLeft);
    addRow(tab, grid, 4, 0, 2, tr("Lights"));
    addRow(tab, grid, 5, 0, 3, tr("Highlights"));
    curveContrast_ = new CurveView(tab);
    curveContrast_->setObjectName("curveContrast");
    curveContrast_->setFixedSize(160, 160);
    grid->addWidget(curveContrast_, 6, 0, 1, 3, Qt::AlignHCenter);
    // The options: the lights and highlights, and the curve under them.
    for (int p : {2, 3}) {
        // The widgets are fetched from the map that addRow fills, so this loop has to stay after
        // the addRow calls for lights and highlights. formatTabContentForItem later shows or hides
        // the collected widgets as one group.
        const QVariantMap e =
            settingControlsDico_.value("Process0").toMap().value(QString("Param%1").arg(p)).toMap();
        for (const char* k : {"SliderControl", "TextFieldControl", "Label"})
            lightsRow_.push_back(qobject_cast<QWidget*>(e.value(k).value<QObject*>()));
    }
    lightsRow_.push_back(curveContrast_);
    grid->setRowStretch(7, 1);
    return tab;
}

QWidget* FinalTouchController::buildSharpenTab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    auto* popUp = new PresetPopUp(tab);
    popUp->willPopUp = [this] { selectPresetSharpenNotif(); };
    cmbSharpenPreset_ = popUp;
    popUp->addItem(tr("None"));
    popUp->insertSeparator(1);
    for (const SharpenPreset& p : kSharpenPresets) popUp->addItem(trFT(p.title));
    connect(popUp, &QComboBox::activated, this, [this](int i) { chooseSharpenPreset(i); });
    grid->addWidget(new QLabel(tr("Preset:"), tab), 0, 0);
    grid->addWidget(popUp, 0, 1, 1, 2);
    btnSharpenOptions_ = new QPushButton(tr("More options"), tab);
    btnSharpenOptions_->setCheckable(true);
    dressOptionsButton(btnSharpenOptions_);
    connect(btnSharpenOptions_, &QPushButton::clicked, this,
            [this](bool on) { showSharpenOptions(on); });
    grid->addWidget(btnSharpenOptions_, 1, 0, 1, 3, Qt::AlignLeft);
    // The labels keep their width when the options hide the sliders.
    grid->setColumnStretch(1, 1);
    addRow(tab, grid, 2, 1, 0, tr("Amount"));
    addRow(tab, grid, 3, 1, 1, tr("Radius"));
    addRow(tab, grid, 4, 1, 2, tr("Threshold"));
    // The options: every control under the presets.
    for (int p : {0, 1, 2}) {
        const QVariantMap e =
            settingControlsDico_.value("Process1").toMap().value(QString("Param%1").arg(p)).toMap();
        // Unlike the contrast tab, where shadows and darks stay in sight, this tab puts all three
        // of its rows into the group, so with the options closed it shows the preset alone.
        for (const char* k : {"SliderControl", "TextFieldControl", "Label"})
            radiusRow_.push_back(qobject_cast<QWidget*>(e.value(k).value<QObject*>()));
    }
    grid->setRowStretch(5, 1);
    return tab;
}

QWidget* FinalTouchController::buildCropTab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    auto* note = new QLabel(tr("Drag a rectangle on the image, then click Apply."), tab);
    grid->addWidget(note, 0, 0, 1, 2);
    grid->addWidget(new QLabel(tr("Aspect ratio:"), tab), 1, 0);
    // Left empty here: the titles depend on whether the image is landscape or portrait, which
    // windowDidLoad finds out before it fills the list.
    cmbCropAspectRatio_ = new QComboBox(tab);
    connect(cmbCropAspectRatio_, &QComboBox::activated, this,
            [this](int i) { chooseCropAspectRatio(i); });
    grid->addWidget(cmbCropAspectRatio_, 1, 1);
    lblCropRatioMLS_ = new QLabel(tr("4 x 3 (MLS): the proportions of real estate listings."), tab);
    grid->addWidget(lblCropRatioMLS_, 2, 0, 1, 2);
    btnCropApply_ = new QPushButton(tr("Apply"), tab);
    // Apply waits for a rectangle. cropRectangleDrawn switches it on and resetDrawnCropRect
    // switches it off again.
    btnCropApply_->setEnabled(false);
    connect(btnCropApply_, &QPushButton::clicked, this, [this] { clickCropApply(); });
    grid->addWidget(btnCropApply_, 3, 1, Qt::AlignRight);
    grid->setRowStretch(4, 1);
    return tab;
}

QWidget* FinalTouchController::buildStraightenTab() {
    auto* tab = new QWidget;
    auto* grid = new QGridLayout(tab);
    // The order on screen is not the order of the parameters: rotation comes first but is Param1,
    // between vertical (0) and horizontal (2).
    addRow(tab, grid, 0, 3, 1, tr("Rotation"));
    addRow(tab, grid, 1, 3, 0, tr("Vertical"));
    addRow(tab, grid, 2, 3, 2, tr("Horizontal"));
    grid->setRowStretch(3, 1);
    return tab;
}

QWidget* FinalTouchController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Tool);
    w->setObjectName("PostProcessWindow");
    auto* layout = new QVBoxLayout(w);
    auto* tabs = new QHBoxLayout;
    // The titles, the addTab calls below and the process numbers share one order, so index 2 is
    // the crop in each of them. handleSettingControlChangeFor compares a process number directly
    // with the current tab, so a tab cannot be moved in one place alone.
    const char* titles[] = {QT_TR_NOOP("Contrast"), QT_TR_NOOP("Sharpening"), QT_TR_NOOP("Crop"),
                            QT_TR_NOOP("Straightening")};
    for (int i = 0; i < 4; ++i) {
        btnTab_[i] = new QPushButton(tr(titles[i]), w);
        btnTab_[i]->setCheckable(true);
        // The tab shown must read at a glance in either scheme. A style
        // sheet would do it but drops the scheme's button colours from the
        // other tabs, leaving light titles on light buttons.
        QPushButton* b = btnTab_[i];
        connect(b, &QPushButton::toggled, b, [b](bool on) {
            // The window's palette is read at each toggle, not once, so a colour scheme applied
            // after the buttons were made still takes effect.
            const QPalette scheme = b->parentWidget()->palette();
            QPalette p = b->palette();
            for (auto group : {QPalette::Active, QPalette::Inactive}) {
                p.setColor(group, QPalette::Button,
                           scheme.color(group, on ? QPalette::Highlight : QPalette::Button));
                // A colour stored on the button as "textColor" wins over the scheme's, but only
                // while the tab is not selected; the selected one takes the highlight's text
                // colour.
                const QVariant own = b->property("textColor");
                p.setColor(group, QPalette::ButtonText,
                           on              ? scheme.color(group, QPalette::HighlightedText)
                           : own.isValid() ? own.value<QColor>()
                                           : scheme.color(group, QPalette::ButtonText));
            }
            b->setPalette(p);
        });
        connect(btnTab_[i], &QPushButton::clicked, this, [this, i] { clickTabButton(i); });
        tabs->addWidget(btnTab_[i]);
    }
    layout->addLayout(tabs);
    tabFinalTouch_ = new QTabWidget(w);
    // The four buttons above take the place of the tab bar, and changeTabTo keeps their checked
    // state in line with the page.
    tabFinalTouch_->tabBar()->hide();
    tabFinalTouch_->addTab(buildContrastTab(), tr("Contrast"));
    tabFinalTouch_->addTab(buildSharpenTab(), tr("Sharpening"));
    tabFinalTouch_->addTab(buildCropTab(), tr("Crop"));
    tabFinalTouch_->addTab(buildStraightenTab(), tr("Straightening"));
    layout->addWidget(tabFinalTouch_);
    auto* bottom = new QHBoxLayout;
    chkDoShow_ = new QCheckBox(tr("Show after tone mapping"), w);
    // Ticked until windowDidLoad finds a stored No. Because clicked is connected below, that
    // correction does not write the preference back.
    chkDoShow_->setChecked(true);
    connect(chkDoShow_, &QCheckBox::clicked, this, [this](bool on) { checkDoShow(on); });
    btnReset_ = new QPushButton(tr("Reset"), w);
    btnReset_->setEnabled(false);
    btnCancel_ = new QPushButton(tr("Cancel"), w);
    btnDone_ = new QPushButton(tr("Done"), w);
    btnDone_->setDefault(true);
    setCancelButton(btnCancel_);
    connect(btnReset_, &QPushButton::clicked, this, [this] { clickReset(); });
    connect(btnCancel_, &QPushButton::clicked, this, [this] { clickCancel(); });
    connect(btnDone_, &QPushButton::clicked, this, [this] { clickDone(); });
    bottom->addWidget(chkDoShow_);
    bottom->addStretch(1);
    bottom->addWidget(btnReset_);
    bottom->addWidget(btnCancel_);
    bottom->addWidget(btnDone_);
    layout->addLayout(bottom);
    QString name;
    if (document()) name = QFileInfo(document()->fileName()).fileName();
    if (name.isEmpty()) name = tr("Untitled");
    w->setWindowTitle(windowTitleForDocumentDisplayName(name));
    return w;
}

void FinalTouchController::windowDidLoad() {
    MyDocument* d = doc();
    if (!d || !d->wqController()) return;  // an empty, inert window
    // From here on windowShouldClose takes the full path with its final rendering; an inert window
    // closes without it.
    inert_ = false;
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    QPointer<FinalTouchController> self(this);
    // Wraps an observer with two conditions. A notification posted off the main thread is dropped,
    // not queued, and one that arrives after the controller is gone finds the guarded pointer
    // empty.
    auto onMain = [self](auto f) {
        return [self, f](const Notification& n) {
            if (!MainQueue::isMainThread()) return;
            if (self) f(*self, n);
        };
    };
    observers_.push_back(nc.addObserver(NotificationName::kSliderDoubleClicked,
                                        onMain([](FinalTouchController& c, const Notification& n) {
                                            c.sliderDoubleClicked(n.userInfo);
                                        })));
    observers_.push_back(nc.addObserver(NotificationName::kCropRectangleDrawn,
                                        onMain([](FinalTouchController& c, const Notification& n) {
                                            // A rectangle drawn in another view is ignored; the
                                            // view is looked up when the notification arrives.
                                            if (n.sender == c.imageView())
                                                c.cropRectangleDrawn(n.userInfo);
                                        })));
    observers_.push_back(nc.addObserver(NotificationName::kCoordChange,
                                        onMain([](FinalTouchController& c, const Notification& n) {
                                            MyDocument* doc = c.doc();
                                            if (doc && n.sender == doc->wqController())
                                                c.wqImageViewMouseMoved(n.userInfo);
                                        })));
    // Every undo of the application, not only this document's: an undo
    // elsewhere closes the window too.
    observers_.push_back(nc.addObserver(
        NotificationName::kUndoManagerDidUndo,
        onMain([](FinalTouchController& c, const Notification&) { c.undoNotif(); })));
    generateInitImageFromOriginal();

    MiscUtils skin;
    skin.setForceColorSchemeToDark(true);
    skin.setColorSchemeForWindows({window()});
    skin.setColorSchemeForControls(
        {cmbContrastPreset_, cmbSharpenPreset_, cmbCropAspectRatio_, btnCropApply_, btnDone_});

    // Crop ratios and the MLS label.
    const auto& bmp = d->imageDataLDR();
    // A square image counts as landscape, and so does a missing one.
    const bool landscape = !bmp || bmp->width >= bmp->height;
    const QStringList langs = QLocale::system().uiLanguages();
    const bool mls = isMlsMode(UserDefaults::standard().stringForKey(DefaultsKey::kDefaultFilter),
                               !landscape, langs.isEmpty() ? QString() : langs.first());
    cmbCropAspectRatio_->addItems(cropRatioTitles(landscape, mls && landscape));
    lblCropRatioMLS_->setVisible(mls);

    for (const SliderRange& r : kSliderRanges)
        slider(r.process, r.param)->setDefaultValue(r.defaultValue);
    resetCurve();
    // Radius and threshold follow the amount from the start.
    updateControlFromSettingValue(
        float(slider(1, 0)->value()),
        {{"ProcessType", 1}, {"ParamIndex", 0}, {"ControlType", "ControlUpdate"}});

    // One width for every tab: the widest page's.
    windowWidth_ = window()->sizeHint().width();
    // Saved layout; values out of range fall back.
    const QVariantMap saved = UserDefaults::standard().objectForKey(kFinalTouchSettings).toMap();
    // The plug-in layout ends after sharpening, so a saved tab of 3 falls back to 0 there while
    // the full window accepts it.
    const int tabCount = isPsPlugin_ ? 2 : 4;
    int savedTab = saved.value("IndexSelectedTabV6", 0).toInt();
    if (savedTab < 0 || savedTab >= tabCount) savedTab = 0;
    int cropItem = saved.value("CropRatio", 0).toInt();
    if (cropItem < 0 || cropItem >= cmbCropAspectRatio_->count()) cropItem = 0;
    showContrastOptions(saved.value("ShowContrastOptions").toInt() == 1);
    showSharpenOptions(saved.value("ShowSharpenOptions").toInt() == 1);
    // Setting the index in code does not raise activated, so the ratio has to be passed to the
    // view by the explicit call that follows.
    cmbCropAspectRatio_->setCurrentIndex(cropItem);
    updateCropAspectRatio();

    if (UserDefaults::standard().isNo(kShowFinalTouchWindow)) chkDoShow_->setChecked(false);
    if (needsSaveAndReimport_) applyPluginLayout();

    // A tab asked for through startWithTab goes before the saved one, provided the layout has it.
    const int first = initTab_ >= 0 && initTab_ < tabCount ? initTab_ : savedTab;
    formatTabContentForItem(first);
    changeTabTo(first);
    placeWindow();
}

void FinalTouchController::placeWindow() {
    MyDocument* d = doc();
    IWQWindowController* wq = d ? d->wqController() : nullptr;
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!wq || !screen) return;
    // The window stays above its document window, which takes the focus
    // while the crop tool is on.
    OwnerWindow::floatOver(window(), wq->window());
    const QRect docFrame = OwnerWindow::frameNow(wq->window());
    const QVariant saved = UserDefaults::standard().objectForKey(kFinalTouchWindowRelativePosit);
    const QSize size = OwnerWindow::frameNow(window()).size();
    const QPoint p = windowPlacement(docFrame, screen->availableGeometry(), size, saved);
    window()->move(p);
    // A stored place this screen has no room for is only fitted: left where
    // it was put, the window keeps the stored one for a screen that has.
    const QVariantList list = saved.toList();
    // The place really used is turned back into offsets and compared with the stored ones after
    // rounding. Stored offsets of 30 and 40 against 30 and 12 mean that the screen forced a shift,
    // so fitted is true. With fewer than two stored numbers it is false.
    const QVariantList here = relativeWindowPosition(docFrame, QRect(p, size));
    const bool fitted = list.size() >= 2 && (std::lround(list[0].toDouble()) != here[0].toInt() ||
                                             std::lround(list[1].toDouble()) != here[1].toInt());
    place_.put(saved, fitted);
}

void FinalTouchController::applyPluginLayout() {
    btnDone_->setText(isPsPlugin_ ? tr("OK") : tr("Save & Reimport"));
    // Without shared memory the changed title of the Done button is the whole difference; what
    // follows applies to the plug-in alone.
    if (!isPsPlugin_) return;
    if (MyDocument* d = doc()) d->setIsInvokedFromPsPlugin(1);
    for (QWidget* w : std::initializer_list<QWidget*>{chkDoShow_, btnReset_}) {
        w->hide();
        w->setEnabled(false);
    }
    btnCancel_->show();
    btnCancel_->setEnabled(true);
    // Crop and straightening are taken away. The same rule is kept by changeTabTo, which stops at
    // two tabs, and by hasStraigthenAdjustments, which answers false here.
    for (int i : {2, 3}) {
        btnTab_[i]->hide();
        btnTab_[i]->setEnabled(false);
    }
}

QAbstractButton* FinalTouchController::tabButton(int tab) const {
    // A number outside 1 to 3 gives the contrast button instead of null.
    return (tab >= 1 && tab <= 3) ? btnTab_[tab] : btnTab_[0];
}

// A missing key yields an empty map at each step of the chain, so an unknown pair, or a call
// before the tabs are built, ends in null without a failure. textField works in the same way.
WQSlider* FinalTouchController::slider(int process, int param) const {
    const QVariantMap e = settingControlsDico_.value(QString("Process%1").arg(process))
                              .toMap()
                              .value(QString("Param%1").arg(param))
                              .toMap();
    return qobject_cast<WQSlider*>(e.value("SliderControl").value<QObject*>());
}

QLineEdit* FinalTouchController::textField(int process, int param) const {
    const QVariantMap e = settingControlsDico_.value(QString("Process%1").arg(process))
                              .toMap()
                              .value(QString("Param%1").arg(param))
                              .toMap();
    return qobject_cast<QLineEdit*>(e.value("TextFieldControl").value<QObject*>());
}

void FinalTouchController::clickDone() {
    // Must be set before the close begins: windowShouldClose reads it, and without it certain
    // automation runs are ended with no image handed back. clickCancel leaves it untouched.
    hasReimported_ = true;
    performClose();
}

void FinalTouchController::clickCancel() {
    performClose();
}

void FinalTouchController::checkDoShow(bool on) {
    UserDefaults::standard().setBool(kShowFinalTouchWindow, on);
    UserDefaults::standard().synchronize();
}

void FinalTouchController::clickReset() {
    QComboBox* popUp = nullptr;
    // The reset functions write their sliders silently, so one rendering has to follow each of
    // them. needRefreshImage_ is set again in each case because resetCrop returns early, without
    // touching it, when no crop is applied.
    switch (currentProcess_) {
        case 0:
            resetContrast();
            popUp = cmbContrastPreset_;
            needRefreshImage_ = true;
            renderOnMainThread(kContrast);
            break;
        case 1:
            resetSharpen();
            popUp = cmbSharpenPreset_;
            needRefreshImage_ = true;
            renderOnMainThread(kSharpening);
            break;
        case 2:
            resetCrop();
            needRefreshImage_ = true;
            // Taking a crop back has its own rendering type; the crop, contrast, sharpening and
            // straightening types all stand for applying values.
            renderOnMainThread(kUndoCrop);
            break;
        case 3:
            resetStraightening();
            needRefreshImage_ = true;
            renderOnMainThread(kStraightening);
            break;
        default:
            return;
    }
    // Done after the rendering, so that the button ends up off whatever state the rendering left
    // it in.
    btnReset_->setEnabled(false);
    if (popUp) {
        removeCustom(popUp);
        popUp->setCurrentIndex(0);
    }
}

void FinalTouchController::clickTabButton(int tab) {
    if (tab < 0 || tab > 3) return;
    // A checkable button has already flipped when clicked arrives. Unchecked at this point
    // therefore means that the user clicked the tab on show.
    if (!btnTab_[tab]->isChecked()) {
        // The button of the tab shown cannot be switched off.
        btnTab_[tab]->setChecked(true);
        return;
    }
    changeTabTo(tab);
}

void FinalTouchController::changeTabTo(int tab) {
    const int count = isPsPlugin_ ? 2 : tabFinalTouch_->count();
    if (tab < 0 || tab >= count) return;
    // This line and tabViewWillSelect both take currentIndex() as the tab being left, so they have
    // to run before setCurrentIndex. When the tab is chosen again its button goes off here and
    // back on at the end.
    btnTab_[tabFinalTouch_->currentIndex()]->setChecked(false);
    tabViewWillSelect(tab);
    tabFinalTouch_->setCurrentIndex(tab);
    // The tab view sizes itself after the page it shows.
    formatTabContentForItem(tab);
    showHideGridForStraightening(tab == 3 && !isPsPlugin_);
    btnTab_[tab]->setChecked(true);
}

void FinalTouchController::tabViewWillSelect(int index) {
    // Selecting the crop starts a drawing session even if the crop was already on show; leaving it
    // for another tab ends the session, which gives the view its normal tool back. currentProcess_
    // has to change first because updateResetEnabled decides by it.
    const int leaving = tabFinalTouch_->currentIndex();
    currentProcess_ = index;
    formatTabContentForItem(index);
    if (index == 2)
        initDrawingCropToolSession();
    else if (leaving == 2)
        resetDrawingCropToolSession();
    updateResetEnabled();
}

void FinalTouchController::updateResetEnabled() {
    bool on = false;
    // A negative currentProcess_ means that no process has been chosen yet, and the tab on show
    // decides instead.
    switch (currentProcess_ >= 0 ? currentProcess_ : tabFinalTouch_->currentIndex()) {
        case 0:
            on = hasContrastAdjustments() || hasStraigthenAdjustments();
            break;
        case 1:
            on = hasSharpenAdjustments() || hasStraigthenAdjustments();
            break;
        case 2:
            // An applied crop leaves Reset on after its rendering; selecting
            // the tab asks for straightening only.
            on = hasStraigthenAdjustments();
            break;
        case 3:
            // With every straightening value at 0 Reset could do nothing.
            on = hasStraigthenAdjustments();
            break;
        default:
            break;
    }
    btnReset_->setEnabled(on);
}

void FinalTouchController::formatTabContentForItem(int tab) {
    if (!tabFinalTouch_) return;
    // Noted before widgets are shown or hidden, since the new layout may move the window.
    const int top = window()->geometry().top();
    if (tab == 0)
        for (QWidget* w : lightsRow_) w->setVisible(btnContrastOptions_->isChecked());
    if (tab == 1)
        for (QWidget* w : radiusRow_) w->setVisible(btnSharpenOptions_->isChecked());
    // Pages that are not shown do not count towards the tab view's size, so
    // the window fits the tab shown; the top edge stays where it was.
    for (int i = 0; i < tabFinalTouch_->count(); ++i)
        tabFinalTouch_->widget(i)->setSizePolicy(
            QSizePolicy::Preferred, i == tab ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // Each page reports its changed size policy and the layout is then recomputed at once instead
    // of at the next event, because minimumSizeHint is read just below and would otherwise still
    // describe the old page.
    for (int i = 0; i < tabFinalTouch_->count(); ++i) tabFinalTouch_->widget(i)->updateGeometry();
    tabFinalTouch_->updateGeometry();
    window()->layout()->invalidate();
    window()->layout()->activate();
    if (windowWidth_ == 0) windowWidth_ = window()->sizeHint().width();
    QRect g = window()->geometry();
    // The tab view's own size hint keeps its largest page; its minimum
    // follows the page shown.
    g.setSize(QSize(windowWidth_, window()->minimumSizeHint().height()));
    g.moveTop(top);
    window()->setGeometry(g);
}

void FinalTouchController::showContrastOptions(bool on) {
    btnContrastOptions_->setChecked(on);
    btnContrastOptions_->setText(on ? tr("Fewer options") : tr("More options"));
    // This applies the new visibility but also sizes the window for the contrast page. If another
    // page is on show, the second call sizes the window for that one again.
    formatTabContentForItem(0);
    if (tabFinalTouch_->currentIndex() != 0)
        formatTabContentForItem(tabFinalTouch_->currentIndex());
}

void FinalTouchController::showSharpenOptions(bool on) {
    btnSharpenOptions_->setChecked(on);
    btnSharpenOptions_->setText(on ? tr("Fewer options") : tr("More options"));
    formatTabContentForItem(1);
    if (tabFinalTouch_->currentIndex() != 1)
        formatTabContentForItem(tabFinalTouch_->currentIndex());
}

void FinalTouchController::saveLayoutOptions() {
    if (!tabFinalTouch_) return;
    QVariantMap s;
    s.insert(isPsPlugin_ ? "IndexSelectedTabPlugin" : "IndexSelectedTabV6",
             tabFinalTouch_->currentIndex());
    s.insert("ShowContrastOptions", btnContrastOptions_->isChecked() ? 1 : 0);
    s.insert("ShowSharpenOptions", btnSharpenOptions_->isChecked() ? 1 : 0);
    if (!isPsPlugin_) s.insert("CropRatio", cmbCropAspectRatio_->currentIndex());
    UserDefaults::standard().setObject(kFinalTouchSettings, s);
}

void FinalTouchController::saveRelativeWindowPosition() {
    MyDocument* d = doc();
    IWQWindowController* wq = d ? d->wqController() : nullptr;
    if (!wq || !isWindowLoaded()) return;
    place_.placed(placedGeometry());
    // A valid answer is written back as it is, so a stored place that was merely fitted to this
    // screen survives. Otherwise the window's present offset from the document window is stored.
    const QVariant kept = place_.keep(window()->geometry());
    UserDefaults::standard().setObject(
        kFinalTouchWindowRelativePosit,
        kept.isValid() ? kept
                       : relativeWindowPosition(OwnerWindow::frameNow(wq->window()),
                                                OwnerWindow::frameNow(window())));
}

bool FinalTouchController::windowShouldClose() {
    MyDocument* d = doc();
    // An inert window may close with nothing further. The flag is set on the way out below, so a
    // second call neither renders nor hands back again.
    if (!d || inert_) return true;
    const DocumentSaving::ApplicationHooks& app = DocumentSaving::applicationHooks();
    const QVariantMap dico = app.automationDico ? app.automationDico() : QVariantMap();
    const int wait = app.automationWaitAction ? app.automationWaitAction() : 0;
    const QString kind = dico.value("PluginProcessType").toString();
    // Without Done, a run ends here if it uses shared memory or is one of the three named kinds. A
    // run of another kind goes on to the final rendering even so.
    if (!hasReimported_ && !dico.isEmpty() &&
        (dico.value("useSharedMemory").toInt() == 1 || kind == "SetPresetForBatch" ||
         kind == "ToneMap" || kind == "C1PluginMergeToHDR")) {
        // Without Done the run ends here; the quit path answers the host.
        inert_ = true;
        if (app.terminate) app.terminate();
        return true;
    }
    // The final rendering has to come before handBack, which sends the document's current image.
    refreshImageForAdjustmentType(kFinal);
    UserDefaults& ud = UserDefaults::standard();
    if (ud.stringForKey(DefaultsKey::kLastKeyWindow) == windowNibName()) {
        ud.removeObject(DefaultsKey::kLastKeyWindow);
        ud.synchronize();
    }
    d->setHdrProcessType(11);
    // Set before handBack, because the terminate call made there may ask this window to close once
    // more.
    inert_ = true;
    // An image goes back only in a run at step 2 or later, and only with 8 or 16 bits; otherwise
    // the window just closes.
    if (wait >= 2 && d->imageDataLDR() && (d->bps() == 8 || d->bps() == 16)) handBack();
    return true;
}

void FinalTouchController::handBack() {
    MyDocument* d = doc();
    const DocumentSaving::ApplicationHooks& app = DocumentSaving::applicationHooks();
    const QVariantMap dico = app.automationDico ? app.automationDico() : QVariantMap();
    const bool shm = dico.value("useSharedMemory").toInt() == 1;
    QVariantMap info{{"actionTaken", shm ? "SavedForToneMappingPlugin" : "Saved"}};
    // The shared pointer keeps the bitmap alive for the whole transfer, independently of the
    // document.
    const std::shared_ptr<WQBitmap> image = d->imageDataLDR();
    IWQWindowController* wq = d->wqController();
    bool ok = false;
    if (shm) {
        // The document window goes out of sight; closing it here would close
        // the document under this window.
        if (wq) wq->window()->hide();
        const QString outputPath = dico.value("outputPath").toString();
        SharedMemoryComm::setUpSharedSemaphoresForBlock(outputPath);
        const QString settings = DocumentSaving::getTMSettingsAsColonSeparatedString(*d);
        // The test is for a null string, so an empty but existing settings text is still passed
        // on.
        if (!settings.isNull()) info.insert("tmSettings", settings);
        // On this path the notification goes out before the image is sent, after the semaphores
        // are set up. On the other path it follows a successful save, further down.
        NotificationCenter::defaultCenter().post(NotificationName::kUserAction, window(), info);
        ok = sendSharedMemoryBack(*image, outputPath, *d);
    } else {
        ok = saveAndReimport(*image, *d);
        if (wq) wq->window()->hide();
    }
    if (!ok) {
        // The host would wait for ever: tell the user and answer the host.
        Alerts::show(tr("Error"),
                     tr("The finished image could not be handed back to the host application."),
                     tr("OK"));
        // The host gets its answer here, and the return then skips freeMainObjects and terminate,
        // so the document still holds its image after a failure.
        answerHostCancelled();
        return;
    }
    d->freeMainObjects();
    if (!shm)
        NotificationCenter::defaultCenter().post(NotificationName::kUserAction, window(), info);
    if (app.terminate) app.terminate();
}

void FinalTouchController::windowClosing() {
    // After a normal close inert_ is already set, so it cannot decide alone: the crop session and
    // the grid still have to be taken off the view. Nothing needs undoing only when the tabs were
    // never built.
    if (inert_ && !tabFinalTouch_) return;
    resetDrawingCropToolSession();
    showHideGridForStraightening(false);
    inert_ = true;
}

bool FinalTouchController::eventFilter(QObject* watched, QEvent* event) {
    WQImageView* view = imageView();
    if (view && watched == view && event->type() == QEvent::MouseMove && currentProcess_ == 2) {
        auto* m = static_cast<QMouseEvent*>(event);
        // Moves with a button held belong to the drawing and are left to the view. The vertical
        // coordinate is turned round to count from the bottom: in a view 600 high, a pointer at
        // 150 from the top is passed on as 450. The event itself always travels on.
        if (m->buttons() == Qt::NoButton)
            wqImageViewMouseMoved(
                {{"coordX", m->position().x()}, {"coordY", view->height() - m->position().y()}});
    }
    return IFinalTouchController::eventFilter(watched, event);
}

// ---- contrast ----

bool FinalTouchController::hasContrastAdjustments() const {
    // The null test lets this be called before the sliders exist; the answer is then false. The
    // contrast defaults are all 0, so any other value is an adjustment.
    for (int i = 0; i < 4; ++i)
        if (slider(0, i) && slider(0, i)->value() != 0) return true;
    return false;
}

void FinalTouchController::refreshCurveRunningOn(const QString& mode) {
    if (!hasContrastAdjustments()) {
        // The caller has raised this flag for a preview that will not be started on this path.
        // Left up, it would make each later change wait for the end of a run that does not exist.
        refreshingInProgress_ = false;
        resetContrast();
        needRefreshImage_ = true;
        currentProcess_ = 0;
        renderOnMainThread(kContrast);
        return;
    }
    // Shadows and darks are negative on the sliders and change sign here, so that the curve
    // receives four fractions from 0 to 1. "Medium Contrast" (-50, 0, 0, 25) becomes 0.5, 0, 0 and
    // 0.25.
    curveLUT_ = contrastCurve(
        -float(slider(0, 0)->value()) / 100.0f, -float(slider(0, 1)->value()) / 100.0f,
        float(slider(0, 2)->value()) / 100.0f, float(slider(0, 3)->value()) / 100.0f);
    // reducedToned_ is emptied whenever contrast or sharpening values change, so that nothing made
    // with the old values is used again.
    reducedToned_ = {};
    currentProcess_ = 0;
    // With "NewThread" the in-progress flag stays up after this function returns, as the preview
    // is still running. The other mode renders before it returns and can lower the flag itself.
    if (mode == "NewThread") {
        startPreview(0);
    } else {
        renderOnMainThread(kContrast);
        redrawCurve();
        refreshingInProgress_ = false;
    }
}

void FinalTouchController::redrawCurve() {
    if (curveLUT_.empty() || !curveContrast_) return;
    const int wc = curveContrast_->width();
    const double hc = curveContrast_->height();
    if (wc < 1) return;
    // One table entry is sampled for each column. A width of 160 gives a step of about 409.6, so
    // column 80 reads entry 32768, which on the identity lands at height 80.
    const float step = 65537.0f / float(wc);
    QPainterPath path(QPointF(0, 0));
    for (int i = 0; i < wc; ++i) {
        const int j = std::clamp(int(step * float(i)), 0, 65536);
        // A built curve may hold just 65536 entries; an index past its end counts as the full
        // value.
        const double v = j < int(curveLUT_.size()) ? curveLUT_[size_t(j)] : 65535;
        path.lineTo(i, v * hc / 65535.0);
    }
    curveContrast_->setDrawCurve(true);
    curveContrast_->setCurCurvePath(path);
}

void FinalTouchController::resetCurve() {
    curveLUT_ = identityCurve();
    // The identity's last entry is 0; drawn, it would fall to the bottom.
    curveLUT_[65536] = 65535;
    redrawCurve();
    // Put back so that curveLUT_ is again exactly what identityCurve returns; the changed entry
    // was for the drawing alone.
    curveLUT_[65536] = 0;
    reducedToned_ = {};
    // Callers that render by themselves, such as resetContrast on behalf of clickReset, lower this
    // flag beforehand so that the image is not rendered twice.
    if (needRefreshImage_) {
        currentProcess_ = 0;
        renderOnMainThread(kContrast);
    }
}

void FinalTouchController::resetContrast() {
    btnReset_->setEnabled(false);
    // Lowered so that resetCurve redraws the curve without rendering. It is raised again
    // afterwards, and the rendering itself is left to the caller.
    needRefreshImage_ = false;
    resetProcess(0);
    resetCurve();
    needRefreshImage_ = true;
    removeCustom(cmbContrastPreset_);
    cmbContrastPreset_->setCurrentIndex(0);
}

void FinalTouchController::chooseContrastPreset(int index) {
    const QStandardItemModel* model =
        qobject_cast<QStandardItemModel*>(cmbContrastPreset_->model());
    // Row 1 is the separator, and a disabled row is the "Custom" mark, which is a display and not
    // a choice.
    if (index < 0 || index == 1 ||
        (model && model->item(index) && !model->item(index)->isEnabled()))
        return;
    if (cmbContrastPreset_->itemText(index) == tr("Custom")) return;
    needRefreshImage_ = false;
    // While this is set markCustom does not call the values custom, although they are changing.
    isPresetUpdate_ = true;
    if (index == 0) {
        resetContrast();
    } else {
        // Row 6 gives preset 4, "Extreme Contrast". The values are written with "ControlUpdate",
        // so none of the four starts a preview of its own.
        const ContrastPreset& p = kContrastPresets[index - kFirstPresetRow];
        for (int i = 0; i < 4; ++i)
            handleSettingControlChangeFor({{"ProcessType", 0},
                                           {"ParamIndex", i},
                                           {"ControlType", "ControlUpdate"},
                                           {"Sender", p.values[i]}});
        needRefreshImage_ = true;
    }
    valuesChanged();
    currentProcess_ = 0;
    refreshCurveRunningOn("SameThread");
    // "Custom" sits at the end of the list when it is there, so its removal in the meantime does
    // not shift the chosen row.
    cmbContrastPreset_->setCurrentIndex(index);
    isPresetUpdate_ = false;
}

void FinalTouchController::removeCustom(QComboBox* popUp) {
    // The mark is recognised by its translated title and looked for in the last row alone. An
    // empty list gives -1 and nothing happens.
    const int last = popUp->count() - 1;
    if (last >= 0 && popUp->itemText(last) == tr("Custom")) popUp->removeItem(last);
}

// Shows "Custom" when the values no longer come from a preset. During a preset update the mark is
// just removed and the caller selects the row; with no adjustment left the pop-up goes back to
// "None".
void FinalTouchController::markCustom(QComboBox* popUp) {
    const bool any =
        popUp == cmbContrastPreset_ ? hasContrastAdjustments() : hasSharpenAdjustments();
    if (isPresetUpdate_ || !any) {
        // A preset, or nothing left to call custom.
        if (isPresetUpdate_) {
            removeCustom(popUp);
        } else {
            removeCustom(popUp);
            popUp->setCurrentIndex(0);
        }
        return;
    }
    if (popUp->itemText(popUp->count() - 1) != tr("Custom")) popUp->addItem(tr("Custom"));
    const int last = popUp->count() - 1;
    popUp->setCurrentIndex(last);
    // Disabled after it has been selected: the pop-up can display the entry, but the user cannot
    // pick it from the list.
    if (auto* model = qobject_cast<QStandardItemModel*>(popUp->model()))
        if (QStandardItem* item = model->item(last)) item->setEnabled(false);
}

void FinalTouchController::selectPresetContrastNotif() {
    removeCustom(cmbContrastPreset_);
}

// ---- sharpening ----

bool FinalTouchController::hasSharpenAdjustments() const {
    // The amount decides alone. Radius and threshold are disabled while it is 0, and the radius
    // rests at 1, so testing them for non-zero values would always report an adjustment.
    return slider(1, 0) && slider(1, 0)->value() > 0;
}

void FinalTouchController::chooseSharpenPreset(int index) {
    if (index < 0 || index == 1 || cmbSharpenPreset_->itemText(index) == tr("Custom")) return;
    needRefreshImage_ = false;
    isPresetUpdate_ = true;
    if (index == 0) {
        resetSharpen();
    } else {
        // Row 4 gives preset 2, "Strong Sharpening", with 150, 3 and 2. The amount is written
        // first, which also enables the radius and threshold controls.
        const SharpenPreset& p = kSharpenPresets[index - kFirstPresetRow];
        for (int i = 0; i < 3; ++i)
            handleSettingControlChangeFor({{"ProcessType", 1},
                                           {"ParamIndex", i},
                                           {"ControlType", "ControlUpdate"},
                                           {"Sender", p.values[i]}});
        needRefreshImage_ = true;
    }
    valuesChanged();
    currentProcess_ = 1;
    renderOnMainThread(kSharpening);
    cmbSharpenPreset_->setCurrentIndex(index);
    isPresetUpdate_ = false;
}

void FinalTouchController::selectPresetSharpenNotif() {
    removeCustom(cmbSharpenPreset_);
}

void FinalTouchController::resetSharpen() {
    btnReset_->setEnabled(false);
    // Keeps the reset silent, as in resetContrast. resetProcess puts the radius back to 1, not 0.
    needRefreshImage_ = false;
    resetProcess(1);
    reducedToned_ = {};
    needRefreshImage_ = true;
    removeCustom(cmbSharpenPreset_);
    cmbSharpenPreset_->setCurrentIndex(0);
}

// ---- crop and straightening ----

void FinalTouchController::chooseCropAspectRatio(int index) {
    Q_UNUSED(index);
    updateCropAspectRatio();
}

void FinalTouchController::updateCropAspectRatio() {
    WQImageView* view = imageView();
    if (!view || !cmbCropAspectRatio_) return;
    // Without a working image the ratio is taken as landscape, in agreement with windowDidLoad.
    const bool landscape = work_.isNull() || work_.w >= work_.h;
    // "Constrain to original" keeps the proportions of the image shown.
    MyDocument* d = doc();
    const int w = d ? d->wImage() : work_.w, h = d ? d->hImage() : work_.h;
    view->setCropRatio(cropRatioForIndex(cmbCropAspectRatio_->currentIndex(), landscape, w, h));
}

void FinalTouchController::initDrawingCropToolSession() {
    WQImageView* view = imageView();
    currentProcess_ = 2;
    btnCropApply_->setEnabled(false);
    if (!view) return;
    view->setToolType(1);
    // Without tracking, a widget gets move events only while a button is held, and the event
    // filter uses just those that come without one.
    view->setMouseTracking(true);
    // The crop is drawn with the pointer, which reaches the document window
    // whether or not it is active: this window keeps the keyboard, so its
    // fields stay typable and the close key closes it, not the document.
    view->installEventFilter(this);
}

void FinalTouchController::resetDrawingCropToolSession() {
    // Can run when no session is open, as when the window closes on another tab: removing a filter
    // that is not installed does nothing, and the tool type is simply set to 0 again.
    resetDrawnCropRect();
    if (WQImageView* view = imageView()) {
        view->removeEventFilter(this);
        view->setToolType(0);
    }
}

void FinalTouchController::resetDrawnCropRect() {
    // Clears the rectangle being drawn and its traces in the view. A crop already applied lives in
    // cropFractions_ and is not touched.
    cropRectPath_ = QRectF();
    if (btnCropApply_) btnCropApply_->setEnabled(false);
    if (WQImageView* view = imageView()) {
        view->setAreaType(0);
        view->setSelectedCropRect(QRectF());
        view->setNeedRedrawCropRectangle(false);
        view->update();
    }
    prevAreaType_ = 0;
}

void FinalTouchController::cropRectangleDrawn(const QVariantMap& userInfo) {
    if (!userInfo.contains("cropRectPath")) return;
    cropRectPath_ = userInfo.value("cropRectPath").toRectF();
    // A null rectangle, with no width and no height, withdraws the selection, so Apply goes off
    // again.
    btnCropApply_->setEnabled(!cropRectPath_.isNull());
}

void FinalTouchController::wqImageViewMouseMoved(const QVariantMap& userInfo) {
    // With no rectangle drawn there is no area to name, so the view keeps the code it has.
    if (!userInfo.contains("coordX") || !userInfo.contains("coordY") || cropRectPath_.isNull())
        return;
    const int code = cropAreaCode(cropRectPath_, QPointF(userInfo.value("coordX").toDouble(),
                                                         userInfo.value("coordY").toDouble()));
    if (WQImageView* view = imageView()) view->setAreaType(code);
    prevAreaType_ = code;
}

PixelRect FinalTouchController::determineCropRectFullRes() const {
    WQImageView* view = imageView();
    MyDocument* d = doc();
    if (!view || !d || cropRectPath_.isNull()) return {};
    // Mind the order of the sizes: the view gives height and then width, the document width and
    // then height.
    return cropRectInPixels(cropRectPath_, view->height(), view->width(), d->wImage(), d->hImage());
}

void FinalTouchController::clickCropApply() {
    MyDocument* d = doc();
    if (!d || isPsPlugin_) return;
    // Measured before the rendering and before the drawn rectangle is cleared, since it depends on
    // the rectangle and on the document's present size.
    const PixelRect r = determineCropRectFullRes();
    // The new rectangle is combined with the crop already applied instead of replacing it, so
    // crops can be made one after the other. The result is kept as fractions, not pixels.
    cropFractions_ = composeCrop(cropFractions_, r, d->wImage(), d->hImage());
    needRefreshImage_ = true;
    valuesChanged();
    renderOnMainThread(kCrop);
    isCropped_ = !cropFractions_.isNull();
    resetDrawnCropRect();
    // The image's proportions may be different now, and "Constrain to original" follows them.
    updateCropAspectRatio();
}

QRect FinalTouchController::rectAppliedCrop() const {
    // The fractions are taken of the straightened frame when straightening is on and the frame is
    // known, otherwise of the working image. Keeping fractions lets one crop serve both sizes.
    const QSize f =
        hasStraigthenAdjustments() && frame_.isValid() ? frame_ : QSize(work_.w, work_.h);
    return cropPixels(cropFractions_, f.width(), f.height());
}

void FinalTouchController::resetCrop() {
    btnReset_->setEnabled(false);
    // With no crop applied nothing changes, and a rectangle that is still being drawn stays.
    if (!isCropped_) return;
    needRefreshImage_ = false;
    resetDrawnCropRect();
    cropFractions_ = QRectF();
    isCropped_ = false;
    valuesChanged();
    needRefreshImage_ = true;
}

bool FinalTouchController::hasStraigthenAdjustments() const {
    // The plug-in layout has no straightening tab, so its sliders do not count there.
    if (isPsPlugin_) return false;
    for (int i = 0; i < 3; ++i)
        if (slider(3, i) && slider(3, i)->value() != 0) return true;
    return false;
}

void FinalTouchController::resetStraightening() {
    btnReset_->setEnabled(false);
    needRefreshImage_ = false;
    resetProcess(3);
    needRefreshImage_ = true;
}

void FinalTouchController::showHideGridForStraightening(bool show) {
    WQImageView* view = imageView();
    if (!view) {
        if (MyDocument* d = doc()) {
            const QString image = QString("image %1 x %2 - %3 %4 - %5")
                                      .arg(d->wImage())
                                      .arg(d->hImage())
                                      .arg(d->spp())
                                      .arg(d->bps())
                                      .arg(d->docType());
            if (!d->wqController()) AppPaths::logLine("no wqController for " + image);
            AppPaths::logLine("no view for wqController " + image);
        }
        return;
    }
    // Called at each change of tab, so the view is told only when the state really differs.
    if (view->isNeedsGrid() != show) view->setNeedsGrid(show);
}

// ---- controls ----

void FinalTouchController::handleSettingControlChangeFor(const QVariantMap& e) {
    // An event lacking one of its four keys is ignored as a whole.
    if (!e.contains("ParamIndex") || !e.contains("ProcessType") || !e.contains("ControlType") ||
        !e.contains("Sender"))
        return;
    const int p = e.value("ProcessType").toInt();
    float v = floatOf(e.value("Sender"));
    const QString type = e.value("ControlType").toString();
    // The silent path, used by presets, resets and the set-up: controls are written, nothing is
    // rendered. It comes before the tab test because it also has to reach pages that are not on
    // show.
    if (type == "ControlUpdate") {
        updateControlFromSettingValue(v, e);
        return;
    }
    // A user's change counts only for the page on show. The comparison works because process
    // numbers and tab indexes are the same.
    if (!tabFinalTouch_ || p != tabFinalTouch_->currentIndex()) return;
    if (type != "DisplayedText" && type != "SliderStopped" && type != "SliderDoubleClicked" &&
        type != "SliderMoving")
        return;
    // Typed numbers are the ones that can leave the range: 400 as an amount becomes 300. Slider
    // positions are bounded already.
    if (type == "DisplayedText")
        if (WQSlider* s = slider(p, e.value("ParamIndex").toInt()))
            v = std::clamp(v, float(s->minimum()), float(s->maximum()));
    updateControlFromSettingValue(v, e);
    needRefreshImage_ = true;
    valuesChanged();
    if (p == 0) reducedToned_ = {};
    if (p == 1) reducedToned_ = {};
    // One preview runs at a time. A change that comes meanwhile leaves just its process number,
    // and a later one overwrites it; the values themselves are already in the sliders.
    if (refreshingInProgress_) {
        // The newest values render when the running preview ends.
        pendingPreview_ = p;
        return;
    }
    if (p == 0) {
        // Raised before the call, because refreshCurveRunningOn lowers it again when there is no
        // contrast left to preview.
        refreshingInProgress_ = true;
        currentProcess_ = 0;
        refreshCurveRunningOn("NewThread");
    } else if (p == 1 || p == 3) {
        startPreview(p);
    }
}

void FinalTouchController::updateControlFromSettingValue(float x, const QVariantMap& e) {
    const QString pk = QString("Process%1").arg(e.value("ProcessType").toInt());
    const QString ik = QString("Param%1").arg(e.value("ParamIndex").toInt());
    if (!settingControlsDico_.contains(pk)) {
        AppPaths::logLine("nothing for key: " + pk);
        return;
    }
    const QVariantMap entry = settingControlsDico_.value(pk).toMap().value(ik).toMap();
    if (entry.isEmpty()) {
        AppPaths::logLine("nothing for key: " + ik);
        return;
    }
    auto* s = qobject_cast<WQSlider*>(entry.value("SliderControl").value<QObject*>());
    auto* t = qobject_cast<QLineEdit*>(entry.value("TextFieldControl").value<QObject*>());
    const QString type = e.value("ControlType").toString();
    // setValue emits valueChanged before it returns, so the guard has to cover the writes to both
    // controls.
    settingControls_ = true;
    if (type == "DisplayedText" || type == "SliderDoubleClicked" || type == "ControlUpdate") {
        if (s && t) {
            // The slider holds whole numbers and the text is taken back from it, so both agree:
            // 2.6 typed as a radius shows 3 in both, and -12.5 rounds away from zero to -13.
            s->setValue(int(std::lround(x)));
            t->setText(formatValue(float(s->value())));
        }
    } else if (type == "SliderMoving") {
        // The slider is already where the user put it, so just the text follows. "SliderStopped"
        // writes neither control.
        if (t) t->setText(formatValue(x));
    }
    settingControls_ = false;
    // Radius and threshold can be used only with an amount above 0. windowDidLoad sends the amount
    // through here once to set their first state.
    if (e.value("ProcessType").toInt() == 1 && e.value("ParamIndex").toInt() == 0) {
        for (int i : {1, 2}) {
            if (WQSlider* r = slider(1, i)) r->setEnabled(x > 0);
            if (QLineEdit* f = textField(1, i)) f->setEnabled(x > 0);
        }
    }
}

void FinalTouchController::sliderReleased(const QVariantMap& event) {
    QVariantMap e = event;
    e.insert("ControlType", "SliderStopped");
    handleSettingControlChangeFor(e);
}

void FinalTouchController::sliderDoubleClicked(const QVariantMap& userInfo) {
    if (userInfo.isEmpty() || !userInfo.contains("sliderDefaultValue")) return;
    // A slider that is not in the map, for instance one of another window, gives an empty result
    // and is ignored.
    const QVariantMap id = getIDforControl(userInfo.value("WQSliderID").value<QObject*>());
    if (id.isEmpty()) return;
    QVariantMap e = id;
    // The event built by getIDforControl names the slider as its sender, which would read back the
    // present value; the default takes its place here.
    e.insert("Sender", userInfo.value("sliderDefaultValue").toFloat());
    handleSettingControlChangeFor(e);
}

QVariantMap FinalTouchController::getIDforControl(QObject* control) const {
    if (!control) return {};
    for (auto it = settingControlsDico_.begin(); it != settingControlsDico_.end(); ++it) {
        // "Process" has 7 letters, so a usable key has at least 8 and its number starts at
        // position 7: "Process3" gives 3. For "Param" the same holds with 5 letters and a length
        // of 6.
        if (it.key().size() < 8) continue;
        const int process = it.key().mid(7).toInt();
        const QVariantMap params = it.value().toMap();
        for (auto pt = params.begin(); pt != params.end(); ++pt) {
            if (pt.key().size() < 6) continue;
            const int param = pt.key().mid(5).toInt();
            auto* s = qobject_cast<WQSlider*>(
                pt.value().toMap().value("SliderControl").value<QObject*>());
            if (s && s == control)
                return {{"ProcessType", process},
                        {"ParamIndex", param},
                        {"ControlType", "SliderDoubleClicked"},
                        {"Sender", QVariant::fromValue(control)}};
        }
    }
    return {};
}

void FinalTouchController::resetProcess(int process) {
    const QString key = QString("Process%1").arg(process);
    if (!settingControlsDico_.contains(key)) {
        AppPaths::logLine("nothing for key: " + key);
        return;
    }
    // The number of entries serves as the range of the parameters, so they have to be numbered
    // from 0 without gaps. The order in which the rows were added does not matter.
    const int n = int(settingControlsDico_.value(key).toMap().size());
    for (int i = 0; i < n; ++i)
        handleSettingControlChangeFor({{"ProcessType", process},
                                       {"ParamIndex", i},
                                       {"ControlType", "ControlUpdate"},
                                       {"Sender", (process == 1 && i == 1) ? 1.0f : 0.0f}});
    // Reported once, after all the parameters are back at their defaults. Rendering is left to the
    // caller.
    valuesChanged();
}
