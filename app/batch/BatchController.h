// The bracketed batch window (nib "Batch", title "Batch Processing"): where
// the photographs come from and how they group into sets, the preset every
// set is rendered with, the merge and output options, and the run with its
// live report.
//
// Threads: the window lives on the GUI thread. Run hands a copy of the
// options and the listed sets to one engine object (tvbatch::BracketedRun)
// and runs it on the controller's own SerialWorker; the engine reads only
// that copy, so controls changed during a run apply to the next run. The
// report reaches the window as "BatchReportUpdated" notifications posted by
// the engine's report sink and copied into the report view on the GUI
// thread. Stop sets the engine's atomic stop flag; closing the window during
// a run asks for a stop and closes when the worker has finished, then an
// alert says what the run wrote.
#pragma once

#include "BatchInterfaces.h"
#include "BatchRunView.h"
#include "BatchWidgets.h"
#include "BatchWindowSettings.h"
#include "BracketedRun.h"
#include "NotificationCenter.h"

#include <functional>
#include <map>
#include <memory>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QTableWidget;
class QTextBrowser;
class SerialWorker;
class QButtonGroup;
class BatchRenderingsPanel;
class BatchAdvancedPanel;
class BatchMergePanel;
class BatchNamingPanel;
class BatchRawPreview;

class BatchController : public IBatchController {
    Q_OBJECT
  public:
    explicit BatchController(QObject* parent = nullptr);
    ~BatchController() override;

    // Opens the window whole inside the screen's free area, placed by the
    // program so that no window manager leaves it running off an edge.
    void showWindow() override;

    // Writes "BatchDefaultFolders" and "BatchBracketedSettings".
    void saveBatchSettings();
    // Run: checks the choice of renderings and the destination, then starts.
    void stuurOK();
    // Stop: the run ends at its next stop check.
    void stopBatch();
    // Cancel: stores the settings and closes the window.
    void kiesCancel();
    // Sources: a folder, or individual files (the file dialogs end here).
    void chooseSourceFolder(const QString& folder);
    void chooseSourceFiles(const QStringList& files);
    // Destination: a chosen folder (custom location).
    void chooseDestination(const QString& folder);
    // Removes the selected rows of the file table from the sources.
    void removeImages();

    bool isRunning() const override { return run_ != nullptr; }
    QString reportText() const { return runView_.text(); }
    const tvbatch::SetLists& lists() const { return lists_; }
    const QVariantList& presetDicoArr() const { return presetDicoArr_; }
    // The renderings of the next run (preset entries, in order).
    const QVariantList& listRequestedHdrProcesses() const { return listRequested_; }
    std::vector<tvbatch::RenderingEntry> renderings() const;
    // "AddPreset", "AddCustom", "Remove" (the selected rows) in list mode;
    // in one-preset mode any operation sets the list to the chosen preset.
    void updateListRequestedHdrProcesses(const QString& operation);
    // The renderings sheet, opened by "Add/Update…" (built on first use).
    BatchRenderingsPanel* renderingsPanel();
    void setAddUpdateSettings();
    // The advanced selection sheet, opened by "Options…" (built on first
    // use); its OK checks the frames chosen and rebuilds the sets.
    BatchAdvancedPanel* advancedPanel();
    void okAdvancedSelection();
    int namingOption() const { return namingOption_; }
    QString namingSuffix() const { return namingSuffix_; }

    // ---- options (sheets built with the window) ----
    // The destination's controls follow the radio pair and the folders.
    void changeDestination();
    // The quality is offered for JPEG only.
    void changeSaveFormat();
    // HDR file and renderings: the format and renderings controls are
    // offered unless only HDR files are wanted.
    void changeChkGenerateHDR();
    // Turning the HDR file off also turns skipping the renderings off.
    void chooseHDR();
    void changeForceEV();
    void changeResizeOutput();
    // Turning proportional resizing on empties the short edge.
    void checkProportionalResize();
    // The merge-options sheet: opens it listening for slider double clicks.
    BatchMergePanel* mergePanel() const { return merge_; }
    void setMorePreprocessingOptions();
    // Its OK: checks a custom temperature, then closes it.
    void okSettingsHDR();
    // The white balance of the menu (cmbWB).
    void getTemperature();
    int valTemperature() const { return valTemperature_; }
    static int indexWBfromTemperature(int value);
    // The naming sheet and its OK (suffix of at most 32 characters).
    BatchNamingPanel* namingPanel() const { return naming_; }
    void setNaming();
    void okSettingsNaming();
    // The white-balance preview: loads a raw file (false when it is none)
    // and opens the preview in place of the merge sheet; its end takes the
    // chosen white balance back (code 1) and reopens the merge sheet.
    BatchRawPreview* rawPreview();
    bool setPreviewRaw(const QString& path);
    void rawPreviewDidEnd(int returnCode);

    // ---- custom settings through the settings panel ----
    // Runs the adjustments window's batch settings panel for a method with
    // the given settings (empty: none); on OK the method's custom settings
    // become the panel's. Returns the panel's code (1 OK; 0 when no panel
    // can be made).
    int openSettingAdjustmentsPanelForMethod(int method, const QByteArray& settings);
    // Edits the selected custom entry of the renderings list.
    void clickMultSettingsUpdate();
    QByteArray customParam(int method) const;
    QString sourcePath() const { return sourcePath_; }
    QString destPath() const { return destPath_; }
    // The options the next run starts from (the controls' values).
    tvbatch::BatchOptions currentOptions() const;
    static std::vector<batchwin::ExposureEntry> getExposureMenuList() {
        return batchwin::exposureMenuList();
    }
    // Opens a folder of results (the report's link); tests replace it.
    using FolderOpener = batchui::FolderOpener;
    static void setFolderOpener(FolderOpener opener);

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    void buildMenus();
    void restoreSettings();
    batchwin::WindowSettings settingsFromControls() const;
    void applySettings(const batchwin::WindowSettings& s);
    void fillPresetMenu();
    void relist();
    void reloadFileTable();
    void showThumbnail();
    void updateDependentControls();
    void handleAvailabilityAdvancedSelection();
    void refilter();
    void afficheTexte(int index);
    void endBatch(const std::shared_ptr<tvbatch::BracketedRun>& run,
                  const tvbatch::RunCounts& counts);
    void refreshListedPreviousSession();
    void reloadRenderingsTable();
    void refreshMultSettingsPresetList();
    void enableDisableMultSettingsButtons();
    void enableDisableChkSaveSettings();

    QString sourcePath_;
    QString destPath_;
    QStringList chosenFiles_;
    // The names the last listing of the source could not take, as the
    // alert named them: a listing again for another option says nothing
    // new, a folder chosen again does.
    QStringList refusedShown_;
    tvbatch::SetLists lists_;
    QVariantList presetDicoArr_;
    QVariantList listRequested_;
    bool hasList_ = false;
    // Current custom settings of each method that has them.
    std::map<int, QByteArray> customParams_;
    BatchRenderingsPanel* panel_ = nullptr;
    BatchAdvancedPanel* advanced_ = nullptr;
    // Set sizes of the advanced selection as it was made (filterFileList
    // replaces bracketList with the sets that pass the filter).
    std::vector<int> advancedCounts_;
    int namingOption_ = 3;
    QString namingSuffix_;
    int valTemperature_ = 0;
    BatchMergePanel* merge_ = nullptr;
    BatchNamingPanel* naming_ = nullptr;
    BatchRawPreview* rawPreview_ = nullptr;
    NotificationCenter::Token sliderToken_ = 0;

    int nbProc_ = 1;
    QString resPath_;

    std::shared_ptr<tvbatch::BracketedRun> run_;
    BatchRunView runView_;

  public:
    // Outlets (named as the controls' object names).
    QRadioButton* optSelectFolder = nullptr;
    QRadioButton* optSelectFiles = nullptr;
    QPushButton* btnChooseSource = nullptr;
    QLabel* lblSourcePath = nullptr;
    QCheckBox* chkSubfolder = nullptr;
    QComboBox* cmbSubfolderProcess = nullptr;
    QComboBox* cmbFilter = nullptr;
    QTableWidget* tblFileList = nullptr;
    QLabel* thumbView = nullptr;
    QPushButton* btnRemove = nullptr;
    QRadioButton* btnStandardBrackets = nullptr;
    QRadioButton* btnAdvancedBrackets = nullptr;
    QComboBox* cmbBrackets = nullptr;
    QLabel* lblStandardBrackets = nullptr;
    QLabel* lblAdvancedSelection = nullptr;  // why the advanced selection is unavailable
    QPushButton* btnAdvancedOptions = nullptr;
    QRadioButton* optProcessOnce = nullptr;
    QRadioButton* optProcessMultiple = nullptr;
    QComboBox* cmbPreset = nullptr;
    QComboBox* cmbFilterPresetsByCategory1 = nullptr;
    QPushButton* btnAddUpdateSettings = nullptr;
    QCheckBox* chkSaveCustomSettings = nullptr;
    QRadioButton* optDestinationCreateInSourceFolder = nullptr;
    QRadioButton* optDestinationCustom = nullptr;
    QLineEdit* txtDestPath = nullptr;
    QPushButton* btnChooseDest = nullptr;
    QComboBox* selSaveAs = nullptr;
    QSpinBox* stpQuality = nullptr;
    QLabel* lblQuality = nullptr;
    QLabel* lblSaveHDR = nullptr;
    QLabel* lblProcessWith = nullptr;
    QCheckBox* chkForceEV = nullptr;
    QButtonGroup* mtrEV = nullptr;
    QRadioButton* optEVWithExif = nullptr;     // mtrEV cell tag 0
    QRadioButton* optEVWithoutExif = nullptr;  // mtrEV cell tag 1
    QComboBox* cmbEV = nullptr;
    QPushButton* btnMergeOptions = nullptr;
    QPushButton* btnNaming = nullptr;
    QSlider* sldAlignmentShift = nullptr;
    QLabel* txtAlignmentShift = nullptr;
    QLineEdit* txtDeghostingStrength = nullptr;
    QLabel* lblDeghostingStrength = nullptr;
    QPushButton* btnPreviewWB = nullptr;
    QCheckBox* chkGenerateHDR = nullptr;
    QComboBox* selSaveHDR = nullptr;
    QCheckBox* chkSkipTonemapping = nullptr;
    QCheckBox* chkAlign = nullptr;
    QCheckBox* chkCrop = nullptr;
    QCheckBox* chkPerspective = nullptr;
    QCheckBox* chkGhost = nullptr;
    QSlider* sldDeghostingStrength = nullptr;
    QComboBox* cmbDeghostingBaseExposure = nullptr;
    QCheckBox* chkNR = nullptr;
    QComboBox* cmbWhoNR = nullptr;
    QSlider* sldNR = nullptr;
    QLabel* txtNR = nullptr;
    QCheckBox* chkCA = nullptr;
    QComboBox* cmbContrastPreset = nullptr;
    QComboBox* cmbSharpenPreset = nullptr;
    QComboBox* cmbWB = nullptr;
    QLineEdit* txtTemperature = nullptr;
    QComboBox* cmbOutColor = nullptr;
    QCheckBox* chkLensCorrection = nullptr;
    QCheckBox* chkResizeOutput = nullptr;
    QLineEdit* txtResizeToWidth = nullptr;
    QLineEdit* txtResizeToHeight = nullptr;
    QCheckBox* chkProportionalResizeShortEdge = nullptr;
    QTextBrowser* tvwReport = nullptr;
    QProgressBar* avancementIndicator = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnStop = nullptr;
};
