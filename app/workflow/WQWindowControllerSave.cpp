// The save panel of the document window and its accessory: output format,
// the application that opens the saved file, the output size.
#include "WQWindowController.h"

#include "Keys.h"
#include "DesktopEntries.h"
#include "DocumentSaving.h"
#include "FilePanels.h"
#include "MiscUtils.h"
#include "MyDocument.h"
#include "SavePanelModel.h"
#include "UserDefaults.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>

namespace {

// The runner lives in a function-local static, so it is one for the whole program and starts
// empty. Both reading and setting it go through this reference.
WQWindowController::PanelRunner& panelRunner() {
    static WQWindowController::PanelRunner runner;
    return runner;
}

// Both dialogs of this code are run here. A runner that has been set gets the panel in place of
// exec(), and what it returns is read as the dialog's answer, so it must return QDialog::Accepted
// for the choice to count.
int runPanel(QFileDialog& panel) {
    // The panel takes the scheme the program's windows show, its accessory
    // included (the toolkit's own dialog would stay in the system's colours).
    MiscUtils().setColorSchemeForWindows({&panel});
    if (panelRunner()) return panelRunner()(panel);
    return panel.exec();
}

// The kinds of image a save writes, as the application entries list them.
QStringList savedMimeTypes(bool hdr) {
    return hdr ? QStringList{"image/x-exr", "image/vnd.radiance"}
               : QStringList{"image/tiff", "image/jpeg"};
}

// An application item's title: the entry's Name, else its file name.
QString appTitle(const QString& path) {
    // An entry that cannot be read and one without a name both fall through to the file name,
    // which loses only its last extension: "org.gimp.GIMP.desktop" becomes "org.gimp.GIMP".
    if (const auto e = DesktopEntries::read(path); e && !e->name.isEmpty()) return e->name;
    return QFileInfo(path).completeBaseName();
}

}  // namespace

// An empty runner brings back the panel's own exec().
void WQWindowController::setPanelRunnerForTesting(PanelRunner runner) {
    panelRunner() = std::move(runner);
}

// Builds the accessory's controls on first need. Later calls return at once, so the controls and
// what the user chose in them last from one save panel to the next.
void WQWindowController::buildAccessory() {
    if (accessory_) return;
    // Made without a parent: showSavePanel lends it to each panel and takes it back afterwards.
    accessory_ = new QWidget;
    accessory_->setObjectName("accessorySaveView");
    auto* grid = new QGridLayout(accessory_);
    grid->setContentsMargins(0, 6, 0, 0);
    cmbFormat_ = new QComboBox;
    cmbFormat_->setObjectName("cmbFormat");
    cmbSaveSize_ = new QComboBox;
    cmbSaveSize_->setObjectName("cmbSaveSize");
    chkOpenSaved_ = new QCheckBox(tr("Open saved image with:"));
    chkOpenSaved_->setObjectName("chkOpenSaved");
    cmbApp_ = new QComboBox;
    cmbApp_->setObjectName("cmbApp");
    cmbApp_->setEnabled(false);
    auto* lblFormat = new QLabel(tr("Format:"));
    lblFormat->setObjectName("lblFormat");
    auto* lblSize = new QLabel(tr("Size:"));
    lblSize->setObjectName("lblSaveSize");
    grid->addWidget(lblFormat, 0, 0, Qt::AlignRight);
    grid->addWidget(cmbFormat_, 0, 1);
    grid->addWidget(lblSize, 1, 0, Qt::AlignRight);
    grid->addWidget(cmbSaveSize_, 1, 1);
    grid->addWidget(chkOpenSaved_, 2, 0, Qt::AlignRight);
    grid->addWidget(cmbApp_, 2, 1);
    grid->setColumnStretch(1, 1);
    connect(chkOpenSaved_, &QCheckBox::toggled, this, [this](bool on) { setOpenSaved(on); });
    // activated is sent for the user's choices only, so the setCurrentIndex calls that fill the
    // pop-up never open the panel for adding an application.
    connect(cmbApp_, &QComboBox::activated, this, [this](int) { setApp(); });
    // The size label goes with its pop-up.
    cmbSaveSize_->setProperty("tvLabel", QVariant::fromValue<QObject*>(lblSize));
}

QWidget* WQWindowController::accessorySaveView() {
    buildAccessory();
    return accessory_;
}
QComboBox* WQWindowController::cmbFormat() {
    buildAccessory();
    return cmbFormat_;
}
QComboBox* WQWindowController::cmbApp() {
    buildAccessory();
    return cmbApp_;
}
QComboBox* WQWindowController::cmbSaveSize() {
    buildAccessory();
    return cmbSaveSize_;
}
QCheckBox* WQWindowController::chkOpenSaved() {
    buildAccessory();
    return chkOpenSaved_;
}

// setChecked emits toggled, which calls this method again. That inner call finds the box already
// in the wanted state, so it only enables the pop-up and the recursion ends.
void WQWindowController::setOpenSaved(bool on) {
    buildAccessory();
    if (chkOpenSaved_->isChecked() != on) chkOpenSaved_->setChecked(on);
    cmbApp_->setEnabled(on);
}

// Gives the whole list, not just the chosen application; the index from showSavePanel tells which
// entry was selected. A check box not built yet counts as unticked.
QStringList WQWindowController::appPathsForOpeningSavedImage() {
    return chkOpenSaved_ && chkOpenSaved_->isChecked() ? appPaths_ : QStringList();
}

// Rebuilds the pop-up so that item i stands for appPaths_[i], with "Add application..." after the
// last path. Reading the selection back by index depends on this pairing.
void WQWindowController::fillAppPopUp(const QString& defaultApp) {
    cmbApp_->clear();
    // Without a default the first item is selected; -1 means a default was given but has not been
    // found in the list yet.
    int selected = defaultApp.isEmpty() ? 0 : -1;
    for (int i = 0; i < appPaths_.size(); ++i) {
        cmbApp_->addItem(appTitle(appPaths_[i]));
        // Only file names are compared, so a default stored as
        // /usr/share/applications/gimp.desktop also matches a gimp.desktop found in another
        // folder.
        if (!defaultApp.isEmpty() &&
            QFileInfo(appPaths_[i]).fileName() == QFileInfo(defaultApp).fileName())
            selected = i;  // the last match wins
    }
    // A default that the lookup did not list joins both the pop-up and the paths. With three paths
    // it becomes the fourth, and selected is 3.
    if (!defaultApp.isEmpty() && selected < 0) {
        cmbApp_->addItem(appTitle(defaultApp));
        QStringList more = appPaths_;
        more << defaultApp;
        setAppPaths(more);
        selected = int(appPaths_.size()) - 1;
    }
    cmbApp_->addItem(tr("Add application..."));
    if (selected >= 0 && selected < cmbApp_->count()) cmbApp_->setCurrentIndex(selected);
}

// Acts only when the last item was chosen; for an application the selection itself is enough. The
// text compared must be the same translated string that fillAppPopUp adds.
void WQWindowController::setApp() {
    buildAccessory();
    if (cmbApp_->currentText() != tr("Add application...")) return;
    QFileDialog panel(nullptr, tr("Add imaging application"));
    panel.setObjectName("addApplicationPanel");
    panel.setAcceptMode(QFileDialog::AcceptOpen);
    panel.setFileMode(QFileDialog::ExistingFile);
    panel.setLabelText(QFileDialog::Accept, tr("Add"));
    panel.setNameFilter(tr("Applications (*.desktop)"));
    FilePanels::prepare(panel, DesktopEntries::applicationFolders());
    if (runPanel(panel) != QDialog::Accepted) return;
    QStringList files;
    for (const QString& f : panel.selectedFiles())
        if (QFileInfo(f).isFile()) files << f;
    if (files.isEmpty()) return;
    // The new item goes in just before "Add application...". With three applications the count is
    // 4, so it lands at index 3, the same index its path gets when appended below.
    const int at = cmbApp_->count() - 1;
    cmbApp_->insertItem(at, appTitle(files.first()));
    cmbApp_->setCurrentIndex(at);
    QStringList more = appPaths_;
    more << files.first();
    setAppPaths(more);
}

void WQWindowController::populateSaveSizeMenuForOrigW(int width, int height) {
    buildAccessory();
    cmbSaveSize_->clear();
    const QList<SavePanelModel::SizeItem> items = SavePanelModel::sizeItems(width, height);
    for (const auto& item : items) cmbSaveSize_->addItem(item.title);
    if (!items.isEmpty())
        cmbSaveSize_->setCurrentIndex(SavePanelModel::preselectedIndex(
            items, UserDefaults::standard().stringForKey(DefaultsKey::kSaveWithSizeType)));
}

// The size is worked out from the selected item's title and the dimensions given here; nothing
// else is kept from the filling of the pop-up.
QVariantMap WQWindowController::sizeForSavingFromOrigW(int width, int height) {
    buildAccessory();
    return SavePanelModel::sizeForTitle(cmbSaveSize_->currentText(), width, height);
}

// Fills the accessory, runs the panel with it and returns the chosen path. On a cancel the result
// is an empty string and neither index is written.
QString WQWindowController::showSavePanel(const QStringList& formats, int indexDefaultFormat,
                                          int* indexSelectedFormat, int /*indexDefaultApp*/,
                                          int* indexSelectedApp) {
    buildAccessory();
    UserDefaults& defaults = UserDefaults::standard();
    cmbFormat_->clear();
    cmbFormat_->addItems(formats);
    if (indexDefaultFormat >= 0 && indexDefaultFormat < formats.size())
        cmbFormat_->setCurrentIndex(indexDefaultFormat);
    // The kind of save is told from the first format's title alone. It decides which defaults are
    // read, which applications are looked up and whether a size is offered, so the title must
    // match to the letter.
    const bool hdr = !formats.isEmpty() && formats.first() == "Radiance RGBE (.hdr)";

    QString defaultApp = defaults.stringForKey(hdr ? DefaultsKey::kAppForOpeningSavedHdrImage
                                                   : DefaultsKey::kAppForOpeningSavedImage);
    // An application removed since it was remembered is forgotten here, which makes fillAppPopUp
    // select the first item.
    if (!defaultApp.isEmpty() && !QFileInfo::exists(defaultApp)) defaultApp.clear();
    // Looked up only while the list is empty, so applications the user added stay for later saves.
    if (appPaths_.isEmpty()) {
        QStringList paths;
        for (const DesktopEntry& e :
             DesktopEntries::entriesFor(savedMimeTypes(hdr), DesktopEntries::applicationFolders()))
            paths << e.path;
        setAppPaths(paths);
    }
    fillAppPopUp(defaultApp);
    // Only "YES" acts, and only to tick the box; with another value the box stays as it was.
    if (defaults.stringForKey(hdr ? DefaultsKey::kCheckOpenSavedHdrImage
                                  : DefaultsKey::kCheckOpenSavedImage) == "YES")
        setOpenSaved(true);

    auto* doc = qobject_cast<MyDocument*>(document());
    auto* sizeLabel = qobject_cast<QWidget*>(cmbSaveSize_->property("tvLabel").value<QObject*>());
    cmbSaveSize_->setVisible(!hdr);
    if (sizeLabel) sizeLabel->setVisible(!hdr);
    if (!hdr) populateSaveSizeMenuForOrigW(doc ? doc->wImage() : 0, doc ? doc->hImage() : 0);

    QFileDialog panel(isWindowLoaded() ? window() : nullptr, tr("Save"));
    panel.setObjectName("savePanel");
    panel.setAcceptMode(QFileDialog::AcceptSave);
    panel.setFileMode(QFileDialog::AnyFile);
    FilePanels::prepare(panel, {doc ? doc->fileName() : QString(),
                                defaults.stringForKey(hdr ? DefaultsKey::kLastSaveDirectory32bit
                                                          : DefaultsKey::kLastSaveDirectory)});
    // The proposed name carries the extension of the chosen format, and
    // changes it with the format: the file written is the one the name
    // field names, never one merely left selected in the list. The
    // document asks before replacing a file (with the name the chosen
    // format writes), so the panel does not.
    FilePanels::followNameField(panel);
    panel.setOption(QFileDialog::DontConfirmOverwrite, true);
    if (doc && !doc->fileName().isEmpty())
        panel.selectFile(DocumentSaving::pathWithFormatExtension(
            QFileInfo(doc->fileName()).completeBaseName(), formats, cmbFormat_->currentIndex()));
    // The panel is the connection's context, so the connection ends with it and the captured
    // reference cannot outlive it, though the pop-up does. Connecting after the pop-up was filled
    // keeps the filling itself from touching the name.
    connect(cmbFormat_, &QComboBox::currentIndexChanged, &panel, [&panel, formats](int index) {
        auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
        if (name && !name->text().isEmpty())
            name->setText(DocumentSaving::pathWithFormatExtension(name->text(), formats, index));
    });
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout()))
        grid->addWidget(accessory_, grid->rowCount(), 0, 1, grid->columnCount());
    // Needed from the second save on, because the hide() after a run would otherwise keep the
    // accessory hidden.
    accessory_->show();
    const int answer = runPanel(panel);
    // The accessory belongs to this window, not to the panel.
    accessory_->hide();
    // Placing it in the layout made the panel its parent, and the panel deletes its children when
    // this method returns. Without this step the accessory's pointers would dangle at the next
    // save.
    accessory_->setParent(nullptr);
    if (answer != QDialog::Accepted || panel.selectedFiles().isEmpty()) return QString();
    if (indexSelectedFormat) *indexSelectedFormat = cmbFormat_->currentIndex();
    if (indexSelectedApp) *indexSelectedApp = cmbApp_->currentIndex();
    return panel.selectedFiles().first();
}
