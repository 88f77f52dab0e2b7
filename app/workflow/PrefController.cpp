/*
 * Builds a three-page settings window and keeps its controls and the shared UserDefaults store in
 * step. loadWindow creates the pages and connects the controls, then windowDidLoad fills them
 * through setValuesFromSavedPref, measures the pages and shows the first. From there a user's
 * change runs a mod... method, which reads the control, corrects the value where needed and writes
 * it under its key. The static rule functions turn stored or typed numbers into usable ones
 * without touching a control. The row and item numbers of the controls are mostly the stored
 * values themselves, so their order is part of the stored format.
 */
#include "PrefController.h"

#include "FilePanels.h"
#include "MiscUtils.h"
#include "ShellControllers.h"
#include "UserDefaults.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <unistd.h>

namespace {

UserDefaults& defaults() {
    return UserDefaults::standard();
}

// Writes one key and synchronizes straight away, so a change made in the window does not wait for
// the window to close.
void store(const QString& key, const QVariant& value) {
    defaults().setObject(key, value);
    defaults().synchronize();
}

// Switches are kept as the texts "YES" and "NO", which setValuesFromSavedPref reads back through
// isYes and isNo. A plain bool here would change the stored form.
void storeBool(const QString& key, bool on) {
    store(key, on ? "YES" : "NO");
}

// Builds one set of exclusive radio buttons, with the row number as button id. Several of these
// sets share a page as parent, so the group is what keeps them independent of one another. Needs
// at least one row, because button(0) is used without a test. The parent owns the group, which
// lets matrix() find it by name; the radios are named by row, as "mtrStartSettings0" and
// "mtrStartSettings1".
QButtonGroup* matrixOf(QWidget* parent, QVBoxLayout* into, const char* name,
                       const QStringList& rows) {
    auto* group = new QButtonGroup(parent);
    group->setObjectName(name);
    for (int r = 0; r < rows.size(); ++r) {
        auto* radio = new QRadioButton(rows[r], parent);
        radio->setObjectName(QString(name) + QString::number(r));
        group->addButton(radio, r);
        into->addWidget(radio);
    }
    // Row 0 is the choice that stands when the stored value is missing and the reading code
    // selects nothing else.
    group->button(0)->setChecked(true);
    return group;
}

// A row without a button leaves the selection as it was.
void selectRow(QButtonGroup* group, int row) {
    if (QAbstractButton* b = group->button(row)) b->setChecked(true);
}

QCheckBox* checkBox(QWidget* parent, const char* name, const QString& title) {
    auto* c = new QCheckBox(title, parent);
    c->setObjectName(name);
    return c;
}

QLabel* caption(QWidget* parent, const QString& text) {
    auto* l = new QLabel(text, parent);
    QFont f = l->font();
    f.setBold(true);
    l->setFont(f);
    return l;
}

}  // namespace

// No control exists yet after construction; loadWindow creates them. Methods that use the controls
// directly need that to have happened first, while check() and matrix() answer null until then.
PrefController::PrefController(QObject* parent) : IPrefController(parent) {}

PrefController::~PrefController() = default;

// ---------------------------------------------------------------- rules

int PrefController::shownQuality(bool present, qint64 stored) {
    // Clamped while still 64 bits wide, so a huge stored number cannot wrap in the cast to int. A
    // stored 5 shows 20, 250 shows 100, and a missing key shows 100.
    return present ? int(std::clamp<qint64>(stored, 20, 100)) : 100;
}

int PrefController::typedQuality(qint64 typed) {
    // Text that is no number arrives here as 0 and so becomes 20, as does an empty field. 85 stays
    // 85 and 300 becomes 100.
    if (typed <= 19) return 20;
    return typed > 100 ? 100 : int(typed);
}

int PrefController::shownCores(bool present, qint64 stored, int processors) {
    // Without a stored value the number of processors is shown as it is; the range 1 to 32 applies
    // to stored values only.
    return present ? int(std::clamp<qint64>(stored, 1, 32)) : processors;
}

qint64 PrefController::typedCores(qint64 typed) {
    // Zero, negative numbers and text that is no number (which converts to 0) become 1, so at
    // least one core is asked for.
    return typed < 1 ? 1 : typed;
}

int PrefController::shownSuffixType(bool present, qint64 stored, bool oldPresent,
                                    qint64 oldStored) {
    // The result is an item index of cmbDocumentNameSuffix, or -1 for a stored number outside 0 to
    // 2, which tells the caller to leave the box alone. A present new key decides by itself, even
    // when its value is unusable.
    if (present) return stored >= 0 && stored < 3 ? int(stored) : -1;
    // The older key had another numbering: 1 there means the custom text, now item 2, and other
    // values become item 1. So with only the old key stored as 1, the result is 2; with neither
    // key it is 1.
    if (oldPresent) return oldStored == 1 ? 2 : 1;
    return 1;
}

int PrefController::processorCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure, which counts as one processor. The upper bound of 1048576 is
    // applied before the cast, so the long always fits an int.
    return n >= 1 ? int(std::min<long>(n, 1 << 20)) : 1;
}

// ---------------------------------------------------------------- window

QWidget* PrefController::loadWindow() {
    // Created without a parent and handed to the caller; the controls made below are owned through
    // the widget tree under it.
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("preferencesWindow");
    w->setWindowTitle(tr("Preferences"));
    // Escape and the Close key close it, as any panel.
    for (const QKeySequence& key :
         {QKeySequence(Qt::Key_Escape), QKeySequence(QKeySequence::Close)}) {
        auto* close = new QShortcut(key, w);
        close->setContext(Qt::WindowShortcut);
        connect(close, &QShortcut::activated, this, [this] { performClose(); });
    }
    auto* outer = new QVBoxLayout(w);
    outer->setContentsMargins(16, 12, 16, 14);
    // The window takes the size its contents ask for and cannot be resized by hand. This is what
    // lets it follow the page height set in formatTabContentForItem.
    outer->setSizeConstraint(QLayout::SetFixedSize);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    const char* const tabTitles[3] = {"General", "File", "Advanced"};
    const char* const tabNames[3] = {"btnTabGeneral", "btnTabFile", "btnTabAdvanced"};
    for (int i = 0; i < 3; ++i) {
        tabButtons_[i] = new QPushButton(tr(tabTitles[i]), w);
        tabButtons_[i]->setObjectName(tabNames[i]);
        // A checkable button flips its state before clicked is emitted, so clickTabButton sees the
        // new state and not the one before the click.
        tabButtons_[i]->setCheckable(true);
        tabButtons_[i]->setMinimumWidth(96);
        buttons->addWidget(tabButtons_[i]);
        connect(tabButtons_[i], &QPushButton::clicked, this,
                [this, i] { clickTabButton(tabButtons_[i]); });
    }
    buttons->addStretch();
    outer->addLayout(buttons);
    tabPref_ = new QTabWidget(w);
    tabPref_->setObjectName("tabPref");
    // The push buttons above take the place of the tab bar. Their order has to match the order of
    // the addTab calls below, since clickTabButton uses a button's position as the page index.
    tabPref_->tabBar()->hide();
    tabPref_->setDocumentMode(true);
    outer->addWidget(tabPref_);

    // General: how the windows behave.
    auto* general = new QWidget;
    auto* g = new QVBoxLayout(general);
    g->addWidget(caption(general, tr("Interface mode")));
    // The row number is stored as it is under InterfaceMode: 0 guided, 1 advanced.
    mtrInterfaceMode_ = matrixOf(
        general, g, "mtrInterfaceMode",
        {tr("Guided (large shortcuts window)"), tr("Advanced (compact shortcuts window)")});
    g->addWidget(caption(general, tr("Preview refresh")));
    mtrRefreshWhenSliderStopped_ =
        matrixOf(general, g, "mtrRefreshWhenSliderStopped",
                 {tr("Refresh when the slider stops"), tr("Refresh continuously")});
    g->addWidget(caption(general, tr("Settings when the adjustments window opens")));
    // Row 0 stores 1 (start from the settings stored last), row 1 stores 0.
    mtrStartSettings_ = matrixOf(general, g, "mtrStartSettings",
                                 {tr("Previous session's settings"), tr("Default settings")});
    g->addWidget(caption(general, tr("Loading files")));
    chkBypassDragDialog_ = checkBox(general, "chkBypassDragDialog", tr("Bypass the dialogs:"));
    cmbMultipleDragProcess_ = new QComboBox(general);
    cmbMultipleDragProcess_->setObjectName("cmbMultipleDragProcess");
    cmbMultipleDragProcess_->addItems(
        {tr("Selected Photos dialog"), tr("Selected Photos and Merge to HDR dialogs")});
    // Has a meaning only while the check box beside it is on; setValuesFromSavedPref and
    // modBypassDragDialog switch it together with that box.
    cmbMultipleDragProcess_->setEnabled(false);
    auto* bypass = new QHBoxLayout;
    bypass->addWidget(chkBypassDragDialog_);
    bypass->addWidget(cmbMultipleDragProcess_);
    bypass->addStretch();
    g->addLayout(bypass);
    chkSkipMultipleDragPrompt_ = checkBox(general, "chkSkipMultipleDragPrompt",
                                          tr("Do not ask when several files are dropped"));
    g->addWidget(chkSkipMultipleDragPrompt_);
    chkShowPostProcess_ =
        checkBox(general, "chkShowPostProcess", tr("Open Finishing Touch after processing"));
    g->addWidget(chkShowPostProcess_);
    tabPref_->addTab(general, tr("General"));

    // File: saving and naming.
    auto* file = new QWidget;
    auto* f = new QVBoxLayout(file);
    auto* form = new QFormLayout;
    // Accepts free text while typing. modGeneralQuality brings it into the range 20 to 100 when
    // the edit is finished, so a half-typed "8" on the way to "85" is left alone.
    txtGeneralQuality_ = new QLineEdit(file);
    txtGeneralQuality_->setObjectName("txtGeneralQuality");
    txtGeneralQuality_->setMaximumWidth(60);
    form->addRow(tr("JPEG quality (20 to 100):"), txtGeneralQuality_);
    cmbDefSaveFileFormatHDR_ = new QComboBox(file);
    cmbDefSaveFileFormatHDR_->setObjectName("cmbDefSaveFileFormatHDR");
    // The item index is the stored value, so a new format belongs at the end, and the upper bound
    // of 2 in setValuesFromSavedPref must grow with it.
    cmbDefSaveFileFormatHDR_->addItems(
        {tr("Radiance RGBE (.hdr)"), tr("OpenEXR (.exr)"), tr("Floating Point TIFF (.tif)")});
    form->addRow(tr("Default HDR file format:"), cmbDefSaveFileFormatHDR_);
    txtTagKeyword_ = new QLineEdit(file);
    txtTagKeyword_->setObjectName("txtTagKeyword");
    form->addRow(tr("IPTC keyword:"), txtTagKeyword_);
    f->addLayout(form);
    chkSaveExrWithMacAPI_ =
        checkBox(file, "chkSaveExrWithMacAPI", tr("Log the value range when saving OpenEXR files"));
    f->addWidget(chkSaveExrWithMacAPI_);
    f->addWidget(caption(file, tr("Document names")));
    mtrDocumentNameRoot_ = matrixOf(
        file, f, "mtrDocumentNameRoot",
        {tr("Combined names of the photos"), tr("First photo's name (alphabetical order)")});
    chkDocumentNameSuffix_ = checkBox(file, "chkDocumentNameSuffix", tr("Append a suffix:"));
    f->addWidget(chkDocumentNameSuffix_);
    cmbDocumentNameSuffix_ = new QComboBox(file);
    cmbDocumentNameSuffix_->setObjectName("cmbDocumentNameSuffix");
    // The index is stored here too, and shownSuffixType and changeSuffixOptions both count on item
    // 2 being the custom text. Reordering the items would change the meaning of stored settings.
    cmbDocumentNameSuffix_->addItems({tr("Preset if applicable, otherwise 'hdr' or 'fused'"),
                                      tr("Preset if applicable, otherwise method"),
                                      tr("Custom text")});
    cmbDocumentNameSuffix_->setToolTip(
        tr("With the first two options, the Preset name (e.g. 'Balanced') is appended to the "
           "default file name when you didn't change the Preset settings, otherwise the "
           "process type (either tonemapped or fused) or method's name (e.g. 'Evoziviz') is "
           "appended."));
    f->addWidget(cmbDocumentNameSuffix_);
    auto* suffix = new QHBoxLayout;
    lblDocumentNameSuffix_ = new QLabel(tr("Custom text:"), file);
    lblDocumentNameSuffix_->setObjectName("lblDocumentNameSuffix");
    txtDocumentNameSuffix_ = new QLineEdit(file);
    txtDocumentNameSuffix_->setObjectName("txtDocumentNameSuffix");
    suffix->addWidget(lblDocumentNameSuffix_);
    suffix->addWidget(txtDocumentNameSuffix_);
    f->addLayout(suffix);
    tabPref_->addTab(file, tr("File"));

    // Advanced: threads, temporary files, the HDR viewer.
    auto* adv = new QWidget;
    auto* a = new QVBoxLayout(adv);
    auto* cores = new QHBoxLayout;
    cores->addWidget(new QLabel(tr("Use"), adv));
    txtCoresMax_ = new QLineEdit(adv);
    txtCoresMax_->setObjectName("txtCoresMax");
    txtCoresMax_->setMaximumWidth(50);
    cores->addWidget(txtCoresMax_);
    lblCores_ = new QLabel(adv);
    lblCores_->setObjectName("lblCores");
    cores->addWidget(lblCores_);
    cores->addStretch();
    a->addLayout(cores);
    a->addWidget(caption(adv, tr("Temporary files of large images")));
    mtrTemporaryDir_ =
        matrixOf(adv, a, "mtrTemporaryDir", {tr("System temporary folder"), tr("This folder:")});
    auto* dir = new QHBoxLayout;
    btnChooseTemporaryDir_ = new QPushButton(tr("Choose..."), adv);
    btnChooseTemporaryDir_->setObjectName("btnChooseTemporaryDir");
    lblTemporaryDir_ = new QLabel(adv);
    lblTemporaryDir_->setObjectName("lblTemporaryDir");
    lblTemporaryDir_->setMinimumWidth(260);
    // Lets the user select and copy a path.
    lblTemporaryDir_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    dir->addWidget(btnChooseTemporaryDir_);
    dir->addWidget(lblTemporaryDir_, 1);
    a->addLayout(dir);
    chkShowHDRViewer_ =
        checkBox(adv, "chkShowHDRViewer", tr("Show the HDR viewer beside new HDR images"));
    a->addWidget(chkShowHDRViewer_);
    tabPref_->addTab(adv, tr("Advanced"));
    // Keeps the controls together at the top when a page is given more height than they need.
    for (QWidget* page : {general, file, adv}) page->layout()->setAlignment(Qt::AlignTop);

    // Every control writes its key at once.
    connect(mtrInterfaceMode_, &QButtonGroup::idClicked, this, [this] { modInterfaceMode(); });
    // idClicked, like clicked and activated below, is sent for the user's action and not for a
    // change made by code. setValuesFromSavedPref can therefore set the controls without writing
    // the values straight back.
    connect(mtrRefreshWhenSliderStopped_, &QButtonGroup::idClicked, this,
            [this] { modRefreshWhenSliderStopped(); });
    connect(mtrStartSettings_, &QButtonGroup::idClicked, this, [this] { modStartSettings(); });
    connect(mtrTemporaryDir_, &QButtonGroup::idClicked, this, [this] { modTemporaryDir(); });
    connect(mtrDocumentNameRoot_, &QButtonGroup::idClicked, this,
            [this] { modDocumentNameRoot(); });
    connect(chkShowHDRViewer_, &QCheckBox::clicked, this, [this] { modShowHDRViewer(); });
    connect(chkShowPostProcess_, &QCheckBox::clicked, this, [this] { modPopUpPostProcess(); });
    connect(chkBypassDragDialog_, &QCheckBox::clicked, this, [this] { modBypassDragDialog(); });
    connect(chkSkipMultipleDragPrompt_, &QCheckBox::clicked, this,
            [this] { skipMultipleDragPrompt(); });
    connect(chkSaveExrWithMacAPI_, &QCheckBox::clicked, this, [this] { modSaveExrViaMacAPI(); });
    connect(chkDocumentNameSuffix_, &QCheckBox::clicked, this, [this] { modSuffixNeed(); });
    connect(cmbMultipleDragProcess_, &QComboBox::activated, this,
            [this] { modMultipleDragProcess(); });
    connect(cmbDefSaveFileFormatHDR_, &QComboBox::activated, this,
            [this] { modDefSaveFileFormatHDR(); });
    connect(cmbDocumentNameSuffix_, &QComboBox::activated, this, [this] { modSuffixType(); });
    // Sent when Return is pressed or the field loses the focus, not at each keystroke. The
    // handlers may rewrite the field with setText, which does not send it again.
    connect(txtGeneralQuality_, &QLineEdit::editingFinished, this, [this] { modGeneralQuality(); });
    connect(txtCoresMax_, &QLineEdit::editingFinished, this, [this] { modCoresMax(); });
    connect(txtTagKeyword_, &QLineEdit::editingFinished, this, [this] { modTagKeyword(); });
    connect(txtDocumentNameSuffix_, &QLineEdit::editingFinished, this,
            [this] { modSuffixValue(); });
    connect(btnChooseTemporaryDir_, &QPushButton::clicked, this,
            [this] { clickChooseTemporaryDir(); });
    return w;
}

void PrefController::windowDidLoad() {
    // The scheme now and at every change of it while the window is open.
    MiscUtils::followColorScheme(window(), [this] {
        MiscUtils m;
        m.setColorSchemeForWindows({window()});
        m.setColorSchemeForControls({tabButtons_[0], tabButtons_[1], tabButtons_[2],
                                     btnChooseTemporaryDir_, cmbMultipleDragProcess_,
                                     cmbDefSaveFileFormatHDR_, cmbDocumentNameSuffix_});
        m.adjustLayoutTabButtons({tabButtons_[0], tabButtons_[1], tabButtons_[2]});
    });
    // Comes before the measuring below, because the texts it fills in, such as the temporary
    // folder's path, count towards a page's size hint.
    setValuesFromSavedPref();
    // Each page's own height, so the window fits the page shown.
    for (int i = 0; i < 3; ++i) tabHeights_[size_t(i)] = tabPref_->widget(i)->sizeHint().height();
    // Needs the heights measured just above. Page 0 is already the current one, but this call is
    // still required: it sets the window's height, checks the General button and makes its title
    // bold.
    changeTabTo(0);
    MiscUtils().adjustLayoutTabButtons({tabButtons_[0], tabButtons_[1], tabButtons_[2]});
}

bool PrefController::windowShouldClose() {
    store("TagKeyword", txtTagKeyword_->text());
    // The window can be closed from the keyboard with the cursor still in the field, before
    // editingFinished has been sent, so the text is stored here as well.
    store("DocumentNameSuffixValue", txtDocumentNameSuffix_->text());
    // Closing is not refused for any content of the fields.
    return true;
}

// Looks a check box up by its object name, so the names given in loadWindow must stay unique
// within the window. Null before the window is built and for an unknown name.
QCheckBox* PrefController::check(const QString& name) const {
    return tabPref_ ? tabPref_->window()->findChild<QCheckBox*>(name) : nullptr;
}

// Works although a button group is no widget: matrixOf gives it the page as parent, which places
// it in the window's object tree.
QButtonGroup* PrefController::matrix(const QString& name) const {
    return tabPref_ ? tabPref_->window()->findChild<QButtonGroup*>(name) : nullptr;
}

// Fills the controls from the store and writes nothing to it. Where a key is missing, some
// controls get an explicit default and others keep the state loadWindow gave them.
void PrefController::setValuesFromSavedPref() {
    UserDefaults& d = defaults();
    selectRow(mtrInterfaceMode_, d.integerForKey("InterfaceMode") == 1 ? 1 : 0);
    txtGeneralQuality_->setText(QString::number(
        shownQuality(d.hasKey("GeneralQuality"), d.integerForKey("GeneralQuality"))));
    chkShowHDRViewer_->setChecked(d.isYes("ShowHDRViewer"));
    // Row 0 needs a stored 0. The test for the key is required because a missing one would
    // otherwise be hard to tell from 0; without a value the continuous refresh of row 1 is shown.
    selectRow(
        mtrRefreshWhenSliderStopped_,
        d.hasKey("RefreshContinuouslyV6") && d.integerForKey("RefreshContinuouslyV6") == 0 ? 0 : 1);
    // Shown as on unless a no is stored, in contrast to the HDR viewer above, which needs a stored
    // yes.
    chkShowPostProcess_->setChecked(!d.isNo("ShowFinalTouchWindow"));
    // Without the key the check box stays off and the combo box disabled, as built.
    if (d.hasKey("BypassLoadDialog")) {
        chkBypassDragDialog_->setChecked(d.isYes("BypassLoadDialog"));
        cmbMultipleDragProcess_->setEnabled(chkBypassDragDialog_->isChecked());
        const qint64 both = d.integerForKey("BypassBothLoadAndMergeDialog");
        // Only 0 and 1 are ever stored here; anything else keeps the first.
        cmbMultipleDragProcess_->setCurrentIndex(both == 1 ? 1 : 0);
    }
    chkSkipMultipleDragPrompt_->setChecked(d.isYes("SkipMultipleDragPrompt"));
    txtCoresMax_->setText(QString::number(shownCores(
        d.hasKey("MaxNumberOfCores"), d.integerForKey("MaxNumberOfCores"), processorCount())));
    // The presence of the key picks the row, not its content: the system's folder is expressed by
    // having no key at all.
    selectRow(mtrTemporaryDir_, d.hasKey("FolderTemporaryFiles") ? 1 : 0);
    lblTemporaryDir_->setText(d.stringForKey("FolderTemporaryFiles"));
    // Reads the row selected just above to enable or disable the button and the path, so it has to
    // follow selectRow.
    changeTemporaryDir();
    // An index outside the three formats falls back to the first, Radiance RGBE.
    const qint64 hdr = d.integerForKey("DefaultSaveFileFormatHDR");
    cmbDefSaveFileFormatHDR_->setCurrentIndex(hdr >= 0 && hdr <= 2 ? int(hdr) : 0);
    chkSaveExrWithMacAPI_->setChecked(!d.isNo("WriteExrViaMacAPI"));
    if (d.hasKey("TagKeyword")) txtTagKeyword_->setText(d.stringForKey("TagKeyword"));
    // Rows run opposite to the stored values, so a stored 0 selects row 1. For 1, or without the
    // key, row 0 stays as matrixOf checked it.
    if (d.hasKey("ToneMappingInitSettings") && d.integerForKey("ToneMappingInitSettings") == 0)
        selectRow(mtrStartSettings_, 1);
    if (d.hasKey("DocumentNameRoot") && d.integerForKey("DocumentNameRoot") == 1)
        selectRow(mtrDocumentNameRoot_, 1);
    chkDocumentNameSuffix_->setChecked(!d.isNo("DocumentNameSuffixNeed"));
    // The default of -1 for the newer key is not an item index; the older key is looked at only
    // when the newer one is missing.
    const int type = shownSuffixType(
        d.hasKey("DocumentNameSuffixTypeV5.1"), d.integerForKey("DocumentNameSuffixTypeV5.1", -1),
        d.hasKey("DocumentNameSuffixType"), d.integerForKey("DocumentNameSuffixType"));
    // With -1 the box keeps its current item, which is the first one right after loadWindow.
    if (type >= 0) cmbDocumentNameSuffix_->setCurrentIndex(type);
    if (d.hasKey("DocumentNameSuffixValue"))
        txtDocumentNameSuffix_->setText(d.stringForKey("DocumentNameSuffixValue"));
    lblCores_->setText(tr("CPUs  (from %1 available)").arg(processorCount()));
    // Comes last because it derives the enabled state of the custom text from the check box and
    // the combo box set above.
    changeSuffixOptions();
}

// ---------------------------------------------------------------- pages

QAbstractButton* PrefController::buttonForTabAtIndex(int index) const {
    // An index other than 1 or 2, including the -1 of an empty tab widget, gives the General
    // button, so callers need no null test once the window is built.
    if (index == 2) return tabButtons_[2];
    if (index == 1) return tabButtons_[1];
    return tabButtons_[0];
}

void PrefController::clickTabButton(QAbstractButton* sender) {
    // Checked here means the click has just switched the button on, so another page was shown.
    // With General shown, a click on File arrives checked and leads to changeTabTo(1), which
    // unchecks General. A second click on File arrives unchecked and goes to the branch below.
    if (sender && sender->isChecked()) {
        int page = 0;
        for (int i = 0; i < 3; ++i)
            if (sender == tabButtons_[i]) page = i;
        changeTabTo(page);
    } else if (sender) {
        // A click on the page already shown keeps it shown.
        sender->setChecked(true);
    }
    MiscUtils().adjustLayoutTabButtons({tabButtons_[0], tabButtons_[1], tabButtons_[2]});
}

// Switches page, buttons and window height together; an index outside the pages changes nothing.
// Setting a button's check state here does not send clicked, so clickTabButton is not entered
// again.
void PrefController::changeTabTo(int index) {
    if (index < 0 || index >= tabPref_->count()) return;
    // The old button is unchecked before the new one is checked. When both are the same, as in the
    // first call from windowDidLoad, the button thus still ends up checked.
    buttonForTabAtIndex(tabPref_->currentIndex())->setChecked(false);
    formatTabContentForItem(index);
    tabPref_->setCurrentIndex(index);
    buttonForTabAtIndex(index)->setChecked(true);
    // The page shown is named in bold: a checked button alone hardly shows
    // on the dark scheme.
    for (int i = 0; i < 3; ++i) {
        QFont f = tabButtons_[i]->font();
        f.setBold(i == index);
        tabButtons_[i]->setFont(f);
    }
}

void PrefController::formatTabContentForItem(int index) {
    // Guards the array of heights, which has one entry for each of the three pages. A fourth page
    // needs a larger array as well as new bounds here and in the loops over the buttons.
    if (index < 0 || index >= 3) return;
    // The window keeps its top and grows or shrinks at its bottom.
    tabPref_->setFixedHeight(tabHeights_[size_t(index)] + 8);
    // Takes up the new height at once, after the tab widget has been fixed to it.
    window()->adjustSize();
}

// ---------------------------------------------------------------- actions

void PrefController::modInterfaceMode() {
    store("InterfaceMode", mtrInterfaceMode_->checkedId());
}

void PrefController::modGeneralQuality() {
    // toLongLong gives 0 for text it cannot read, so "abc" becomes 20, and " 150 " is trimmed and
    // becomes 100. The corrected number goes back into the field, which then shows exactly what is
    // stored.
    const int q = typedQuality(txtGeneralQuality_->text().trimmed().toLongLong());
    txtGeneralQuality_->setText(QString::number(q));
    store("GeneralQuality", q);
}

void PrefController::modShowHDRViewer() {
    storeBool("ShowHDRViewer", chkShowHDRViewer_->isChecked());
}

void PrefController::modRefreshWhenSliderStopped() {
    store("RefreshContinuouslyV6", mtrRefreshWhenSliderStopped_->checkedId());
}

void PrefController::modPopUpPostProcess() {
    storeBool("ShowFinalTouchWindow", chkShowPostProcess_->isChecked());
}

void PrefController::modBypassDragDialog() {
    const bool on = chkBypassDragDialog_->isChecked();
    cmbMultipleDragProcess_->setEnabled(on);
    storeBool("BypassLoadDialog", on);
    // Switching on also stores the item shown in the combo box, so the second key is present even
    // if the user never touches that box. Switching off leaves the second key as it was.
    if (on) store("BypassBothLoadAndMergeDialog", cmbMultipleDragProcess_->currentIndex());
}

void PrefController::modMultipleDragProcess() {
    store("BypassBothLoadAndMergeDialog", cmbMultipleDragProcess_->currentIndex());
}

void PrefController::skipMultipleDragPrompt() {
    storeBool("SkipMultipleDragPrompt", chkSkipMultipleDragPrompt_->isChecked());
}

void PrefController::modCoresMax() {
    // An empty or unreadable field counts as 0 and so becomes 1; the field then shows the number
    // that is stored.
    const qint64 n = typedCores(txtCoresMax_->text().trimmed().toLongLong());
    txtCoresMax_->setText(QString::number(n));
    store("MaxNumberOfCores", n);
}

void PrefController::changeTemporaryDir() {
    // Only brings the button and the path label in line with the selected row; the store is read
    // but not changed.
    const bool chosen = mtrTemporaryDir_->checkedId() == 1;
    btnChooseTemporaryDir_->setEnabled(chosen);
    lblTemporaryDir_->setEnabled(chosen);
    const QString stored = defaults().stringForKey("FolderTemporaryFiles");
    // An empty result leaves the label's text alone. Emptying it is left to modTemporaryDir.
    if (!stored.isEmpty()) lblTemporaryDir_->setText(stored);
}

void PrefController::modTemporaryDir() {
    changeTemporaryDir();
    // Going back to the system's folder removes the key, which is how that choice is recorded.
    // Selecting row 1 writes nothing yet; the key is set once chooseTemporaryDir gets a path.
    if (mtrTemporaryDir_->checkedId() == 0) {
        // Has to come after changeTemporaryDir, which would put the still stored path back into
        // the label.
        lblTemporaryDir_->clear();
        defaults().removeObject("FolderTemporaryFiles");
        defaults().synchronize();
    }
}

void PrefController::chooseTemporaryDir(const QString& path) {
    // An empty path counts as no choice and keeps the folder stored before.
    if (path.isEmpty()) return;
    defaults().setObject("FolderTemporaryFiles", path);
    lblTemporaryDir_->setText(path);
}

void PrefController::clickChooseTemporaryDir() {
    QFileDialog dialog(window(), tr("Select directory for writing temporary files when "
                                    "processing large files"));
    // Passes the folder in use ahead of the system's temporary one as places for the dialog.
    FilePanels::prepare(dialog,
                        {defaults().stringForKey("FolderTemporaryFiles"), QDir::tempPath()});
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setLabelText(QFileDialog::Accept, tr("Select"));
    // Cancelling the dialog leaves both the stored folder and the label as they were.
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        chooseTemporaryDir(dialog.selectedFiles().first());
}

void PrefController::modDefSaveFileFormatHDR() {
    store("DefaultSaveFileFormatHDR", cmbDefSaveFileFormatHDR_->currentIndex());
}

void PrefController::modSaveExrViaMacAPI() {
    storeBool("WriteExrViaMacAPI", chkSaveExrWithMacAPI_->isChecked());
}

void PrefController::modTagKeyword() {
    const QString text = txtTagKeyword_->text();
    // An empty field or one or two blanks mean no keyword, and the key is removed rather than
    // stored blank. Other text is stored unchanged, without trimming.
    if (text.isEmpty() || text == " " || text == "  ") {
        // Asked before the removal, since afterwards the answer would be no in either case; it
        // saves a synchronize when there was nothing to remove.
        const bool existed = defaults().hasKey("TagKeyword");
        defaults().removeObject("TagKeyword");
        if (existed) defaults().synchronize();
        return;
    }
    store("TagKeyword", text);
}

void PrefController::modStartSettings() {
    store("ToneMappingInitSettings", 1 - mtrStartSettings_->checkedId());
}

void PrefController::modDocumentNameRoot() {
    store("DocumentNameRoot", mtrDocumentNameRoot_->checkedId());
}

void PrefController::changeSuffixOptions() {
    const bool on = chkDocumentNameSuffix_->isChecked();
    // The custom text can be edited only with the check box on and item 2 selected. With the box
    // off it is disabled even if item 2 is still the current one.
    const bool custom = on && cmbDocumentNameSuffix_->currentIndex() == 2;
    cmbDocumentNameSuffix_->setEnabled(on);
    txtDocumentNameSuffix_->setEnabled(custom);
    lblDocumentNameSuffix_->setEnabled(custom);
    MiscUtils().adjustLayoutForControls({txtDocumentNameSuffix_, lblDocumentNameSuffix_});
}

void PrefController::modSuffixNeed() {
    changeSuffixOptions();
    const bool on = chkDocumentNameSuffix_->isChecked();
    storeBool("DocumentNameSuffixNeed", on);
    if (on) {
        // Switching the suffix on records the type and text on show too. From then on the newer
        // type key exists, and shownSuffixType no longer consults the older one.
        store("DocumentNameSuffixTypeV5.1", cmbDocumentNameSuffix_->currentIndex());
        store("DocumentNameSuffixValue", txtDocumentNameSuffix_->text());
    }
}

void PrefController::modSuffixType() {
    changeSuffixOptions();
    store("DocumentNameSuffixTypeV5.1", cmbDocumentNameSuffix_->currentIndex());
}

void PrefController::modSuffixValue() {
    store("DocumentNameSuffixValue", txtDocumentNameSuffix_->text());
}

void installPrefController(ShellControllers& controllers) {
    // Registers only how to make the controller: a call of the stored function returns a new one,
    // owned by the caller. Nothing is built at the time of installing.
    controllers.prefController = [] { return std::make_unique<PrefController>(); };
}
