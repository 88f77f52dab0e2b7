/*
 * Builds the window that converts single photographs in a batch, fills its menus, keeps its
 * settings between sessions and starts the run. The widgets are made first and connected only
 * after the stored settings are in. When the user starts a run, the widget state is copied into a
 * ConvertOptions, which goes to a shared SinglePhotoRun that runView_ drives through three
 * functions: the work, the end handler and the stop request. The end handler brings back the
 * result path, the current method and the tone-mapping parameters, and closes the window if the
 * user asked for that meanwhile. The tmParam_ array holds the parameters of methods 1 to 4 at
 * indexes 0 to 3, so each access checks or respects that range first.
 */
#include "ConvertController.h"

#include "Alerts.h"
#include "BatchOptionsRules.h"
#include "BatchWindowSettings.h"
#include "ConvertWindowSettings.h"
#include "Keys.h"
#include "MainQueue.h"
#include "MiscUtils.h"
#include "MiscUtilsPresets.h"
#include "SmallViews.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

using batchui::combo;
using batchui::displayText;
using batchui::named;
using batchui::tr_;

namespace {

// fillPresetMenu() puts the translated form of this text at index 0, and stuurOK() compares the
// menu with the same translation to refuse a run without a preset. Both have to go through tr_(),
// or the comparison fails in a translated interface.
const char* const kSelectPreset = "--- Select a Preset ---";

}  // namespace

ConvertController::ConvertController(QObject* parent) : IConvertController(parent) {
    nbProc_ = batchwin::previewThreads();
}

// The end handler given to runView_.start() captures this object, so the view is shut down while
// the members still exist.
ConvertController::~ConvertController() {
    runView_.shutdown();
}

int ConvertController::determineTypeFichier(const QString& path) {
    return tvbatch::SinglePhotoRun::determineTypeFichier(path);
}

// Method 1 reads index 0 and method 4 index 3; a number outside 1 to 4 gives an empty array
// instead of an access outside tmParam_.
QByteArray ConvertController::tmParam(int method) const {
    return method >= 1 && method <= 4 ? tmParam_[method - 1] : QByteArray();
}

// Creates and lays out the widgets without connecting them; windowDidLoad() does that later. The
// widgets are made without a parent and get one when their layout is installed on a group box or
// on the window, which then deletes them.
QWidget* ConvertController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("convertWindow");
    w->setWindowTitle(tr_("Batch Convert"));

    // ---- source ----
    txtSourcePath = named(new QLineEdit, "txtSourcePath");
    txtSourcePath->setReadOnly(true);
    btnChooseSource = named(new QPushButton(tr_("Choose…")), "btnChooseSource");
    tblFileList = named(new QTableWidget(0, 1), "tblFileList");
    tblFileList->setHorizontalHeaderLabels({tr_("File")});
    tblFileList->horizontalHeaderItem(0)->setData(Qt::UserRole, "listedFileName");
    tblFileList->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tblFileList->verticalHeader()->hide();
    // The row height follows the font: a font 17 pixels high gives rows of 23.
    tblFileList->verticalHeader()->setDefaultSectionSize(tblFileList->fontMetrics().height() + 6);
    tblFileList->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblFileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Focus shows even on an empty list.
    WindowController::showFocusRing(tblFileList);
    // currentOptions() takes the names from fileList_ by row number, so an edited cell would show
    // a name that the run does not use.
    tblFileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    auto* sourceBox = named(new QGroupBox(tr_("Source")), "boxSource");
    auto* sl = new QVBoxLayout(sourceBox);
    auto* row = new QHBoxLayout;
    row->addWidget(txtSourcePath, 1);
    row->addWidget(btnChooseSource);
    sl->addLayout(row);
    sl->addWidget(new QLabel(tr_("Select files to process (none selected: all files)")));
    sl->addWidget(tblFileList, 1);

    // ---- rendering ----
    lblProcess = named(new QLabel(tr_("Process with:")), "lblProcess");
    optProcessPreset = named(new QRadioButton(tr_("Preset")), "optProcessPreset");
    optProcessCustomSettings =
        named(new QRadioButton(tr_("Custom settings")), "optProcessCustomSettings");
    optProcessPreset->setChecked(true);
    cmbPreset = named(new QComboBox, "cmbPreset");
    cmbFilterPresetsByCategory = named(new QComboBox, "cmbFilterPresetsByCategory");
    cmbCustomSettings = named(new QComboBox, "cmbCustomSettings");
    btnSetCustomSettings = named(new QPushButton(tr_("Settings…")), "btnSetCustomSettings");
    chkSaveCustomSettings =
        named(new QCheckBox(tr_("Save custom settings with the results")), "chkSaveCustomSettings");
    auto* renderBox = new QGroupBox(tr_("Rendering"));
    auto* rl = new QGridLayout(renderBox);
    rl->addWidget(lblProcess, 0, 0, 1, 3);
    rl->addWidget(optProcessPreset, 1, 0);
    rl->addWidget(cmbFilterPresetsByCategory, 1, 1);
    rl->addWidget(cmbPreset, 1, 2);
    rl->addWidget(optProcessCustomSettings, 2, 0);
    rl->addWidget(cmbCustomSettings, 2, 1);
    rl->addWidget(btnSetCustomSettings, 2, 2, Qt::AlignLeft);
    rl->addWidget(chkSaveCustomSettings, 3, 1, 1, 2);
    rl->setColumnStretch(2, 1);

    // ---- pre-processing and raw conversion ----
    chkNR = named(new QCheckBox(tr_("Reduce noise")), "chkNR");
    sldNR = named(new WQSlider(Qt::Horizontal), "sldNR");
    // The value is a percentage, and currentOptions() passes it on undivided: the default 100
    // becomes a strength of 100.0, not 1.0.
    sldNR->setRange(10, 200);
    sldNR->setValue(100);
    sldNR->setDefaultValue(100);
    txtNR = named(new QLabel, "txtNR");
    txtNR->setMinimumWidth(40);
    chkCA = named(new QCheckBox(tr_("Reduce chromatic aberrations")), "chkCA");
    lblRaw1 = named(new QLabel(tr_("RAW white balance:")), "lblRaw1");
    lblRaw2 = named(new QLabel(tr_("RAW color space:")), "lblRaw2");
    cmbWB = combo("cmbWB", batchui::whiteBalanceTitles(false), 0);
    cmbOutColor = combo("cmbOutColor", {"sRGB", "Adobe RGB", "ProPhoto RGB"}, 1);
    auto* preBox = new QGroupBox(tr_("Pre-processing"));
    auto* pl = new QGridLayout(preBox);
    pl->addWidget(chkNR, 0, 0);
    auto* nrRow = new QHBoxLayout;
    nrRow->addWidget(sldNR, 1);
    nrRow->addWidget(txtNR);
    pl->addLayout(nrRow, 0, 1);
    pl->addWidget(chkCA, 1, 0, 1, 2);
    pl->addWidget(lblRaw1, 2, 0);
    pl->addWidget(cmbWB, 2, 1);
    pl->addWidget(lblRaw2, 3, 0);
    pl->addWidget(cmbOutColor, 3, 1);

    // ---- output, finishing, destination ----
    cmbSaveLDR = combo("cmbSaveLDR", {"TIFF 16-bit", "TIFF 8-bit", "JPEG"}, 2);
    lblQuality = named(new QLabel(tr_("Quality:")), "lblQuality");
    stpQuality = named(new QSpinBox, "stpQuality");
    // The spin box clamps what setValue() gets to this range, so a quality of 5 would become 10.
    stpQuality->setRange(10, 100);
    stpQuality->setValue(90);
    txtSuffix = named(new QLineEdit, "txtSuffix");
    cmbContrastPreset = combo("cmbContrastPreset", batchui::contrastPresetTitles(), 0);
    cmbSharpenPreset = combo("cmbSharpenPreset", batchui::sharpenPresetTitles(), 0);
    optDestinationCreateInSourceFolder = named(new QRadioButton(tr_("Created in Source Folder")),
                                               "optDestinationCreateInSourceFolder");
    optDestinationCustom = named(new QRadioButton(tr_("Custom Location")), "optDestinationCustom");
    // Radio buttons exclude each other among siblings. The two pairs sit in different group boxes,
    // so a choice of destination leaves the choice between preset and custom settings alone.
    optDestinationCreateInSourceFolder->setChecked(true);
    txtDestPath = named(new QLineEdit, "txtDestPath");
    txtDestPath->setReadOnly(true);
    btnChooseDest = named(new QPushButton(tr_("Choose…")), "btnChooseDest");
    auto* outBox = new QGroupBox(tr_("Output"));
    auto* ol = new QGridLayout(outBox);
    ol->addWidget(new QLabel(tr_("Save as:")), 0, 0);
    ol->addWidget(cmbSaveLDR, 0, 1);
    auto* qualityRow = new QHBoxLayout;
    qualityRow->addWidget(lblQuality);
    qualityRow->addWidget(stpQuality);
    qualityRow->addStretch();
    ol->addLayout(qualityRow, 0, 2);
    ol->addWidget(new QLabel(tr_("Suffix:")), 1, 0);
    ol->addWidget(txtSuffix, 1, 1, 1, 2);
    ol->addWidget(new QLabel(tr_("Contrast:")), 2, 0);
    ol->addWidget(cmbContrastPreset, 2, 1);
    ol->addWidget(new QLabel(tr_("Sharpening:")), 3, 0);
    ol->addWidget(cmbSharpenPreset, 3, 1);
    auto* destBox = named(new QGroupBox(tr_("Destination")), "boxDestination");
    auto* dl = new QGridLayout(destBox);
    dl->addWidget(optDestinationCreateInSourceFolder, 0, 0);
    dl->addWidget(optDestinationCustom, 0, 1);
    dl->addWidget(btnChooseDest, 0, 2);
    dl->addWidget(txtDestPath, 1, 0, 1, 3);

    // ---- report and buttons ----
    runView_.build(tr_("Close"));
    // These are copies of the view's own pointers, so they are taken after build().
    tvwReport = runView_.tvwReport;
    avancementIndicator = runView_.avancementIndicator;
    btnStop = runView_.btnStop;
    btnCancel = runView_.btnCancel;
    btnOK = runView_.btnOK;
    // Escape is the Close button (while it shows: a run has only Stop).
    setCancelButton(btnCancel);

    auto* right = new QVBoxLayout;
    right->addWidget(renderBox);
    right->addWidget(preBox);
    right->addWidget(outBox);
    right->addWidget(destBox);
    right->addStretch();
    auto* top = new QHBoxLayout;
    top->addWidget(sourceBox, 1);
    top->addLayout(right, 1);
    auto* main = new QVBoxLayout(w);
    // The stretch gives additional height to the upper part, where the file list grows with it.
    main->addLayout(top, 1);
    main->addWidget(tvwReport);
    main->addLayout(runView_.buttonRow());
    w->resize(960, 760);
    return w;
}

// When placeWholeOnScreen() returns false the base class shows the window; otherwise the window is
// shown and raised here, without the base class's showWindow().
void ConvertController::showWindow() {
    QWidget* w = window();
    if (!batchui::placeWholeOnScreen(w)) {
        WindowController::showWindow();
    } else {
        w->show();
        w->raise();
        orderFront();
    }
    // The window the user asked for takes the keyboard.
    w->activateWindow();
}

// The order matters. The menus are filled before restoreSettings(), which counts their entries and
// selects among them. The signals are connected last, so restoring does not set off the handlers;
// the four change methods are called by hand instead to bring the enabled states and texts into
// line.
void ConvertController::windowDidLoad() {
    QWidget* w = window();
    batchui::followScheme(w, {txtSourcePath, txtDestPath}, {tblFileList, tvwReport});
    // Source: the stored folder, else the home's Documents folder.
    const QVariantList folders =
        UserDefaults::standard().objectForKey(DefaultsKey::kBatchSingleDefaultFolders).toList();
    // stuurOK() stores the source folder first and the destination second; the first is read back
    // here. The test for an empty list comes before folders[0], which needs at least one entry.
    sourcePath_ = !folders.isEmpty() && !folders[0].toString().isEmpty()
                      ? folders[0].toString()
                      : QDir::home().filePath("Documents");
    txtSourcePath->setText(sourcePath_);
    // The field stays disabled while it shows the initial folder; chooseSource() enables it.
    txtSourcePath->setEnabled(false);
    txtDestPath->clear();
    txtDestPath->setEnabled(false);
    showFileList();
    runView_.idle();
    // The four methods get default parameters first, because restoreSettings() replaces those of
    // one method at most.
    for (int m = 1; m <= 4; ++m) tmParam_[m - 1] = batchwin::defaultParamForMethod(m);
    presetDicoArr_ = convertwin::generatePresetDicoArr();
    buildMenus();
    // This is the state that stands when restoreSettings() returns early for want of stored
    // settings.
    chkNR->setChecked(true);
    restoreSettings();
    changeNR();
    changeProcessType();
    changeSaveLDR();
    changeDestination();

    connect(btnChooseSource, &QPushButton::clicked, this, [this] {
        const QString f = batchui::chooseFolder(
            window(), tr_("Select folder containing source images"), sourcePath_, false);
        // An empty answer from the chooser leaves the source and its listing as they are.
        if (!f.isEmpty()) chooseSource(f);
    });
    connect(btnChooseDest, &QPushButton::clicked, this, [this] {
        const QString f = batchui::chooseFolder(
            window(), tr_("Select destination folder for batch results"), sourcePath_, true);
        if (!f.isEmpty()) chooseCustomizedDest(f);
    });
    for (QRadioButton* b : {optDestinationCreateInSourceFolder, optDestinationCustom})
        connect(b, &QRadioButton::toggled, this, [this] { changeDestination(); });
    // Both buttons of the pair emit toggled at a switch, so the handler runs twice. It derives the
    // states from the buttons as they are, so the second call changes nothing.
    for (QRadioButton* b : {optProcessPreset, optProcessCustomSettings})
        connect(b, &QRadioButton::toggled, this, [this] { changeProcessType(); });
    // The activated signal comes from a choice by the user and not from an index set in code. The
    // format menu below uses currentIndexChanged, which reports both.
    connect(cmbFilterPresetsByCategory, &QComboBox::activated, this,
            [this] { setFilterPresetsByCategory(); });
    connect(btnSetCustomSettings, &QPushButton::clicked, this,
            [this] { clickSetCustomSettings(); });
    connect(cmbSaveLDR, &QComboBox::currentIndexChanged, this, [this] { changeSaveLDR(); });
    connect(chkNR, &QCheckBox::toggled, this, [this] { changeNR(); });
    connect(sldNR, &QSlider::valueChanged, this,
            [this](int v) { txtNR->setText(QString::asprintf("%d%%", v)); });
    connect(btnOK, &QPushButton::clicked, this, [this] { stuurOK(); });
    // Windows leave Return to a focused field, which keeps it so that the
    // user sees what the value did; the suffix shows nothing before a run,
    // so Return there presses Run, the default button, as in a dialog.
    connect(txtSuffix, &QLineEdit::returnPressed, this, [this] {
        if (btnOK->isVisible() && btnOK->isEnabled()) btnOK->click();
    });
    connect(btnStop, &QPushButton::clicked, this, [this] { stopBatch(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { kiesCancel(); });
    // The path is read at the time of the click, so links use the folder that endBatch() stored
    // last.
    connect(tvwReport, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { BatchRunView::linkClicked(url, resPath_); });
}

// An empty title stands for a separator, inserted at count(), which is the end of the menu. A
// separator takes up an index like an ordinary entry, so positions in the menu count it.
void ConvertController::buildMenus() {
    for (const QString& t : MiscUtilsPresets::categoryMenuTitlesFrom(presetDicoArr_)) {
        if (t.isEmpty())
            cmbFilterPresetsByCategory->insertSeparator(cmbFilterPresetsByCategory->count());
        else
            cmbFilterPresetsByCategory->addItem(t);
    }
    cmbCustomSettings->addItems(convertwin::customSettingsTitles());
    fillPresetMenu(presetDicoArr_);
}

// Refills the menu and leaves it on the prompt, so a change of category drops the earlier choice
// and stuurOK() asks for a new one.
void ConvertController::fillPresetMenu(const QVariantList& entries) {
    // Clearing and refilling move the current index to -1 and back to 0; the blocker keeps these
    // steps from being reported as changes. It lasts until the method returns.
    const QSignalBlocker block(cmbPreset);
    cmbPreset->clear();
    cmbPreset->addItem(tr_(kSelectPreset));
    for (const QString& t : batchwin::presetMenuTitles(entries)) {
        if (t.isEmpty())
            cmbPreset->insertSeparator(cmbPreset->count());
        else
            cmbPreset->addItem(t);
    }
    cmbPreset->setCurrentIndex(0);
}

// Filters from the full list presetDicoArr_, not from what the menu shows, so going from one
// category to another loses no presets.
QVariantList ConvertController::filteredPresetDicoList() const {
    return batchwin::filteredPresets(presetDicoArr_, cmbFilterPresetsByCategory->currentText());
}

void ConvertController::setFilterPresetsByCategory() {
    fillPresetMenu(filteredPresetDicoList());
}

// Without the wish to keep settings, or without stored ones, the method returns before it touches
// a widget and the defaults stand.
void ConvertController::restoreSettings() {
    convertwin::ConvertSettings s;
    UserDefaults& d = UserDefaults::standard();
    const QVariant stored = d.objectForKey(DefaultsKey::kBatchSingleSettings);
    if (!d.isNo(DefaultsKey::kBatchStickySettings) && stored.isValid()) {
        // The titles and entry counts of the menus go along with the stored map, because the
        // indexes that come back are applied to these menus. The preset menu is still unfiltered
        // at this point, as buildMenus() left it.
        convertwin::MenuCounts counts;
        for (int i = 0; i < cmbPreset->count(); ++i) counts.presetTitles << cmbPreset->itemText(i);
        counts.customSettings = cmbCustomSettings->count();
        counts.saveLDR = cmbSaveLDR->count();
        counts.outColor = cmbOutColor->count();
        // The spin box is set from s further down, so its present value goes in beforehand.
        s.jpegQuality = stpQuality->value();
        convertwin::restoreSettings(stored.toMap(), counts, s);
    } else {
        return;
    }
    (s.processType == 1 ? optProcessCustomSettings : optProcessPreset)->setChecked(true);
    cmbPreset->setCurrentIndex(s.presetIndex);
    cmbCustomSettings->setCurrentIndex(s.customIndex);
    // Outside 1 to 4 no parameters are taken over and the current method stays. Method 3, for
    // example, replaces the array at index 2.
    if (s.customMethod >= 1 && s.customMethod <= 4) {
        tmParam_[s.customMethod - 1] = s.customParam;
        curMethod_ = s.customMethod;
    }
    chkCA->setChecked(s.reduceCA);
    chkNR->setChecked(s.noiseReduction);
    cmbOutColor->setCurrentIndex(s.outColor);
    cmbSaveLDR->setCurrentIndex(s.saveFormatLDR);
    stpQuality->setValue(s.jpegQuality);
    chkSaveCustomSettings->setChecked(s.saveCustomSettingsXMP);
}

void ConvertController::saveBatchSettings() {
    // The result is not used; the call stands ahead of the first use of the widget pointers, which
    // loadWindow() sets.
    window();
    convertwin::ConvertSettings s;
    s.processType = optProcessCustomSettings->isChecked() ? 1 : 0;
    s.presetIndex = cmbPreset->currentIndex();
    // The index counts positions in the menu as filtered at this moment, so the title is stored
    // with it to tell which preset was meant.
    s.presetTitle = cmbPreset->currentText();
    s.presetCategoryFilter = cmbFilterPresetsByCategory->currentIndex();
    s.customIndex = cmbCustomSettings->currentIndex();
    // For a method outside 1 to 4 the custom fields keep the initial values of ConvertSettings,
    // and tmParam_ is not read.
    if (curMethod_ >= 1 && curMethod_ <= 4) {
        s.customMethod = curMethod_;
        s.customParam = tmParam_[curMethod_ - 1];
    }
    s.saveFormatLDR = cmbSaveLDR->currentIndex();
    s.jpegQuality = stpQuality->value();
    s.noiseReduction = chkNR->isChecked();
    s.reduceCA = chkCA->isChecked();
    s.wb = cmbWB->currentIndex();
    s.outColor = cmbOutColor->currentIndex();
    s.saveCustomSettingsXMP = chkSaveCustomSettings->isChecked();
    UserDefaults& d = UserDefaults::standard();
    d.setObject(DefaultsKey::kBatchSingleSettings,
                convertwin::settingsDictionary(s, QCoreApplication::applicationVersion()));
    d.synchronize();
}

// Reached through the main queue from the run's settingsRendered callback. It stores the settings
// under the key of their method and makes that method current; tmParam_ itself is updated in
// endBatch(), from the run's options.
void ConvertController::saveSettingsTM(int method, const QByteArray& settings) {
    if (method < 1 || method > 4) return;
    curMethod_ = method;
    UserDefaults& d = UserDefaults::standard();
    d.setObject(DefaultsKey::previousRenderingMethodBatch(method), settings);
    d.synchronize();
}

// ---- source, listing, destination ----

void ConvertController::showFileList() {
    tblFileList->clearSelection();
    hasHDRfiles_ = 0;
    const QDir dir(sourcePath_);
    if (sourcePath_.isEmpty() ||
        dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty())
        return;
    // Only files whose type code passes convertible() are listed. Codes 10 to 99 count as raw, and
    // 100 and 101 add to hasHDRfiles_: files with codes 10, 25 and 100 give two raws and one HDR
    // file.
    QStringList kept;
    int raws = 0;
    for (const QString& path : tvbatch::listRegularFiles(sourcePath_)) {
        const int code = determineTypeFichier(path);
        if (tvbatch::SinglePhotoRun::convertible(code)) {
            kept << QFileInfo(path).fileName();
            if (code < 100 && code >= 10) ++raws;
            if (code == 100 || code == 101) ++hasHDRfiles_;
        }
    }
    fileList_ = kept;  // listRegularFiles sorts numerically
    // The others are listed and converted; these are named, not left out
    // with no word.
    if (const QStringList refused = tvbatch::SinglePhotoRun::refusedPhotographs(sourcePath_);
        !refused.isEmpty())
        Alerts::show(tr_("Error"),
                     tvbatch::fmt("The photographs below in the folder %@ cannot be converted: "
                                  "their names are not valid UTF-8, and the batch cannot find a "
                                  "file again by a name it cannot keep. Rename them, then choose "
                                  "the folder again.\n%@",
                                  {sourcePath_, refused.join('\n')}),
                     tr_("OK"));
    // Row r shows fileList_[r], and currentOptions() turns selected rows back into names by this
    // rule. The table owns the items it is given and deletes those they replace.
    tblFileList->setRowCount(int(fileList_.size()));
    for (int r = 0; r < tblFileList->rowCount(); ++r)
        tblFileList->setItem(r, 0, new QTableWidgetItem(fileList_[r]));
    // The raw conversion choices apply to raw files, so a single one in the listing enables them.
    for (QWidget* w : std::initializer_list<QWidget*>{cmbWB, cmbOutColor, lblRaw1, lblRaw2})
        w->setEnabled(raws > 0);
}

void ConvertController::chooseSource(const QString& folder) {
    window();
    sourcePath_ = folder;
    txtSourcePath->setText(folder);
    txtSourcePath->setEnabled(true);
    // The listing comes from sourcePath_, so it follows the assignment above. The destination is
    // refreshed too, since it depends on the source folder.
    showFileList();
    changeDestination();
}

void ConvertController::chooseCustomizedDest(const QString& folder) {
    window();
    destPath_ = folder;
    // The folder is stored before this line because checking the button can run
    // changeDestination() at once. If the button was already checked no signal comes, and the call
    // below shows the new folder.
    optDestinationCustom->setChecked(true);
    changeDestination();
}

void ConvertController::changeDestination() {
    batchui::changeDestination(optDestinationCustom, txtDestPath, btnChooseDest, sourcePath_,
                               destPath_);
}

void ConvertController::changeProcessType() {
    const bool preset = optProcessPreset->isChecked();
    cmbPreset->setEnabled(preset);
    cmbFilterPresetsByCategory->setEnabled(preset);
    cmbCustomSettings->setEnabled(!preset);
    btnSetCustomSettings->setEnabled(!preset);
    chkSaveCustomSettings->setEnabled(!preset);
    // The tick is removed, not just disabled, so currentOptions() reports false with a preset.
    // Going back to custom settings does not bring it back.
    if (preset) chkSaveCustomSettings->setChecked(false);
}

void ConvertController::changeSaveLDR() {
    const bool jpeg = cmbSaveLDR->currentIndex() == 2;
    stpQuality->setEnabled(jpeg);
    lblQuality->setEnabled(jpeg);
}

void ConvertController::changeNR() {
    MiscUtils::enableWithTick(chkNR, {sldNR, txtNR});
    // The slider's signal reports changes of value only, so the text is also set here; at loading
    // this gives the label its first text.
    txtNR->setText(QString::asprintf("%d%%", sldNR->value()));
}

int ConvertController::colorTemperature() const {
    return batchwin::temperatureForIndex(cmbWB->currentIndex());
}

// ---- presets and custom settings ----

QVariantMap ConvertController::getPresetDicoForPresetName(const QString& name,
                                                          const QString& settingType) const {
    // A preset is looked up in the full list, whatever category is shown. Custom settings are put
    // together from tmParam_ under the same four keys, so a caller can read both alike; an empty
    // map means that nothing was found.
    if (settingType == "Preset") return batchwin::presetEntryNamed(presetDicoArr_, name);
    if (settingType == "Custom Settings") {
        const int m = tvbatch::SinglePhotoRun::hdrProcessingMethodFromTitle(name);
        if (m >= 1 && m <= 4 && !tmParam_[m - 1].isEmpty())
            return {{"PresetName", convertwin::methodName(m)},
                    {"PresetMethod", m},
                    {"PresetParam", tmParam_[m - 1]},
                    {"SettingType", "Custom Settings"}};
    }
    return {};
}

void ConvertController::clickSetCustomSettings() {
    const int m =
        tvbatch::SinglePhotoRun::hdrProcessingMethodFromTitle(cmbCustomSettings->currentText());
    // A title without a method from 1 to 4, or a method without parameters, opens no panel.
    if (m < 1 || m > 4 || tmParam_[m - 1].isEmpty()) return;
    QVariantMap answer;
    const int code = batchui::runSettingsPanel(
        {{"PresetMethod", m}, {"IsSinglePhoto", 1}, {"PresetParam", tmParam_[m - 1]}}, {}, answer);
    adjustmentPanelDidEnd(code, answer);
}

// The method becomes current for 1 to 19 whatever the return code. Parameters are taken over under
// stricter terms: code 1, a method from 1 to 4 that has a place in tmParam_, and at least 240
// bytes. An answer of 200 bytes leaves the old ones.
void ConvertController::adjustmentPanelDidEnd(int returnCode, const QVariantMap& answer) {
    const int m = answer.value("PresetMethod").toInt();
    if (m >= 1 && m <= 19) curMethod_ = m;
    const QByteArray param = answer.value("PresetParam").toByteArray();
    if (returnCode == 1 && m >= 1 && m <= 4 && param.size() >= 240) tmParam_[m - 1] = param;
}

// Copies the state of the window into a plain structure, so that the run can work without touching
// widgets. Changes made in the window afterwards do not reach a run already started.
tvbatch::ConvertOptions ConvertController::currentOptions() const {
    tvbatch::ConvertOptions o;
    o.sourcePath = sourcePath_;
    o.destPath = destPath_;
    o.destinationCreateInSourceFolder = optDestinationCreateInSourceFolder->isChecked();
    o.destinationCustom = optDestinationCustom->isChecked();
    o.fileList = fileList_;
    // With no row selected selectedFiles stays empty, which the label above the list describes as
    // a choice of all files.
    QList<int> rows;
    for (const QModelIndex& i : tblFileList->selectionModel()->selectedRows()) rows << i.row();
    // The selection need not come in row order: rows picked as 5, then 2, are sorted to 2, 5, so
    // the names follow the listing.
    std::sort(rows.begin(), rows.end());
    for (int r : rows)
        if (r >= 0 && r < fileList_.size()) o.selectedFiles << fileList_[r];
    o.processPreset = optProcessPreset->isChecked();
    o.processCustomSettings = optProcessCustomSettings->isChecked();
    if (o.processPreset) {
        const QVariantMap e = getPresetDicoForPresetName(cmbPreset->currentText(), "Preset");
        if (e.isEmpty())
            qWarning("** getPresetDicoForPresetName %s returned nil",
                     qUtf8Printable(cmbPreset->currentText()));
        // Missing keys read as 0 or as empty values, so an entry that was not found gives method 0
        // with an empty name and parameters.
        o.preset = {e.value("PresetMethod").toInt(), e.value("PresetName").toString(),
                    e.value("SettingType").toString(), e.value("PresetParam").toByteArray()};
    }
    o.customSettingsTitle = cmbCustomSettings->currentText();
    // The run gets its own copies and may change them; endBatch() copies them back.
    for (int i = 0; i < 4; ++i) o.tmParam[i] = tmParam_[i];
    o.saveLDR = cmbSaveLDR->currentIndex();
    o.suffix = txtSuffix->text();
    o.reduceCA = chkCA->isChecked();
    o.noiseReduction = chkNR->isChecked();
    o.nrStrength = float(sldNR->value());
    o.outColor = cmbOutColor->currentIndex();
    o.colorTemperature = colorTemperature();
    o.saveCustomSettings = chkSaveCustomSettings->isChecked();
    o.jpegQuality = stpQuality->value();
    o.contrastPreset = cmbContrastPreset->currentText();
    o.sharpenPreset = cmbSharpenPreset->currentText();
    o.nbProc = nbProc_;
    return o;
}

// ---- run ----

void ConvertController::stuurOK() {
    window();
    // A second start while a run is going is ignored, so run_ is not replaced under it.
    if (isRunning()) return;
    if (optProcessPreset->isChecked() && cmbPreset->currentText() == tr_(kSelectPreset)) {
        Alerts::show(tr_("No Preset selected"),
                     tr_("Please select an item on the Preset pop-up menu list."), "OK");
        return;
    }
    const QString suffix = txtSuffix->text();
    // The length counts UTF-16 units, as does left() below, so a character outside the basic plane
    // counts as two.
    if (suffix.size() > batchwin::kMaxSuffixLength) {
        const int answer = batchui::ask(
            tr_("Note"),
            tr_("The suffix you entered is %1 characters long.  It will be shortened to the "
                "first 32 characters.\r\n")
                .arg(suffix.size()),
            {"OK", "Cancel"});
        // The answer is the index of the button. Anything but 0 (OK) gives up the start and leaves
        // the suffix as typed.
        if (answer != 0) return;
        // The shortened text goes back into the field, because currentOptions() reads the suffix
        // from there.
        txtSuffix->setText(suffix.left(batchwin::kMaxSuffixLength));
    }
    auto run = std::make_shared<tvbatch::SinglePhotoRun>();
    // The guard turns null when the controller is destroyed. It is tested inside the queued call,
    // at the time that runs, since the window may go between queuing and running; method and
    // settings are captured by value for the same reason.
    QPointer<ConvertController> guard(this);
    run->settingsRendered = [guard](int method, const QByteArray& settings) {
        MainQueue::async([guard, method, settings] {
            if (guard) guard->saveSettingsTM(method, settings);
        });
    };
    // From here on destPath_ is the folder in use in both cases, so the folder test, the stored
    // pair and the options agree. It has to come before currentOptions().
    if (optDestinationCreateInSourceFolder->isChecked()) destPath_ = sourcePath_;
    // The folders and settings are stored once the folders are usable (the
    // run checks them again and reports what is wrong).
    if (!sourcePath_.isEmpty() && QFileInfo(destPath_).isDir()) {
        UserDefaults& d = UserDefaults::standard();
        d.setObject(DefaultsKey::kBatchSingleDefaultFolders, QVariantList{sourcePath_, destPath_});
        saveBatchSettings();
    }
    run->options = currentOptions();
    // The method travels with the run and comes back in endBatch(), because rendering can change
    // it.
    run->curMethod = curMethod_;
    run_ = run;
    // The three functions hold the run by shared pointer, so it outlives run_ as long as one of
    // them exists. A stop stores its value in the run's flag, which leaves it to the run to end.
    runView_.start(
        this, window(), run->report, [run] { return run->runBatch(); },
        [this, run](const tvbatch::RunCounts& counts) { endBatch(run, counts); },
        [run](int how) { run->stopBatch.store(how); });
}

void ConvertController::endBatch(const std::shared_ptr<tvbatch::SinglePhotoRun>& run,
                                 const tvbatch::RunCounts& counts) {
    // With the sink removed, the summary appended below goes into the report's text alone, and
    // finish() hands the view that text as a whole.
    run->report.setSink({});
    // Kept in the controller because links in the report are clicked after the run is gone.
    resPath_ = run->resPath;
    // A preset of a tone-mapping method leaves its settings as that
    // method's custom settings.
    curMethod_ = run->curMethod;
    // An array below 240 bytes leaves the window's own parameters in place, the same limit as in
    // adjustmentPanelDidEnd().
    for (int i = 0; i < 4; ++i)
        if (run->options.tmParam[i].size() >= 240) tmParam_[i] = run->options.tmParam[i];
    // The parameter refers to the pointer captured by the end handler, not to run_, so the run
    // stays usable below.
    run_.reset();
    // A window closed during the run goes now: its report and an alert
    // after it say what the run left.
    const QString summary =
        runView_.closing() ? BatchRunView::closedRunSummary(counts, resPath_) : QString();
    // The summary is empty unless the window is closing. It has to start on its own line: a report
    // ending in "done" gets "\r\n" in front of it, one ending in a line feed does not.
    if (!summary.isEmpty())
        run->report.append(run->report.text().endsWith('\n') ? summary : "\r\n" + summary);
    // The results are linked whenever files were processed, also after a
    // stop.
    if (runView_.finish(window(), run->report.text(),
                        counts.processed > 0 ? resPath_ : QString())) {
        // What follows the close uses the counts and the local summary, no members of the
        // controller.
        close();
        BatchRunView::alertClosedRun(counts, summary);
    }
}

void ConvertController::stopBatch() {
    runView_.stop();
}

// During a run this button does nothing; the run is ended through Stop or by closing the window.
void ConvertController::kiesCancel() {
    if (isRunning()) return;
    close();
}

// The view decides, since a close asked for during a run has to wait: endBatch() sees closing()
// and closes the window once the run has ended.
bool ConvertController::windowShouldClose() {
    return runView_.shouldClose();
}
