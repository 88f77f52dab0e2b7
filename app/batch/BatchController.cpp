/*
 * Runs the bracketed batch window: it builds the controls, lists the photographs of a folder or a
 * choice of files as sets, and starts a run over them. The controls hold most of the state;
 * settingsFromControls reads them for storage, currentOptions for listing and for the run. A
 * change of source or sets goes through relist, which fills lists_, then refilter, which narrows
 * it, and reloadFileTable, which shows it. stuurOK checks the choices and gives the run its own
 * copy of options and lists, and endBatch takes the results back. The control pointers are set in
 * loadWindow, so the window must be loaded before they are used.
 */
#include "BatchController.h"

#include "Alerts.h"
#include "BatchAdvancedPanel.h"
#include "BatchMergePanel.h"
#include "BatchNamingPanel.h"
#include "BatchOptionsRules.h"
#include "BatchRawPreview.h"
#include "BatchRenderingsPanel.h"
#include "BatchWidgets.h"
#include "FilePanels.h"
#include "FileUtils.h"
#include "Keys.h"
#include "MiscUtils.h"
#include "MiscUtilsPresets.h"
#include "ShellControllers.h"
#include "SmallViews.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WindowController.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QTableWidget>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

namespace {

using batchui::combo;
using batchui::displayText;
using batchui::named;
using batchui::tr_;

// This is the first entry of the preset menu and also the text stuurOK compares with to see that
// no preset was chosen. Both sides pass it through tr_, so the comparison holds in a translated
// window too; a second copy of the wording could drift apart from it.
const char* const kSelectPreset = "--- Select a Preset ---";

}  // namespace

void BatchController::setFolderOpener(FolderOpener opener) {
    batchui::setFolderOpener(std::move(opener));
}

BatchController::BatchController(QObject* parent) : IBatchController(parent) {
    // The preset menu, the category menus and the lookups by title all work from this one list, so
    // a title shown in a menu can be found again.
    presetDicoArr_ = batchwin::generatePresetDicoArr();
    const qint64 cores = UserDefaults::standard().integerForKey(DefaultsKey::kMaxNumberOfCores, 0);
    // The result lies from 1 to 32: a missing key reads as 0 and gives 1, a stored 64 gives 32.
    // The clamp works on 64 bits, so a huge stored number is cut down before the cast to int and
    // cannot wrap.
    nbProc_ = int(std::clamp<qint64>(cores, 1, 32));
}

BatchController::~BatchController() {
    // The run view holds callbacks from stuurOK that use this controller, so it is shut down while
    // the other members still exist.
    runView_.shutdown();
}

void BatchController::showWindow() {
    QWidget* w = window();
    // A second Batch Processing window goes beside the front-most one, not
    // exactly over it, where closing either would look like nothing
    // happened.
    const QWidget* last = nullptr;
    // The first match ends the search, so the result rests on the front-to-back order of the
    // controllers. This window itself, hidden windows and windows of another kind are passed over.
    for (WindowController* c : WindowController::orderedControllers())
        if (c != this && c->windowNibName() == windowNibName() && c->isVisible()) {
            last = c->window();
            break;
        }
    // Whole on the free area, the window manager's frame included; offscreen
    // (the window tests) there is nothing to place it on.
    if (!batchui::placeWholeOnScreen(w, last)) {
        WindowController::showWindow();
    } else {
        w->show();
        w->raise();
        orderFront();
    }
    // The window the user asked for takes the keyboard.
    w->activateWindow();
}

// Makes the widgets group by group and lays them out. Nothing is connected here and no stored
// setting is read; windowDidLoad does both afterwards, so the values set here are starting states
// that applySettings may replace.
QWidget* BatchController::loadWindow() {
    auto* w = new QWidget;
    w->setObjectName("batchWindow");
    w->setWindowTitle(tr_("Batch Processing"));

    // ---- sources and sets ----
    optSelectFolder = named(new QRadioButton(tr_("Folder")), "optSelectFolder");
    optSelectFiles = named(new QRadioButton(tr_("Files")), "optSelectFiles");
    optSelectFolder->setChecked(true);
    btnChooseSource = named(new QPushButton(tr_("Choose…")), "btnChooseSource");
    lblSourcePath = named(new QLabel, "lblSourcePath");
    lblSourcePath->setTextInteractionFlags(Qt::TextSelectableByMouse);
    chkSubfolder = named(new QCheckBox(tr_("Process subfolders")), "chkSubfolder");
    cmbSubfolderProcess =
        combo("cmbSubfolderProcess",
              {tr_("Each subfolder on its own"), tr_("Subfolders interleaved")}, 0);
    cmbFilter = combo("cmbFilter", {tr_("All"), "TIFF", "JPEG", "PSD", "RAW"}, 0);
    tblFileList = named(new QTableWidget(0, 2), "tblFileList");
    tblFileList->setHorizontalHeaderLabels({tr_("File"), tr_("Set")});
    tblFileList->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    tblFileList->horizontalHeader()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    tblFileList->verticalHeader()->hide();
    tblFileList->verticalHeader()->setDefaultSectionSize(tblFileList->fontMetrics().height() + 6);
    tblFileList->setSelectionBehavior(QAbstractItemView::SelectRows);
    tblFileList->setSelectionMode(QAbstractItemView::ExtendedSelection);
    tblFileList->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // Focus shows even on an empty list.
    WindowController::showFocusRing(tblFileList);
    thumbView = named(new QLabel, "thumbView");
    thumbView->setFixedSize(160, 160);
    thumbView->setAlignment(Qt::AlignCenter);
    thumbView->setFrameShape(QFrame::StyledPanel);
    btnRemove = named(new QPushButton(tr_("Remove")), "btnRemove");
    btnRemove->setEnabled(false);
    btnStandardBrackets = named(new QRadioButton(tr_("Standard")), "btnStandardBrackets");
    btnAdvancedBrackets = named(new QRadioButton(tr_("Advanced")), "btnAdvancedBrackets");
    btnStandardBrackets->setChecked(true);
    QStringList brackets{tr_("All")};
    for (int i = 2; i <= 19; ++i) brackets << QString::number(i);
    // The index is what gets stored and passed on, not the number: index 0 puts all files in one
    // set and index i means i + 1 frames. The start index 2 is therefore a set of 3.
    cmbBrackets = combo("cmbBrackets", brackets, 2);
    lblStandardBrackets = named(new QLabel, "lblStandardBrackets");
    lblStandardBrackets->setWordWrap(true);
    btnAdvancedOptions = named(new QPushButton(tr_("Options…")), "btnAdvancedOptions");
    btnAdvancedOptions->setEnabled(false);
    lblAdvancedSelection = named(new QLabel, "lblAdvancedSelection");
    lblAdvancedSelection->setWordWrap(true);
    lblAdvancedSelection->hide();

    auto* sourceBox = new QGroupBox(tr_("Source"));
    auto* sl = new QVBoxLayout(sourceBox);
    auto* row = new QHBoxLayout;
    // Radio buttons with the same parent exclude each other, so these pairs depend on the group
    // box their layout puts them in: Folder and Files here, Standard and Advanced in the next box.
    row->addWidget(optSelectFolder);
    row->addWidget(optSelectFiles);
    row->addStretch();
    row->addWidget(btnChooseSource);
    sl->addLayout(row);
    sl->addWidget(lblSourcePath);
    row = new QHBoxLayout;
    row->addWidget(chkSubfolder);
    row->addWidget(cmbSubfolderProcess);
    row->addStretch();
    row->addWidget(new QLabel(tr_("Show:")));
    row->addWidget(cmbFilter);
    sl->addLayout(row);
    row = new QHBoxLayout;
    row->addWidget(tblFileList, 1);
    auto* thumbCol = new QVBoxLayout;
    thumbCol->addWidget(thumbView);
    thumbCol->addWidget(btnRemove);
    thumbCol->addStretch();
    row->addLayout(thumbCol);
    sl->addLayout(row, 1);
    auto* setsBox = new QGroupBox(tr_("Bracketed sets"));
    auto* bl = new QGridLayout(setsBox);
    bl->addWidget(btnStandardBrackets, 0, 0);
    bl->addWidget(cmbBrackets, 0, 1);
    bl->addWidget(lblStandardBrackets, 0, 2);
    bl->addWidget(btnAdvancedBrackets, 1, 0);
    bl->addWidget(btnAdvancedOptions, 1, 1);
    bl->addWidget(lblAdvancedSelection, 1, 2);
    bl->setColumnStretch(2, 1);

    // ---- renderings ----
    optProcessOnce = named(new QRadioButton(tr_("One preset")), "optProcessOnce");
    optProcessMultiple = named(new QRadioButton(tr_("Several renderings")), "optProcessMultiple");
    optProcessOnce->setChecked(true);
    cmbPreset = named(new QComboBox, "cmbPreset");
    QStringList categories;
    for (const QString& t : MiscUtilsPresets::categoryMenuTitlesFrom(presetDicoArr_))
        categories << t;
    cmbFilterPresetsByCategory1 = combo("cmbFilterPresetsByCategory1", categories, 0);
    btnAddUpdateSettings = named(new QPushButton(tr_("Add/Update…")), "btnAddUpdateSettings");
    chkSaveCustomSettings =
        named(new QCheckBox(tr_("Save custom settings")), "chkSaveCustomSettings");
    lblProcessWith = named(new QLabel(tr_("Process with:")), "lblProcessWith");
    auto* renderBox = new QGroupBox(tr_("Renderings"));
    auto* rl = new QGridLayout(renderBox);
    rl->addWidget(lblProcessWith, 0, 0, 1, 3);
    rl->addWidget(optProcessOnce, 1, 0);
    rl->addWidget(cmbFilterPresetsByCategory1, 1, 1);
    rl->addWidget(cmbPreset, 1, 2);
    rl->addWidget(optProcessMultiple, 2, 0);
    rl->addWidget(btnAddUpdateSettings, 2, 1);
    rl->addWidget(chkSaveCustomSettings, 2, 2);
    rl->setColumnStretch(2, 1);

    // ---- destination and output ----
    optDestinationCreateInSourceFolder = named(new QRadioButton(tr_("Created in Source Folder")),
                                               "optDestinationCreateInSourceFolder");
    optDestinationCustom = named(new QRadioButton(tr_("Custom Location")), "optDestinationCustom");
    optDestinationCreateInSourceFolder->setChecked(true);
    txtDestPath = named(new QLineEdit, "txtDestPath");
    txtDestPath->setReadOnly(true);
    btnChooseDest = named(new QPushButton(tr_("Choose…")), "btnChooseDest");
    // changeSaveFormat enables the quality for index 2, JPEG, and the index is also what is
    // stored. A new format must not move the ones already there.
    selSaveAs = combo("selSaveAs", {"TIFF 16-bit", "TIFF 8-bit", "JPEG"}, 2);
    stpQuality = named(new QSpinBox, "stpQuality");
    stpQuality->setRange(10, 100);
    stpQuality->setValue(90);
    lblQuality = named(new QLabel(tr_("Quality:")), "lblQuality");
    chkGenerateHDR = named(new QCheckBox(tr_("Also save the merged HDR image")), "chkGenerateHDR");
    lblSaveHDR = named(new QLabel(tr_("HDR file:")), "lblSaveHDR");
    selSaveHDR = combo("selSaveHDR", {"Radiance (.hdr)", "OpenEXR (.exr)"}, 0);
    chkSkipTonemapping = named(new QCheckBox(tr_("Skip the renderings")), "chkSkipTonemapping");
    chkForceEV = named(new QCheckBox(tr_("Exposure spacing:")), "chkForceEV");
    // Index 7 is the entry "2". currentOptions passes on the index and not the text, so the order
    // of the entries is part of their meaning.
    cmbEV = combo("cmbEV",
                  {"1/3", "1/2", "2/3", "1", "1 1/3", "1 1/2", "1 2/3", "2", "2 1/3", "2 1/2",
                   "2 2/3", "3", "3 1/3", "3 1/2", "3 2/3", "4"},
                  7);
    optEVWithExif = named(new QRadioButton(tr_("when exposure data is missing")), "optEVWithExif");
    optEVWithoutExif = named(new QRadioButton(tr_("always")), "optEVWithoutExif");
    // These two buttons share a group box with the destination pair. Without a group of their own
    // all four would exclude each other, and picking "always" would untick the destination.
    // currentOptions reads the ids 0 and 1 back.
    mtrEV = new QButtonGroup(w);
    mtrEV->setObjectName("mtrEV");
    mtrEV->addButton(optEVWithExif, 0);
    mtrEV->addButton(optEVWithoutExif, 1);
    optEVWithExif->setChecked(true);
    btnNaming = named(new QPushButton(tr_("Naming…")), "btnNaming");
    auto* outBox = new QGroupBox(tr_("Destination and output"));
    auto* ol = new QGridLayout(outBox);
    ol->addWidget(optDestinationCreateInSourceFolder, 0, 0);
    ol->addWidget(optDestinationCustom, 0, 1);
    ol->addWidget(btnChooseDest, 0, 2);
    ol->addWidget(txtDestPath, 1, 0, 1, 3);
    ol->addWidget(new QLabel(tr_("Save as:")), 2, 0);
    ol->addWidget(selSaveAs, 2, 1);
    auto* qualityRow = new QHBoxLayout;
    qualityRow->addWidget(lblQuality);
    qualityRow->addWidget(stpQuality);
    qualityRow->addStretch();
    ol->addLayout(qualityRow, 2, 2);
    ol->addWidget(chkGenerateHDR, 3, 0, 1, 2);
    ol->addWidget(chkSkipTonemapping, 3, 2);
    ol->addWidget(lblSaveHDR, 4, 0);
    ol->addWidget(selSaveHDR, 4, 1);
    ol->addWidget(btnNaming, 4, 2, Qt::AlignRight);
    ol->addWidget(chkForceEV, 5, 0);
    ol->addWidget(cmbEV, 5, 1);
    auto* evRow = new QHBoxLayout;
    evRow->addWidget(optEVWithExif);
    evRow->addWidget(optEVWithoutExif);
    evRow->addStretch();
    ol->addLayout(evRow, 6, 0, 1, 3);

    // ---- merge options: a sheet of their own ----
    merge_ = new BatchMergePanel(w);
    // The merge panel makes these controls, and the members here are second pointers to the same
    // widgets. Settings can so be read and restored without going through the panel, but the
    // pointers are good only as long as merge_ is.
    chkAlign = merge_->chkAlign;
    chkCrop = merge_->chkCrop;
    chkPerspective = merge_->chkPerspective;
    sldAlignmentShift = merge_->sldAlignmentShift;
    txtAlignmentShift = merge_->txtAlignmentShift;
    chkGhost = merge_->chkGhost;
    sldDeghostingStrength = merge_->sldDeghostingStrength;
    txtDeghostingStrength = merge_->txtDeghostingStrength;
    lblDeghostingStrength = merge_->lblDeghostingStrength;
    cmbDeghostingBaseExposure = merge_->cmbDeghostingBaseExposure;
    chkNR = merge_->chkNR;
    cmbWhoNR = merge_->cmbWhoNR;
    sldNR = merge_->sldNR;
    txtNR = merge_->txtNR;
    chkCA = merge_->chkCA;
    cmbWB = merge_->cmbWB;
    txtTemperature = merge_->txtTemperature;
    cmbOutColor = merge_->cmbOutColor;
    chkLensCorrection = merge_->chkLensCorrection;
    btnPreviewWB = merge_->btnPreviewWB;
    btnMergeOptions = named(new QPushButton(tr_("Merge Options…")), "btnMergeOptions");
    naming_ = new BatchNamingPanel(w);

    // ---- finishing and resizing ----
    cmbContrastPreset = combo("cmbContrastPreset", batchui::contrastPresetTitles(), 0);
    cmbSharpenPreset = combo("cmbSharpenPreset", batchui::sharpenPresetTitles(), 0);
    chkResizeOutput = named(new QCheckBox(tr_("Resize")), "chkResizeOutput");
    txtResizeToWidth = named(new QLineEdit("1000"), "txtResizeToWidth");
    txtResizeToHeight = named(new QLineEdit("1000"), "txtResizeToHeight");
    chkProportionalResizeShortEdge =
        named(new QCheckBox(tr_("Proportional")), "chkProportionalResizeShortEdge");
    auto* finishBox = new QGroupBox(tr_("Merge, finishing and size"));
    auto* fl = new QGridLayout(finishBox);
    fl->addWidget(btnMergeOptions, 0, 0);
    auto* finishRow = new QHBoxLayout;
    finishRow->addWidget(new QLabel(tr_("Contrast:")));
    finishRow->addWidget(cmbContrastPreset, 1);
    finishRow->addWidget(new QLabel(tr_("Sharpening:")));
    finishRow->addWidget(cmbSharpenPreset, 1);
    fl->addLayout(finishRow, 1, 0, 1, 2);
    fl->addWidget(chkResizeOutput, 2, 0);
    auto* sizeRow = new QHBoxLayout;
    sizeRow->addWidget(new QLabel(tr_("Long edge:")));
    sizeRow->addWidget(txtResizeToWidth);
    sizeRow->addWidget(new QLabel(tr_("Short edge:")));
    sizeRow->addWidget(txtResizeToHeight);
    sizeRow->addWidget(chkProportionalResizeShortEdge);
    fl->addLayout(sizeRow, 2, 1);

    // ---- report and buttons ----
    runView_.build(tr_("Cancel"));
    // These are again pointers to widgets made elsewhere, here by build() of the run view, which
    // therefore has to come before this and before buttonRow() goes into the layout.
    tvwReport = runView_.tvwReport;
    avancementIndicator = runView_.avancementIndicator;
    btnStop = runView_.btnStop;
    btnCancel = runView_.btnCancel;
    btnOK = runView_.btnOK;
    // Escape is the Cancel button (while it shows: a run has only Stop).
    setCancelButton(btnCancel);

    auto* left = new QVBoxLayout;
    left->addWidget(sourceBox, 1);
    left->addWidget(setsBox);
    auto* right = new QVBoxLayout;
    right->addWidget(renderBox);
    right->addWidget(outBox);
    right->addWidget(finishBox);
    right->addStretch();
    auto* top = new QHBoxLayout;
    top->addLayout(left, 1);
    top->addLayout(right, 1);
    auto* main = new QVBoxLayout(w);
    main->addLayout(top, 1);
    main->addWidget(tvwReport);
    main->addLayout(runView_.buttonRow());
    w->resize(1040, 820);
    return w;
}

// The order matters: the menus are filled before stored indexes are applied to them, and the
// signals are connected after that, so restoring the many controls does not list the folder at
// each change. One listing at the end does the work.
void BatchController::windowDidLoad() {
    QWidget* w = window();
    // The sheets are windows of their own: the scheme does not reach them
    // through the window.
    batchui::followScheme(merge_, {}, {}, [this] {
        // The scheme gave every label its text colour: those of unticked
        // options are greyed again.
        merge_->changeAlign();
    });
    batchui::followScheme(naming_, {}, {});
    batchui::followScheme(w, {txtDestPath}, {tblFileList, tvwReport});
    runView_.idle();

    // Folders: the stored ones, else the Documents folder of the home.
    const QVariantList folders =
        UserDefaults::standard().objectForKey(DefaultsKey::kBatchDefaultFolders).toList();
    if (!folders.isEmpty()) {
        // The first entry is the source folder and the second the destination. A list with a
        // single entry leaves the destination empty.
        sourcePath_ = folders[0].toString();
        if (folders.size() > 1) destPath_ = folders[1].toString();
    } else {
        sourcePath_ = QDir::home().filePath("Documents");
    }
    txtDestPath->setEnabled(false);
    txtDestPath->clear();

    // These methods can hold custom settings. openSettingAdjustmentsPanelForMethod stores an
    // answer only for a method that already has an entry in this map, so edits for a method
    // missing here would not be kept.
    for (int m : {1, 2, 3, 4, 10, 11, 15}) customParams_[m] = batchwin::defaultParamForMethod(m);
    buildMenus();
    restoreSettings();
    // This follows restoreSettings because it turns the restored white balance entry into
    // valTemperature_.
    getTemperature();
    naming_->showOption(namingOption_, namingSuffix_);
    txtTemperature->clear();

    connect(btnOK, &QPushButton::clicked, this, [this] { stuurOK(); });
    connect(btnStop, &QPushButton::clicked, this, [this] { stopBatch(); });
    connect(btnCancel, &QPushButton::clicked, this, [this] { kiesCancel(); });
    connect(btnRemove, &QPushButton::clicked, this, [this] { removeImages(); });
    connect(btnAddUpdateSettings, &QPushButton::clicked, this, [this] { setAddUpdateSettings(); });
    // Standard and Advanced exclude each other, so this one signal covers both directions. relist
    // comes last, as it reads the new choice through currentOptions.
    connect(btnAdvancedBrackets, &QRadioButton::toggled, this, [this] {
        cmbBrackets->setEnabled(btnStandardBrackets->isChecked());
        lblStandardBrackets->setVisible(btnStandardBrackets->isChecked());
        btnAdvancedOptions->setEnabled(btnAdvancedBrackets->isChecked());
        relist();
    });
    connect(btnAdvancedOptions, &QPushButton::clicked, this,
            [this] { batchui::openAtFirstControl(advancedPanel()); });
    // activated comes from a choice by the user and not from setCurrentIndex, so refilling the
    // menu leaves the list of renderings alone.
    connect(cmbPreset, &QComboBox::activated, this,
            [this] { updateListRequestedHdrProcesses("Set"); });
    connect(btnChooseSource, &QPushButton::clicked, this, [this] {
        if (optSelectFiles->isChecked()) {
            const QStringList files = batchui::chooseFiles(window(), tr_("Choose"), sourcePath_);
            if (!files.isEmpty()) chooseSourceFiles(files);
        } else {
            const QString folder =
                batchui::chooseFolder(window(), tr_("Choose"), sourcePath_, false);
            if (!folder.isEmpty()) chooseSourceFolder(folder);
        }
    });
    connect(btnChooseDest, &QPushButton::clicked, this, [this] {
        const QString folder = batchui::chooseFolder(
            window(), tr_("Select destination folder for batch results"), sourcePath_, true);
        if (!folder.isEmpty()) chooseDestination(folder);
    });
    for (QRadioButton* b : {optDestinationCreateInSourceFolder, optDestinationCustom})
        connect(b, &QRadioButton::toggled, this, [this] { updateDependentControls(); });
    for (QRadioButton* b : {optProcessOnce, optProcessMultiple})
        connect(b, &QRadioButton::toggled, this, [this] { updateDependentControls(); });
    for (QCheckBox* b : {chkGenerateHDR, chkSkipTonemapping, chkResizeOutput,
                         chkProportionalResizeShortEdge, chkForceEV})
        connect(b, &QCheckBox::toggled, this, [this] { updateDependentControls(); });
    // clicked, unlike toggled, is not sent by setChecked. chooseHDR and checkProportionalResize
    // change the values of other controls, and in this way they do so after a click but not when a
    // program sets the box.
    connect(chkGenerateHDR, &QCheckBox::clicked, this, [this] { chooseHDR(); });
    connect(chkProportionalResizeShortEdge, &QCheckBox::clicked, this,
            [this] { checkProportionalResize(); });
    connect(selSaveAs, &QComboBox::currentIndexChanged, this,
            [this] { updateDependentControls(); });
    connect(btnMergeOptions, &QPushButton::clicked, this,
            [this] { setMorePreprocessingOptions(); });
    connect(merge_->btnHDROK, &QPushButton::clicked, this, [this] { okSettingsHDR(); });
    // The observer is dropped however the sheet is closed. A token of 0 means that none is
    // registered, which is what setMorePreprocessingOptions tests before it adds one.
    connect(merge_, &QDialog::finished, this, [this] {
        if (sliderToken_) NotificationCenter::defaultCenter().removeObserver(sliderToken_);
        sliderToken_ = 0;
    });
    connect(cmbWB, &QComboBox::activated, this, [this] { getTemperature(); });
    connect(btnPreviewWB, &QPushButton::clicked, this, [this] {
        // Each extension becomes a pattern, nef for example "*.nef", and the patterns stand in
        // brackets with spaces between them, the form QFileDialog reads.
        QStringList patterns;
        for (const auto& group : FileUtils::supportedFileTypesDico())
            if (group.first == "RAW")
                for (const QString& e : group.second) patterns << "*." + e;
        QFileDialog dialog(window(), tr_("Load RAW file for preview of White Balance setting"),
                           QString(), tr_("RAW files") + " (" + patterns.join(' ') + ")");
        FilePanels::prepare(dialog, {sourcePath_});
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setLabelText(QFileDialog::Accept, tr_("Load"));
        if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
            setPreviewRaw(dialog.selectedFiles().first());
    });
    connect(btnNaming, &QPushButton::clicked, this, [this] { setNaming(); });
    connect(naming_->btnNamingOK, &QPushButton::clicked, this, [this] { okSettingsNaming(); });
    // The text is set from the new index first. relist may then move the menu to another index,
    // and in that case it corrects the text itself.
    connect(cmbBrackets, &QComboBox::currentIndexChanged, this, [this](int i) {
        afficheTexte(i);
        lists_.pathList.clear();
        relist();
    });
    // A new filter needs no new reading of the folder: refilter works from the lists already held.
    connect(cmbFilter, &QComboBox::currentIndexChanged, this, [this] {
        refilter();
        reloadFileTable();
    });
    connect(chkSubfolder, &QCheckBox::toggled, this, [this] { relist(); });
    // Folder or files: the lists, the subfolder box and the availability of
    // the advanced selection follow.
    connect(optSelectFiles, &QRadioButton::toggled, this, [this] { relist(); });
    connect(cmbSubfolderProcess, &QComboBox::currentIndexChanged, this, [this] { relist(); });
    connect(cmbFilterPresetsByCategory1, &QComboBox::currentIndexChanged, this,
            [this] { fillPresetMenu(); });
    connect(tblFileList, &QTableWidget::itemSelectionChanged, this, [this] {
        btnRemove->setEnabled(!tblFileList->selectionModel()->selectedRows().isEmpty());
        showThumbnail();
    });
    // resPath_ is read when the link is clicked, not when the handler is connected, so it is the
    // path that the latest endBatch left.
    connect(tvwReport, &QTextBrowser::anchorClicked, this,
            [this](const QUrl& url) { BatchRunView::linkClicked(url, resPath_); });

    // At the start only a folder can be listed. The stored settings remember that Files was chosen
    // but not which files, so in that mode the table waits for a new choice.
    if (!sourcePath_.isEmpty() && optSelectFolder->isChecked()) relist();
}

void BatchController::buildMenus() {
    for (const batchwin::ExposureEntry& e : getExposureMenuList())
        cmbDeghostingBaseExposure->addItem(e.title, e.value);
    // The middle entry is the start value: index 2 of five exposures, and also index 2 of four.
    cmbDeghostingBaseExposure->setCurrentIndex(cmbDeghostingBaseExposure->count() / 2);
    fillPresetMenu();
}

void BatchController::fillPresetMenu() {
    const QVariantList shown =
        batchwin::filteredPresets(presetDicoArr_, cmbFilterPresetsByCategory1->currentText());
    const QSignalBlocker block(cmbPreset);
    cmbPreset->clear();
    // The placeholder is index 0 at each filling, ahead of the filtered titles.
    // updateListRequestedHdrProcesses relies on that when it accepts only an index above 0 as a
    // preset.
    cmbPreset->addItem(tr_(kSelectPreset));
    for (const QString& t : batchwin::presetMenuTitles(shown)) {
        // An empty title marks a gap between groups. The separator made from it takes up an index
        // like any other entry.
        if (t.isEmpty())
            cmbPreset->insertSeparator(cmbPreset->count());
        else
            cmbPreset->addItem(t);
    }
    // A change of category so drops the chosen preset, and stuurOK asks for one again if none is
    // picked.
    cmbPreset->setCurrentIndex(0);
}

// s begins with the defaults of WindowSettings. They are applied as they stand when nothing is
// stored or when keeping the settings was turned off.
void BatchController::restoreSettings() {
    batchwin::WindowSettings s;
    s.sourcePath = sourcePath_;
    s.destPath = destPath_;
    UserDefaults& d = UserDefaults::standard();
    const QVariant stored = d.objectForKey(DefaultsKey::kBatchBracketedSettings);
    if (!d.isNo(DefaultsKey::kBatchStickySettings) && stored.isValid()) {
        // Stored choices are mostly menu indexes, so the present sizes of the menus and the preset
        // titles go along with them. buildMenus must have run before, or the counts would describe
        // empty menus.
        batchwin::MenuCounts counts;
        counts.brackets = cmbBrackets->count();
        counts.whoNR = cmbWhoNR->count();
        counts.ghostBase = cmbDeghostingBaseExposure->count();
        counts.outColor = cmbOutColor->count();
        counts.saveLDR = selSaveAs->count();
        counts.saveHDR = selSaveHDR->count();
        for (int i = 0; i < cmbPreset->count(); ++i) counts.presetTitles << cmbPreset->itemText(i);
        batchwin::restoreSettings(stored.toMap(), counts, s);
    }
    applySettings(s);
}

// windowDidLoad calls this before the signals are connected, so no handler answers to the changes;
// the set text and the enabled states are refreshed by hand at the end. The paths in s are not
// applied, because the members were already read from their own key.
void BatchController::applySettings(const batchwin::WindowSettings& s) {
    (s.processType == 1 ? optProcessMultiple : optProcessOnce)->setChecked(true);
    cmbPreset->setCurrentIndex(s.presetIndex);
    // The stored list counts only for several renderings. With one preset, stuurOK builds the list
    // anew from the menu.
    if (s.processType == 1 && s.hasListHdrProcesses) {
        listRequested_ = s.listHdrProcesses;
        hasList_ = true;
        refreshListedPreviousSession();
    }
    chkSaveCustomSettings->setChecked(s.saveCustomSettings);
    enableDisableChkSaveSettings();
    cmbBrackets->setCurrentIndex(s.frameCount);
    chkAlign->setChecked(s.align);
    chkCrop->setChecked(s.crop);
    chkPerspective->setChecked(s.perspective);
    chkCA->setChecked(s.reduceCA);
    chkNR->setChecked(s.noiseReduction);
    cmbWhoNR->setCurrentIndex(s.whoNR);
    sldNR->setValue(s.nrStrength);
    merge_->updateStrengthNR(sldNR->value());
    chkGhost->setChecked(s.ghost);
    merge_->updateDeghostingStrength(s.ghostStrength);
    cmbDeghostingBaseExposure->setCurrentIndex(s.ghostBaseIndex);
    cmbWB->setCurrentIndex(s.wb);
    cmbOutColor->setCurrentIndex(s.outColor);
    chkLensCorrection->setChecked(s.lensCorrection);
    chkGenerateHDR->setChecked(s.generateHDR);
    chkSkipTonemapping->setChecked(s.skipTonemapping);
    (s.selectionType == 1 ? optSelectFiles : optSelectFolder)->setChecked(true);
    chkSubfolder->setChecked(s.processSubfolders);
    cmbSubfolderProcess->setCurrentIndex(s.subfolderProcess);
    (s.destinationType == 1 ? optDestinationCustom : optDestinationCreateInSourceFolder)
        ->setChecked(true);
    selSaveAs->setCurrentIndex(s.saveFormatLDR);
    selSaveHDR->setCurrentIndex(s.saveFormatHDR);
    stpQuality->setValue(s.jpegQuality);
    // Naming options run from 1 to 5, and any other stored number falls back to 3.
    namingOption_ = s.namingOption >= 1 && s.namingOption <= 5 ? s.namingOption : 3;
    chkResizeOutput->setChecked(s.resize);
    txtResizeToWidth->setText(QString::number(s.resizeLongEdge));
    // An empty field is stored as 0, because toInt gives 0 for empty text. With the proportional
    // option that 0 is shown as empty again, while without it the field shows 0.
    txtResizeToHeight->setText(s.resizeShortEdge == 0 && s.resizeProportional
                                   ? QString()
                                   : QString::number(s.resizeShortEdge));
    chkProportionalResizeShortEdge->setChecked(s.resizeProportional);
    afficheTexte(cmbBrackets->currentIndex());
    updateDependentControls();
}

batchwin::WindowSettings BatchController::settingsFromControls() const {
    batchwin::WindowSettings s;
    s.sourcePath = sourcePath_;
    s.destPath = destPath_;
    s.processType = optProcessMultiple->isChecked() ? 1 : 0;
    s.presetIndex = cmbPreset->currentIndex();
    s.presetTitle = cmbPreset->currentText();
    s.presetCategoryFilter = cmbFilterPresetsByCategory1->currentIndex();
    // The list is stored only where applySettings would use it again, that is with several
    // renderings.
    if (s.processType == 1) {
        s.hasListHdrProcesses = hasList_;
        s.listHdrProcesses = listRequested_;
    }
    s.saveCustomSettings = chkSaveCustomSettings->isChecked();
    // This is the index in the menu, not a number of frames: 2 stands for sets of 3, and 0 for all
    // files in one set.
    s.frameCount = cmbBrackets->currentIndex();
    s.align = chkAlign->isChecked();
    s.crop = chkCrop->isChecked();
    s.perspective = chkPerspective->isChecked();
    s.reduceCA = chkCA->isChecked();
    s.noiseReduction = chkNR->isChecked();
    s.whoNR = cmbWhoNR->currentIndex();
    s.nrStrength = sldNR->value();
    s.ghost = chkGhost->isChecked();
    s.ghostStrength = sldDeghostingStrength->value();
    s.ghostBaseIndex = cmbDeghostingBaseExposure->currentIndex();
    s.wb = cmbWB->currentIndex();
    // Text that is empty or not a number gives 0, here and in the two size fields below.
    s.temperature = txtTemperature->text().toInt();
    s.outColor = cmbOutColor->currentIndex();
    s.lensCorrection = chkLensCorrection->isChecked();
    s.generateHDR = chkGenerateHDR->isChecked();
    s.skipTonemapping = chkSkipTonemapping->isChecked();
    s.selectionType = optSelectFiles->isChecked() ? 1 : 0;
    s.processSubfolders = chkSubfolder->isChecked();
    s.subfolderProcess = cmbSubfolderProcess->currentIndex() == 1 ? 1 : 0;
    s.destinationType = optDestinationCustom->isChecked() ? 1 : 0;
    s.saveFormatLDR = selSaveAs->currentIndex();
    s.saveFormatHDR = selSaveHDR->currentIndex();
    s.jpegQuality = stpQuality->value();
    s.namingOption = namingOption_;
    s.resize = chkResizeOutput->isChecked();
    s.resizeLongEdge = txtResizeToWidth->text().toInt();
    s.resizeShortEdge = txtResizeToHeight->text().toInt();
    s.resizeProportional = chkProportionalResizeShortEdge->isChecked();
    return s;
}

// Called when a batch starts and when Cancel closes the window, so the choices outlast a window
// that ran nothing. The folders go under a key of their own, which windowDidLoad reads even when
// keeping the other settings is turned off.
void BatchController::saveBatchSettings() {
    window();
    const batchwin::WindowSettings s = settingsFromControls();
    UserDefaults& d = UserDefaults::standard();
    d.setObject(DefaultsKey::kBatchDefaultFolders, batchwin::defaultFolders(s));
    d.setObject(DefaultsKey::kBatchBracketedSettings,
                batchwin::settingsDictionary(s, QCoreApplication::applicationVersion()));
    d.synchronize();
}

// Takes a new snapshot of the controls at each call. Listing, filtering, removing and starting
// each ask for their own, so a handler needs no step to bring a stored copy up to date.
tvbatch::BatchOptions BatchController::currentOptions() const {
    tvbatch::BatchOptions o;
    o.sourcePath = sourcePath_;
    o.destPath = destPath_;
    o.destinationCustom = optDestinationCustom->isChecked();
    // A tick left in the subfolder box has no effect in Files mode, where the box is only
    // disabled.
    o.processSubfolders = chkSubfolder->isChecked() && optSelectFolder->isChecked();
    o.subfolderProcess = cmbSubfolderProcess->currentIndex();
    o.filter = cmbFilter->currentIndex();
    o.bracketsIndex = cmbBrackets->currentIndex();
    o.bracketsItemCount = cmbBrackets->count();
    // Advanced counts only while its button is enabled as well.
    // handleAvailabilityAdvancedSelection disables it for single files and for subfolders.
    o.advancedBrackets = btnAdvancedBrackets->isChecked() && btnAdvancedBrackets->isEnabled();
    // The sheet is made on first use. Until then these fields keep the defaults of BatchOptions,
    // and asking for the options does not create it.
    if (advanced_) {
        o.advancedPartialSelect = advanced_->partialSelect();
        o.framesNumberIndex = advanced_->framesNumberIndex();
        o.selectedFrames = advanced_->selectedFrames();
        o.autoFrom = advanced_->autoFrom();
        o.autoTo = advanced_->autoTo();
        o.autoEven = advanced_->autoEven();
        o.autoTimeDiff = advanced_->autoTimeDiff();
    }
    o.crop = chkCrop->isChecked();
    o.align = chkAlign->isChecked();
    o.perspective = chkPerspective->isChecked();
    o.noiseReduction = chkNR->isChecked();
    o.whoNR = cmbWhoNR->currentIndex();
    o.nrStrength = float(sldNR->value());
    o.reduceCA = chkCA->isChecked();
    o.ghost = chkGhost->isChecked();
    o.ghostStrength = sldDeghostingStrength->value();
    o.ghostBaseIndex = cmbDeghostingBaseExposure->currentIndex();
    o.ghostBaseItemCount = cmbDeghostingBaseExposure->count();
    o.generateHDR = chkGenerateHDR->isChecked();
    o.skipTonemapping = chkSkipTonemapping->isChecked();
    o.saveCustomSettings = chkSaveCustomSettings->isChecked();
    o.saveAs = selSaveAs->currentIndex();
    o.saveHDR = selSaveHDR->currentIndex();
    o.outColor = cmbOutColor->currentIndex();
    o.lensCorrection = chkLensCorrection->isChecked();
    // This is the accepted temperature, not the text of the field: a typed number counts only
    // after okSettingsHDR has checked it.
    o.temperature = valTemperature_;
    o.maxShiftPercent = merge_->getMaxShift();
    o.forceEV = chkForceEV->isChecked();
    // Id 1 is "always". Id 0, and -1 for no button, mean that the spacing applies when exposure
    // data is missing.
    o.evCellTag = mtrEV->checkedId() == 1 ? 1 : 0;
    o.evIndex = cmbEV->currentIndex();
    o.namingSuffix = namingSuffix_;
    o.jpegQuality = stpQuality->value();
    o.resizeOutput = chkResizeOutput->isChecked();
    o.resizeToWidth = txtResizeToWidth->text().toInt();
    o.resizeToHeight = txtResizeToHeight->text().toInt();
    o.proportionalShortEdge = chkProportionalResizeShortEdge->isChecked();
    o.contrastPreset = cmbContrastPreset->currentText();
    o.sharpenPreset = cmbSharpenPreset->currentText();
    o.namingOption = namingOption_;
    o.nbProc = nbProc_;
    o.renderings = renderings();
    return o;
}

// Refreshes the dependent controls of all option groups together, so a handler need not know which
// ones hang on the control that changed. A new dependent control belongs in one of the methods
// called here.
void BatchController::updateDependentControls() {
    changeChkGenerateHDR();
    changeForceEV();
    changeResizeOutput();
    changeDestination();
    merge_->changeAlign();
    chkSubfolder->setEnabled(!optSelectFiles->isChecked());
    cmbSubfolderProcess->setEnabled(chkSubfolder->isChecked());
    // With three files chosen in a folder the line reads "3 files in" and the folder; in Folder
    // mode, or before any files are chosen, it is the folder alone.
    lblSourcePath->setText(optSelectFiles->isChecked() && !chosenFiles_.isEmpty()
                               ? tr_("%1 files in %2").arg(chosenFiles_.size()).arg(sourcePath_)
                               : sourcePath_);
}

// Takes the menu index, so 2 gives "3 files at a time". Index 0, and -1 for no entry, give the
// text for one set of all files.
void BatchController::afficheTexte(int index) {
    lblStandardBrackets->setText(
        index < 1
            ? tr_("Batch will merge to one image ALL files listed above.")
            : tr_("Batch will merge %1 files at a time, from the above list.").arg(index + 1));
}

void BatchController::chooseSourceFolder(const QString& folder) {
    window();
    optSelectFolder->setChecked(true);
    chosenFiles_.clear();
    sourcePath_ = folder;
    // relist shows its alert only when the refused names differ from those shown last. Clearing
    // them brings the alert back when the user picks the same folder again.
    refusedShown_.clear();
    relist();
}

void BatchController::chooseSourceFiles(const QStringList& files) {
    window();
    if (files.isEmpty()) return;
    optSelectFiles->setChecked(true);
    chkSubfolder->setChecked(false);
    chosenFiles_ = files;
    // The folder of the first file stands for the whole choice: it is where the next file dialog
    // starts and the destination when results go to the source folder.
    sourcePath_ = QFileInfo(files.first()).absolutePath();
    // The two controls set above may already have run relist through their signals, while the
    // former files were still in place. This call comes after chosenFiles_ and sourcePath_ have
    // changed and lists the new choice.
    relist();
}

void BatchController::chooseDestination(const QString& folder) {
    window();
    // The path is set before the button, whose signal refreshes the destination controls from
    // destPath_. The refresh at the end covers the case that Custom was already chosen and no
    // signal comes.
    destPath_ = folder;
    optDestinationCustom->setChecked(true);
    updateDependentControls();
}

// Rebuilds lists_ from the source and then refreshes what depends on it. A folder is read again,
// so photographs removed by hand return to its list. In Folder mode with no source path the lists
// stay as they are.
void BatchController::relist() {
    const tvbatch::BatchOptions o = currentOptions();
    if (optSelectFiles->isChecked()) {
        lists_ = tvbatch::SetLists{};
        lists_.pathList = chosenFiles_;
        refilter();
    } else if (!sourcePath_.isEmpty()) {
        lists_ = tvbatch::SetLists{};
        int index = o.bracketsIndex;
        tvbatch::getAndSetPathListFromFolder(sourcePath_, o, lists_, &index);
        // The folder is not listed: said, naming what it holds that the
        // batch cannot take.
        if (!lists_.refused.isEmpty() && lists_.refused != refusedShown_)
            Alerts::show(tr_("Error"), tvbatch::refusedFolderText(sourcePath_, lists_.refused),
                         tr_("OK"));
        // This is set even when no alert was shown. A listing with nothing refused so empties it,
        // and the same names are reported again if they come back later.
        refusedShown_ = lists_.refused;
        // The listing can answer another index than the one asked for. The menu follows with its
        // signals blocked, as its handler would call relist from within relist; the text is
        // therefore set here.
        if (index != o.bracketsIndex) {
            const QSignalBlocker block(cmbBrackets);
            cmbBrackets->setCurrentIndex(index);
            afficheTexte(index);
        }
        // These are the set sizes before any filter. In the advanced mode refilter and
        // removeImages both start from them.
        advancedCounts_ = lists_.bracketList;
        // With each subfolder on its own the table shows the folders instead of photographs. The
        // set sizes are cleared, so the Set column stays empty.
        if (o.processSubfolders && o.subfolderProcess == 0) {
            lists_.filteredPathList = lists_.arrFolders;
            lists_.bracketList.clear();
        } else {
            refilter();
        }
    }
    // Removing and filtering on each subfolder would not match what the run
    // lists, so both wait for the other modes.
    const bool perFolder = chkSubfolder->isChecked() && cmbSubfolderProcess->currentIndex() == 0;
    cmbFilter->setEnabled(!perFolder);
    btnRemove->setEnabled(false);
    handleAvailabilityAdvancedSelection();
    updateDependentControls();
    reloadFileTable();
}

void BatchController::reloadFileTable() {
    tblFileList->clearSelection();
    thumbView->clear();
    tblFileList->setRowCount(int(lists_.filteredPathList.size()));
    // Holds the set number of each row, 0 for none. With sizes 3 and 2 and six files, rows 0 to 2
    // get 1, rows 3 and 4 get 2, and row 5 keeps 0 and shows an empty cell. The test on row in the
    // inner loop ends the filling when the sizes add up to more than the list.
    std::vector<int> setOfRow(lists_.filteredPathList.size(), 0);
    size_t row = 0;
    for (size_t set = 0; set < lists_.bracketList.size(); ++set)
        for (int k = 0; k < lists_.bracketList[set] && row < setOfRow.size(); ++k)
            setOfRow[row++] = int(set) + 1;
    for (int r = 0; r < tblFileList->rowCount(); ++r) {
        tblFileList->setItem(
            r, 0, new QTableWidgetItem(QFileInfo(lists_.filteredPathList[r]).fileName()));
        tblFileList->setItem(
            r, 1,
            new QTableWidgetItem(setOfRow[size_t(r)] > 0 ? QString::number(setOfRow[size_t(r)])
                                                         : QString()));
    }
    btnRemove->setEnabled(false);
}

void BatchController::showThumbnail() {
    thumbView->clear();
    // In this mode the rows are subfolders, which have no picture.
    if (chkSubfolder->isChecked() && cmbSubfolderProcess->currentIndex() == 0) return;
    const QModelIndexList rows = tblFileList->selectionModel()->selectedRows();
    if (rows.isEmpty()) return;
    // With several rows selected one picture is shown, that of the row the selection model answers
    // first.
    const int r = rows.first().row();
    if (r < 0 || r >= lists_.filteredPathList.size()) return;
    const QString path = lists_.filteredPathList[r];
    const int type = tvbatch::determineTypeFichier(path);
    if (type < 1) return;
    // Zeroed buffers for retrieveExif to write into. The metadata and the orientation go on to the
    // thumbnail reader, while the gps block is there only for the call.
    QByteArray metadata(240, '\0');
    QByteArray gps(96, '\0');
    int orientation = 0;
    tvbatch::retrieveExif(metadata.data(), gps.data(), &orientation, path, type);
    const std::unique_ptr<WQBitmap> bitmap =
        FileUtils::getThumbnailBitmapFor(path, metadata, orientation);
    // Only bitmaps of 8 bits with one or three samples per pixel match a format used below; for
    // others the view stays empty.
    if (!bitmap || bitmap->bitsPerSample != 8) return;
    QImage::Format format = QImage::Format_Invalid;
    if (bitmap->samplesPerPixel == 3) format = QImage::Format_RGB888;
    if (bitmap->samplesPerPixel == 1) format = QImage::Format_Grayscale8;
    if (format == QImage::Format_Invalid) return;
    // This image only points at the pixels of bitmap, with the row length given because a row may
    // be longer than its pixels. copy() gives the pixmap data of its own, since bitmap is freed
    // when the method ends.
    const QImage image(bitmap->pixels.data(), bitmap->width, bitmap->height,
                       qsizetype(bitmap->rowBytes), format);
    thumbView->setPixmap(
        QPixmap::fromImage(image.copy())
            .scaled(thumbView->size(), Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

// The selected rows belong to the filtered list, but the photographs must leave the list behind
// it, or the next change of filter would bring them back. Both lists keep the same order, so one
// pass with a cursor in the filtered list matches them. Nothing is removed during a run.
void BatchController::removeImages() {
    const QModelIndexList rows = tblFileList->selectionModel()->selectedRows();
    if (rows.isEmpty() || isRunning()) return;
    std::vector<bool> selected(lists_.filteredPathList.size(), false);
    for (const QModelIndex& i : rows)
        if (i.row() >= 0 && size_t(i.row()) < selected.size()) selected[size_t(i.row())] = true;
    const bool advanced = currentOptions().advancedBrackets && lists_.hasAdvancedSelection;
    if (advanced) {
        // Sets keep their own photographs; a set left with fewer than two
        // is dropped, so the counts always describe the list.
        QStringList kept;
        std::vector<int> counts;
        qsizetype pos = 0, cursor = 0;
        // The sizes cut the path list into sets: 3 and 3 mean paths 0 to 2 and 3 to 5. If two of
        // the first three are removed, the single one left goes too, and the sizes become just 3.
        for (int n : advancedCounts_) {
            QStringList set;
            for (int j = 0; j < n && pos < lists_.advancedSelectPathList.size(); ++j, ++pos) {
                const QString& p = lists_.advancedSelectPathList[pos];
                bool drop = false;
                // A path that is not the next one in the filtered list is hidden by the filter. It
                // cannot have been selected, so it stays in its set.
                if (cursor < lists_.filteredPathList.size() &&
                    p == lists_.filteredPathList[cursor]) {
                    drop = selected[size_t(cursor)];
                    ++cursor;
                }
                if (!drop) set << p;
            }
            if (set.size() >= 2) {
                kept << set;
                counts.push_back(int(set.size()));
            }
        }
        lists_.advancedSelectPathList = kept;
        advancedCounts_ = counts;
    } else {
        // In Files mode the user's own choice is edited, so the removal outlasts a later relist.
        // In Folder mode only the list read from the folder changes.
        QStringList& edited = optSelectFiles->isChecked() ? chosenFiles_ : lists_.pathList;
        QStringList kept;
        qsizetype cursor = 0;
        for (const QString& p : edited) {
            // With a.tif, b.jpg and c.tif under the TIFF filter, the rows are a.tif and c.tif.
            // Removing row 1 keeps a.tif and moves the cursor to 1, keeps b.jpg because it does
            // not match, and drops c.tif.
            if (cursor < lists_.filteredPathList.size() && p == lists_.filteredPathList[cursor]) {
                const bool drop = selected[size_t(cursor)];
                ++cursor;
                if (drop) continue;
            }
            kept << p;
        }
        edited = kept;
        // edited may be chosenFiles_, so the working list is set too; otherwise refilter would
        // still see the removed files.
        lists_.pathList = kept;
    }
    refilter();
    reloadFileTable();
}

void BatchController::refilter() {
    // filterFileList works on lists_ in place. The sizes are put back first, so going from one
    // filter to another starts from whole sets and not from what the former filter left.
    if (currentOptions().advancedBrackets && lists_.hasAdvancedSelection)
        lists_.bracketList = advancedCounts_;
    tvbatch::filterFileList(currentOptions(), lists_);
}

void BatchController::handleAvailabilityAdvancedSelection() {
    const bool unavailable = chkSubfolder->isChecked() || optSelectFiles->isChecked();
    btnAdvancedBrackets->setEnabled(!unavailable);
    // The user sees why the choice is closed.
    QString why;
    // Files is tested first, so its text is the one shown when the subfolder box is ticked as
    // well.
    if (optSelectFiles->isChecked())
        why = tr_("Advanced selection is not available with individual files.");
    else if (unavailable)
        why = tr_("Advanced selection is not available with process subfolders option.");
    lblAdvancedSelection->setText(why);
    lblAdvancedSelection->setVisible(unavailable);
    if (unavailable && btnAdvancedBrackets->isChecked()) {
        // Ticking Standard unticks Advanced, whose handler would call relist, and relist is what
        // called this method. With the signal blocked, the lines below do the rest of that
        // handler's work.
        const QSignalBlocker block(btnAdvancedBrackets);
        btnStandardBrackets->setChecked(true);
        cmbBrackets->setEnabled(true);
        lblStandardBrackets->setVisible(true);
        btnAdvancedOptions->setEnabled(false);
    }
}

// The sheet is made once and then kept, so its choices last between openings. It has the window as
// parent and goes with it.
BatchAdvancedPanel* BatchController::advancedPanel() {
    if (advanced_) return advanced_;
    advanced_ = new BatchAdvancedPanel(window());
    connect(advanced_->btnAdvancedOK, &QPushButton::clicked, this,
            [this] { okAdvancedSelection(); });
    batchui::followScheme(advanced_, {}, {advanced_->tblAdvancedFramesSelected});
    return advanced_;
}

// Both alerts return before done(), so the sheet stays open for a better selection. Only the
// choice of frames needs the check, as a set of fewer than two frames leaves nothing to merge.
void BatchController::okAdvancedSelection() {
    BatchAdvancedPanel* p = advancedPanel();
    if (p->partialSelect()) {
        const size_t n = p->selectedFrames().size();
        if (n == 0) {
            Alerts::show(tr_("Error"),
                         tr_("No frame selected.  Please select the frames you would like to "
                             "process.  To do this, hold down the Control key while clicking on "
                             "items in the table."),
                         tr_("OK"));
            return;
        }
        if (n == 1) {
            Alerts::show(tr_("Error"),
                         tr_("Only one frame is selected.  Please select at least a second "
                             "frame.  To do this, hold down the Control key while clicking on "
                             "another item in the table."),
                         tr_("OK"));
            return;
        }
    }
    // The sets are listed again with the values of the sheet before it closes, so the table behind
    // it already shows them.
    if (!sourcePath_.isEmpty()) relist();
    p->done(1);
}

// Checks the choices one by one and returns at the first that fails, after an alert. Only when all
// have passed are the settings saved and the run started.
void BatchController::stuurOK() {
    window();
    if (isRunning()) return;
    // Renderings are left out only when the merged HDR image is saved and skipping is ticked. Skip
    // alone does not count, since the run would then have nothing to save.
    const bool needRenderings = !(chkSkipTonemapping->isChecked() && chkGenerateHDR->isChecked());
    if (needRenderings && optProcessOnce->isChecked()) {
        if (cmbPreset->currentText() == tr_(kSelectPreset)) {
            Alerts::show(tr_("No Preset selected"),
                         tr_("Please select a Preset on the pull-down menu on the top right."),
                         tr_("OK"));
            return;
        }
        // The list is set again even if the menu has already done so. An index restored from the
        // stored settings sends no activated signal, so the list could still be empty here.
        updateListRequestedHdrProcesses("Set");
    }
    if (needRenderings && listRequested_.isEmpty()) {
        Alerts::show(tr_("Error"),
                     tr_("There are no settings specified. Please set at least one preset or "
                         "custom settings."),
                     tr_("OK"));
        return;
    }
    auto run = std::make_shared<tvbatch::BracketedRun>();
    // With this choice the source folder becomes destPath_ itself, so the check below, the stored
    // folders and the run options all use the same path.
    if (!sourcePath_.isEmpty() && optDestinationCreateInSourceFolder->isChecked())
        destPath_ = sourcePath_;
    const QFileInfo dest(destPath_);
    if (destPath_.isEmpty() || !dest.exists() || !dest.isDir()) {
        Alerts::show(
            tr_("Error"),
            destPath_.isEmpty()
                ? tr_("The selected Custom Location is empty.\r\n\r\nPlease choose another "
                      "destination location or check the 'Created in Source Folder' "
                      "option.\r\n\r\n")
                : tr_("The selected Custom Location doesn't seem to exist.\r\n\r\nPlease "
                      "choose another destination location or check the 'Created in "
                      "Source Folder' option.\r\n\r\n"),
            tr_("OK"));
        // This run never started, but its report is still ended with zero counts and its text
        // handed to the run view. The empty string says that there is no result folder.
        run->endBatch(tvbatch::RunCounts{});
        runView_.finish(window(), run->report.text(), QString());
        return;
    }
    saveBatchSettings();
    // Taken after destPath_ is settled. The run works from this copy and from the copy of the
    // lists, so later changes in the window do not reach it.
    run->options = currentOptions();
    // The sets as listed on screen (removed photographs stay removed); the
    // run filters them again, so an advanced selection is handed over as
    // the filtered sets it shows.
    run->lists = lists_;
    if (run->options.advancedBrackets && lists_.hasAdvancedSelection)
        run->lists.advancedSelectPathList = lists_.filteredPathList;
    run_ = run;
    // Each lambda holds a share of run, so the engine object lives as long as one of them does,
    // even after endBatch has reset run_. The first does the work, the second receives the counts,
    // and the third writes a stop request into the flag that endBatch also reads.
    runView_.start(
        this, window(), run->report, [run] { return run->runBatch(); },
        [this, run](const tvbatch::RunCounts& counts) { endBatch(run, counts); },
        [run](int how) { run->stopBatch.store(how); });
}

// Takes the counts when the job has ended, completes the report and gives the window back. A stop
// asked for after the last set still counts as stopped, because the flag of the run is read
// besides the counts.
void BatchController::endBatch(const std::shared_ptr<tvbatch::BracketedRun>& run,
                               const tvbatch::RunCounts& counts) {
    // The job is over: the engine object is the GUI thread's alone now.
    const bool stopped = counts.stopped || run->stopBatch.load() != 0;
    // The sink is taken off before endBatch adds its closing text. The whole report goes to the
    // run view through finish() instead.
    run->report.setSink({});
    run->endBatch(counts);
    // Copied because the links in the report may be clicked long after the run object is gone.
    resPath_ = run->resPath;
    run_.reset();
    // A window closed during the run goes now: its report and an alert
    // after it say what the run left.
    tvbatch::RunCounts left = counts;
    left.stopped = stopped;
    // The summary is made only for a window that the user closed during the run; an empty one adds
    // nothing to the report.
    const QString summary =
        runView_.closing() ? BatchRunView::closedRunSummary(left, resPath_) : QString();
    // The summary starts on a line of its own: a line break goes before it unless the report
    // already ends with one.
    if (!summary.isEmpty())
        run->report.append(run->report.text().endsWith('\n') ? summary : "\r\n" + summary);
    // The result path is handed over only if something was processed and the run was not stopped.
    // An answer of true means that the window is to go now.
    if (runView_.finish(window(), run->report.text(),
                        counts.processed > 0 && !stopped ? resPath_ : QString())) {
        // After close() only local values are used, so the alert needs nothing more from this
        // controller.
        close();
        BatchRunView::alertClosedRun(left, summary);
    }
}

// This only passes the request on. The run still ends through endBatch, which marks it as stopped.
void BatchController::stopBatch() {
    runView_.stop();
}

void BatchController::kiesCancel() {
    if (isRunning()) return;
    saveBatchSettings();
    close();
}

// The run view decides, because a window closed during a run has to stay until endBatch has taken
// the results and closes it.
bool BatchController::windowShouldClose() {
    return runView_.shouldClose();
}

// ---- renderings list ----

std::vector<tvbatch::RenderingEntry> BatchController::renderings() const {
    // The entries keep the order of the list. A key missing from a map gives 0 or an empty value,
    // as an invalid QVariant converts to that.
    std::vector<tvbatch::RenderingEntry> out;
    for (const QVariant& v : listRequested_) {
        const QVariantMap e = v.toMap();
        out.push_back({e.value("PresetMethod").toInt(), e.value("PresetName").toString(),
                       e.value("SettingType").toString(), e.value("PresetParam").toByteArray()});
    }
    return out;
}

// The first previous-session entry of a restored list takes the settings
// the adjustments window stored last; it keeps its name, and later entries
// stay as they were.
void BatchController::refreshListedPreviousSession() {
    UserDefaults& d = UserDefaults::standard();
    // Without this key there is no previous session, and the number read on the next line would be
    // a mere default.
    if (!d.hasKey(DefaultsKey::kPreviousProcessingMethod)) return;
    const int m = int(d.integerForKey(DefaultsKey::kPreviousProcessingMethod));
    const QByteArray param = d.objectForKey(DefaultsKey::previousSettingsMethod(m)).toByteArray();
    if (param.isEmpty()) return;
    for (QVariant& v : listRequested_) {
        const QVariantMap e = v.toMap();
        if (e.value("SettingType").toString() != "Previous Session") continue;
        // Method and settings are replaced together, since the stored block was read under the key
        // of that very method. v refers into listRequested_, so the entry changes in its place.
        v = QVariantMap{{"PresetName", e.value("PresetName")},
                        {"PresetMethod", m},
                        {"PresetParam", param},
                        {"SettingType", "Previous Session"}};
        return;
    }
}

// With several renderings, AddPreset, AddCustom and Remove edit a copy of the list, and another
// word such as Set leaves it as it is. With one preset the word makes no difference: the list
// becomes that preset alone, or empty for the placeholder. The result is stored at the end, and
// the sheet is refreshed if it exists.
void BatchController::updateListRequestedHdrProcesses(const QString& operation) {
    window();
    QVariantList list;
    if (optProcessMultiple->isChecked()) {
        BatchRenderingsPanel* p = renderingsPanel();
        list = listRequested_;
        if (operation == "AddPreset") {
            const QVariantMap e =
                batchwin::presetEntryNamed(presetDicoArr_, p->cmbMultSettingsPreset->currentText());
            // An empty map means that the title names no preset, and then nothing is added.
            if (!e.isEmpty()) list << e;
        } else if (operation == "AddCustom") {
            const QString title = p->cmbMultSettingsCustom->currentText();
            const int m = MiscUtilsPresets::hdrProcessingMethodFromTitle(title);
            // The settings are those the panel last stored for this method, or else the defaults
            // set in windowDidLoad.
            const QVariantMap e = batchwin::makeCustomEntry(title, customParams_[m], list);
            if (!e.isEmpty()) list << e;
        } else if (operation == "Remove") {
            QVariantList kept;
            const auto selected = p->tblMultSettings->selectionModel()->selectedRows();
            // Table rows and list entries share their index. With entries A, B and C and rows 0
            // and 2 selected, only B is kept.
            for (int i = 0; i < list.size(); ++i) {
                bool drop = false;
                for (const QModelIndex& r : selected) drop = drop || r.row() == i;
                if (!drop) kept << list[i];
            }
            list = kept;
        }
    } else {
        const QVariantMap e = batchwin::presetEntryNamed(presetDicoArr_, cmbPreset->currentText());
        // The index test keeps out the placeholder, which is entry 0.
        if (!e.isEmpty() && cmbPreset->currentIndex() > 0) list << e;
    }
    listRequested_ = list;
    hasList_ = true;
    // Both methods use panel_ without a test, so they are called only once the sheet has been
    // made. A sheet made later fills itself from the list.
    if (panel_) {
        reloadRenderingsTable();
        refreshMultSettingsPresetList();
    }
    enableDisableChkSaveSettings();
}

BatchRenderingsPanel* BatchController::renderingsPanel() {
    if (panel_) return panel_;
    // panel_ is set before the filling, because the refresh methods called at the end read it.
    panel_ = new BatchRenderingsPanel(window());
    BatchRenderingsPanel* p = panel_;
    for (const QString& t : MiscUtilsPresets::categoryMenuTitlesFrom(presetDicoArr_)) {
        if (t.isEmpty())
            p->cmbFilterPresetsByCategory2->insertSeparator(
                p->cmbFilterPresetsByCategory2->count());
        else
            p->cmbFilterPresetsByCategory2->addItem(t);
    }
    p->cmbMultSettingsCustom->addItems(batchwin::customSettingsTitles());
    // The menus are filled before their signals are connected. The two refresh calls at the end
    // then bring menu, table and buttons in step once, instead of after each added entry.
    connect(p->btnMultSettingsUpdate, &QPushButton::clicked, this,
            [this] { clickMultSettingsUpdate(); });
    connect(p->btnMultSettingsAddPreset, &QPushButton::clicked, this,
            [this] { updateListRequestedHdrProcesses("AddPreset"); });
    connect(p->btnMultSettingsSetCustom, &QPushButton::clicked, this, [this] {
        // Where a settings panel exists, the entry is added only if the panel answers 1. The
        // confirmed settings are in customParams_ by then, and AddCustom takes them from there.
        const int m = MiscUtilsPresets::hdrProcessingMethodFromTitle(
            panel_->cmbMultSettingsCustom->currentText());
        if (m < 1) return;
        // Without a settings panel (a front end that has none) the entry
        // takes the method's current settings.
        if (batchui::settingsPanelAvailable() &&
            openSettingAdjustmentsPanelForMethod(m, QByteArray()) != 1)
            return;
        updateListRequestedHdrProcesses("AddCustom");
    });
    connect(p->btnMultSettingsRemove, &QPushButton::clicked, this,
            [this] { updateListRequestedHdrProcesses("Remove"); });
    connect(p->btnMultSettingsAllRemove, &QPushButton::clicked, this, [this] {
        // The list is emptied directly and hasList_ stays as it was, so an empty list can be
        // stored as such. The refresh then offers the removed presets again.
        listRequested_.clear();
        reloadRenderingsTable();
        refreshMultSettingsPresetList();
        enableDisableChkSaveSettings();
    });
    connect(p->cmbFilterPresetsByCategory2, &QComboBox::currentIndexChanged, this,
            [this] { refreshMultSettingsPresetList(); });
    connect(p->cmbMultSettingsPreset, &QComboBox::currentIndexChanged, this,
            [this] { enableDisableMultSettingsButtons(); });
    connect(p->tblMultSettings, &QTableWidget::itemSelectionChanged, this,
            [this] { enableDisableMultSettingsButtons(); });
    batchui::followScheme(p, {}, {p->tblMultSettings});
    refreshMultSettingsPresetList();
    reloadRenderingsTable();
    return p;
}

void BatchController::setAddUpdateSettings() {
    BatchRenderingsPanel* p = renderingsPanel();
    refreshMultSettingsPresetList();
    enableDisableChkSaveSettings();
    batchui::openAtFirstControl(p);
}

void BatchController::refreshMultSettingsPresetList() {
    BatchRenderingsPanel* p = panel_;
    const QVariantList shown =
        batchwin::filteredPresets(presetDicoArr_, p->cmbFilterPresetsByCategory2->currentText());
    // A preset already in the list is not offered again (each set would be
    // rendered twice with it); the previous session only while the list is
    // empty.
    QStringList listed;
    for (const QVariant& v : listRequested_) listed << v.toMap().value("PresetName").toString();
    QVariantList offered;
    // Presets are offered as long as their name is not in the list. An entry of any other type is
    // offered only while the list is empty, so it disappears from the menu with the first
    // rendering added.
    for (const QVariant& v : shown) {
        const QVariantMap e = v.toMap();
        const QString type = e.value("SettingType").toString();
        if (type == "Preset" || type == "User Preset") {
            if (listed.contains(e.value("PresetName").toString())) continue;
        } else if (!listRequested_.isEmpty()) {
            continue;
        }
        offered << v;
    }
    // The choice is remembered by its text, as indexes shift when a preset drops out. If the title
    // is gone, as after adding it to the list, the menu stays where the filling left it.
    const QString previous = p->cmbMultSettingsPreset->currentText();
    // Refilling would call the button refresh at several steps through the index signal. It is
    // blocked, and the refresh at the end runs once on the finished menu.
    const QSignalBlocker block(p->cmbMultSettingsPreset);
    p->cmbMultSettingsPreset->clear();
    for (const QString& t : batchwin::presetMenuTitles(offered)) {
        if (t.isEmpty())
            p->cmbMultSettingsPreset->insertSeparator(p->cmbMultSettingsPreset->count());
        else
            p->cmbMultSettingsPreset->addItem(t);
    }
    const int again = p->cmbMultSettingsPreset->findText(previous);
    if (again >= 0) p->cmbMultSettingsPreset->setCurrentIndex(again);
    enableDisableMultSettingsButtons();
}

void BatchController::reloadRenderingsTable() {
    QTableWidget* t = panel_->tblMultSettings;
    t->clearSelection();
    t->setRowCount(int(listRequested_.size()));
    for (int r = 0; r < t->rowCount(); ++r) {
        const QVariantMap e = listRequested_[r].toMap();
        t->setItem(r, 0, new QTableWidgetItem(e.value("PresetName").toString()));
        const QString type = e.value("SettingType").toString();
        // Type "Preset" is shown under a clearer name, and other types as the translation of their
        // stored word. Only the cell is translated: other methods compare the stored word in
        // English.
        t->setItem(r, 1,
                   new QTableWidgetItem(type == "Preset" ? tr_("Built-in Preset")
                                                         : tr_(type.toUtf8().constData())));
    }
    enableDisableMultSettingsButtons();
}

void BatchController::enableDisableMultSettingsButtons() {
    BatchRenderingsPanel* p = panel_;
    const bool rows = !p->tblMultSettings->selectionModel()->selectedRows().isEmpty();
    p->btnMultSettingsAddPreset->setEnabled(p->cmbMultSettingsPreset->count() > 0 &&
                                            p->cmbMultSettingsPreset->currentText() != tr_("None"));
    p->btnMultSettingsSetCustom->setEnabled(p->cmbMultSettingsCustom->currentText() != tr_("None"));
    p->btnMultSettingsRemove->setEnabled(rows);
    const QModelIndexList selected = p->tblMultSettings->selectionModel()->selectedRows();
    // Update needs exactly one selected row, and it must hold custom settings. The row is checked
    // against the list before the entry is read, as list and table change one after the other.
    p->btnMultSettingsUpdate->setEnabled(
        selected.size() == 1 && selected.first().row() < listRequested_.size() &&
        listRequested_[selected.first().row()].toMap().value("SettingType").toString() ==
            "Custom Settings");
    p->btnMultSettingsAllRemove->setEnabled(!listRequested_.isEmpty());
}

// The settings of custom entries can be saved beside the results only when
// the list holds one.
void BatchController::enableDisableChkSaveSettings() {
    bool custom = false;
    for (const QVariant& v : listRequested_)
        custom = custom || v.toMap().value("SettingType").toString() == "Custom Settings";
    chkSaveCustomSettings->setEnabled(custom);
}

// ---- options ----

void BatchController::changeDestination() {
    batchui::changeDestination(optDestinationCustom, txtDestPath, btnChooseDest, sourcePath_,
                               destPath_);
}

void BatchController::changeSaveFormat() {
    const bool jpeg = selSaveAs->currentIndex() == 2;
    stpQuality->setEnabled(jpeg);
    lblQuality->setEnabled(jpeg);
}

void BatchController::changeChkGenerateHDR() {
    const bool a = chkGenerateHDR->isChecked();
    // The same rule as needRenderings in stuurOK. The two have to agree, or the batch could ask
    // for a preset while the preset menu is disabled.
    const bool renderings = !(a && chkSkipTonemapping->isChecked());
    chkSkipTonemapping->setEnabled(a);
    selSaveHDR->setEnabled(a);
    lblSaveHDR->setEnabled(a);
    for (QWidget* w : std::initializer_list<QWidget*>{selSaveAs, optProcessOnce, optProcessMultiple,
                                                      lblProcessWith})
        w->setEnabled(renderings);
    // These three depend on the chosen mode too: one preset opens the two menus, several
    // renderings open the button, and without renderings all three are off.
    cmbPreset->setEnabled(renderings && optProcessOnce->isChecked());
    cmbFilterPresetsByCategory1->setEnabled(renderings && optProcessOnce->isChecked());
    btnAddUpdateSettings->setEnabled(renderings && optProcessMultiple->isChecked());
    changeSaveFormat();
}

void BatchController::chooseHDR() {
    // Unticking the HDR image unticks Skip as well. Otherwise Skip would stay ticked while
    // disabled, and would be in force again at the next tick of the HDR box.
    if (!chkGenerateHDR->isChecked()) chkSkipTonemapping->setChecked(false);
    changeChkGenerateHDR();
}

void BatchController::changeForceEV() {
    const bool on = chkForceEV->isChecked();
    cmbEV->setEnabled(on);
    optEVWithExif->setEnabled(on);
    optEVWithoutExif->setEnabled(on);
}

void BatchController::changeResizeOutput() {
    const bool on = chkResizeOutput->isChecked();
    chkProportionalResizeShortEdge->setEnabled(on);
    txtResizeToWidth->setEnabled(on);
    // The short edge can be typed only when it is not derived from the proportions.
    txtResizeToHeight->setEnabled(on && !chkProportionalResizeShortEdge->isChecked());
}

void BatchController::checkProportionalResize() {
    // The empty field reads as 0 in the options and in the stored settings, and applySettings
    // shows that 0 as empty again.
    if (chkProportionalResizeShortEdge->isChecked()) txtResizeToHeight->clear();
    changeResizeOutput();
}

void BatchController::setMorePreprocessingOptions() {
    window();
    // One observer at a time: with a second one registered, the panel would be told twice of a
    // single double click.
    if (!sliderToken_) {
        // The notification centre holds the lambda, not the panel. If the panel is destroyed
        // first, the QPointer turns null and the call is skipped.
        QPointer<BatchMergePanel> panel(merge_);
        sliderToken_ = NotificationCenter::defaultCenter().addObserver(
            NotificationName::kSliderDoubleClicked, [panel](const Notification&) {
                if (panel) panel->sliderDoubleClicked();
            });
    }
    batchui::openAtFirstControl(merge_);
}

int BatchController::indexWBfromTemperature(int value) {
    return batchwin::indexWBfromTemperature(value);
}

void BatchController::getTemperature() {
    const int index = cmbWB->currentIndex();
    // An entry before kWBCustom brings its own temperature, which is taken over at once; one of 0
    // or less is shown as an empty field. The custom entry, and -1 for no entry, only open the
    // field and leave valTemperature_ as it was.
    if (index >= 0 && index < batchwin::kWBCustom) {
        valTemperature_ = batchwin::temperatureForIndex(index);
        txtTemperature->setEnabled(false);
        txtTemperature->setText(valTemperature_ > 0 ? QString::number(valTemperature_) : QString());
    } else {
        // Custom starts from the last value.
        txtTemperature->setEnabled(true);
    }
}

void BatchController::okSettingsHDR() {
    const int index = cmbWB->currentIndex();
    // Entries 0 and 1 skip the check and keep the temperature that getTemperature has set. From 2
    // on the text is checked, the text answered by the check goes back into the field, and its
    // value becomes the one for the run. A note does not keep the sheet open.
    if (index >= 2) {
        const batchwin::TemperatureCheck c =
            batchwin::checkTemperature(txtTemperature->text(), index);
        txtTemperature->setText(c.text);
        if (!c.alert.isEmpty()) Alerts::show(tr_("Note"), c.alert, tr_("OK"));
        valTemperature_ = c.value;
    }
    merge_->done(1);
}

void BatchController::setNaming() {
    window();
    // The sheet starts from the accepted values at each opening, so edits that were left without
    // OK do not show up again.
    naming_->showOption(namingOption_, namingSuffix_);
    batchui::openAtFirstControl(naming_);
}

void BatchController::okSettingsNaming() {
    const QString typed = naming_->txtSuffix->text();
    if (typed.size() <= batchwin::kMaxSuffixLength) {
        namingSuffix_ = typed;
    } else {
        const int answer =
            batchui::ask(tr_("Note"), tr_("Suffix will be shortened to first 32 characters\r\n"),
                         {tr_("OK"), tr_("Cancel")});
        // Answer 0 is the first button, OK, and cuts the suffix to the limit; any other answer
        // leaves it empty. The sheet closes in both cases, so the field is set to the suffix that
        // now applies.
        namingSuffix_ = answer == 0 ? typed.left(batchwin::kMaxSuffixLength) : QString();
        naming_->txtSuffix->setText(namingSuffix_);
    }
    namingOption_ = naming_->selectedOption();
    naming_->done(1);
}

BatchRawPreview* BatchController::rawPreview() {
    if (rawPreview_) return rawPreview_;
    rawPreview_ = new BatchRawPreview(window());
    MiscUtils scheme;
    scheme.setColorSchemeForWindows({rawPreview_});
    connect(rawPreview_, &QDialog::finished, this, [this](int code) { rawPreviewDidEnd(code); });
    return rawPreview_;
}

// False means that the picture did not load, and the merge sheet then stays as it was. Otherwise
// the preview gets the current temperature and output colour before it is shown. open() returns at
// once, so true says only that the preview is up; its result arrives later in rawPreviewDidEnd.
bool BatchController::setPreviewRaw(const QString& path) {
    BatchRawPreview* p = rawPreview();
    if (!p->loadRaw(path)) return false;
    p->startFrom(valTemperature_);
    p->setOutColor(cmbOutColor->currentIndex());
    p->setQV();
    p->txtLoadRaw->hide();
    // The preview takes the place of the merge sheet. Closing the sheet also drops its slider
    // observer, and rawPreviewDidEnd opens it again with a new one.
    merge_->done(1);
    p->open();
    return true;
}

void BatchController::rawPreviewDidEnd(int returnCode) {
    // Only code 1 takes over the previewed temperature. With any other code the steps below show
    // the former one again.
    if (returnCode == 1) valTemperature_ = rawPreview_->previewTemperature();
    const int index = batchwin::indexWBfromTemperature(valTemperature_);
    // setCurrentIndex does not send activated, so getTemperature does not run and cannot replace
    // the previewed temperature with that of the menu entry. The field is set by hand below for
    // the same reason.
    if (index < cmbWB->count()) cmbWB->setCurrentIndex(index);
    txtTemperature->setEnabled(cmbWB->currentIndex() == batchwin::kWBCustom);
    txtTemperature->setText(valTemperature_ > 0 ? QString::number(valTemperature_) : QString());
    setMorePreprocessingOptions();
}

// ---- custom settings through the settings panel ----

QByteArray BatchController::customParam(int method) const {
    // find() is used because [] would add an empty entry for an unknown method, and a const method
    // cannot do that. An unknown method answers an empty array.
    const auto it = customParams_.find(method);
    return it == customParams_.end() ? QByteArray() : it->second;
}

int BatchController::openSettingAdjustmentsPanelForMethod(int method, const QByteArray& settings) {
    QVariantList evList;
    for (const batchwin::ExposureEntry& e : getExposureMenuList())
        evList << QVariantMap{{"TitleDisplayedEV", e.title}, {"ValueDisplayedEV", e.value}};
    QVariantMap answer;
    // Empty settings are passed as an invalid QVariant instead of an empty array, so the call can
    // be told apart from one that brings a settings block. The answer comes back through the last
    // argument.
    const int code = batchui::runSettingsPanel(
        {{"PresetMethod", method},
         {"PresetParam", settings.isEmpty() ? QVariant() : QVariant(settings)}},
        evList, answer);
    // A confirmed answer without settings is only logged. The method's stored settings stay as
    // they were and the code is still 1, so the callers go on with the stored ones.
    if (code == 1) {
        if (answer.isEmpty()) {
            qWarning("customSettingsDico is nil");
        } else if (answer.value("PresetParam").isNull()) {
            qWarning("openSettingAdjustmentsPanelForMethod - paramData is nil");
        } else if (customParams_.count(method)) {
            customParams_[method] = answer.value("PresetParam").toByteArray();
        }
    }
    return code;
}

void BatchController::clickMultSettingsUpdate() {
    BatchRenderingsPanel* p = renderingsPanel();
    const QModelIndexList rows = p->tblMultSettings->selectionModel()->selectedRows();
    if (rows.size() != 1) return;
    const int r = rows.first().row();
    if (r < 0 || r >= listRequested_.size()) return;
    const QVariantMap e = listRequested_[r].toMap();
    const int m = e.value("PresetMethod").toInt();
    if (e.value("SettingType").toString() != "Custom Settings" || !e.contains("PresetParam") ||
        m <= 0)
        return;
    // The panel opens with the settings of this entry, not with the method's latest ones. Any
    // answer but 1 leaves the entry untouched.
    if (openSettingAdjustmentsPanelForMethod(m, e.value("PresetParam").toByteArray()) != 1) return;
    // The new settings are read from customParams_, where the panel call has just stored them.
    // Name and method stay, so the entry keeps its place and title in the list.
    listRequested_[r] = QVariantMap{{"PresetName", e.value("PresetName")},
                                    {"PresetMethod", m},
                                    {"PresetParam", customParam(m)},
                                    {"SettingType", "Custom Settings"}};
    reloadRenderingsTable();
    // The reload has cleared the selection. Selecting the row again keeps Update enabled for
    // another edit of the same entry.
    p->tblMultSettings->selectRow(r);
}
