// The single-photo batch window (nib "BatchConvert", title "Batch
// Convert"): every photograph or HDR file of one folder tone-mapped on its
// own with one rendering (a preset, or custom settings of one of the four
// tone-mapping methods), finished and saved as TIFF or JPEG, with a live
// report.
//
// Threads: as the bracketed window's (BatchController.h). Run hands a copy
// of the controls' values (tvbatch::ConvertOptions) to one engine object
// (tvbatch::SinglePhotoRun) run on the controller's own SerialWorker; the
// report arrives as "BatchReportUpdated" notifications copied into the view
// on the GUI thread; Stop sets the engine's atomic stop flag; a close
// during a run asks for a stop and closes when the worker has finished, then
// an alert says what the run wrote.
#pragma once

#include "BatchInterfaces.h"
#include "BatchRunView.h"
#include "BatchWidgets.h"
#include "NotificationCenter.h"
#include "SinglePhotoRun.h"

#include <memory>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableWidget;
class QTextBrowser;
class SerialWorker;
class WQSlider;

class ConvertController : public IConvertController {
    Q_OBJECT
  public:
    explicit ConvertController(QObject* parent = nullptr);
    ~ConvertController() override;

    // The file type code: 1 TIFF, 2 JPEG, 3 PSD, 11..23 raw (19 for a
    // TIFF-based raw file), 100 Radiance, 101 OpenEXR, 0 other; the
    // extensions compare exactly, case included.
    static int determineTypeFichier(const QString& path);
    // Opens the window whole inside the screen's free area, frame included.
    void showWindow() override;
    // Lists the source folder's image files into the table.
    void showFileList();
    // The source folder and the custom destination (the dialogs end here).
    void chooseSource(const QString& folder);
    void chooseCustomizedDest(const QString& folder);
    void changeDestination();
    void changeProcessType();
    void changeSaveLDR();
    void changeNR();
    // The category filter of the preset pop-up.
    void setFilterPresetsByCategory();
    QVariantList filteredPresetDicoList() const;
    // The entry of a preset ("Preset") or of the custom settings of a
    // method title ("Custom Settings"); empty when there is none.
    QVariantMap getPresetDicoForPresetName(const QString& name, const QString& settingType) const;
    // The raw conversion's white balance: 0 as shot, -1 automatic, kelvin.
    int colorTemperature() const;
    // The custom-settings panel for the method of cmbCustomSettings.
    void clickSetCustomSettings();
    void adjustmentPanelDidEnd(int returnCode, const QVariantMap& answer);
    // Writes "BatchSingleSettings".
    void saveBatchSettings();
    // The method becomes the current one and its settings are stored as
    // "PreviousRenderingMethodBatch<method>".
    void saveSettingsTM(int method, const QByteArray& settings);
    // Run, Stop, Close.
    void stuurOK();
    void stopBatch();
    void kiesCancel();

    bool isRunning() const override { return run_ != nullptr; }
    QString reportText() const { return runView_.text(); }
    QString sourcePath() const { return sourcePath_; }
    QString resPath() const { return resPath_; }
    const QStringList& fileList() const { return fileList_; }
    int hasHDRfiles() const { return hasHDRfiles_; }
    int curMethod() const { return curMethod_; }
    QByteArray tmParam(int method) const;
    const QVariantList& presetDicoArr() const { return presetDicoArr_; }
    // The values the next run starts from.
    tvbatch::ConvertOptions currentOptions() const;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    void buildMenus();
    void fillPresetMenu(const QVariantList& entries);
    void restoreSettings();
    void endBatch(const std::shared_ptr<tvbatch::SinglePhotoRun>& run,
                  const tvbatch::RunCounts& counts);

    QString sourcePath_;
    QString destPath_;
    QString resPath_;
    QStringList fileList_;
    int hasHDRfiles_ = 0;
    int curMethod_ = 1;
    QByteArray tmParam_[4];
    QVariantList presetDicoArr_;
    int nbProc_ = 1;

    std::shared_ptr<tvbatch::SinglePhotoRun> run_;
    BatchRunView runView_;

  public:
    // Outlets (named as the controls' object names).
    QLineEdit* txtSourcePath = nullptr;
    QPushButton* btnChooseSource = nullptr;
    QTableWidget* tblFileList = nullptr;
    QRadioButton* optProcessPreset = nullptr;
    QRadioButton* optProcessCustomSettings = nullptr;
    QComboBox* cmbPreset = nullptr;
    QComboBox* cmbFilterPresetsByCategory = nullptr;
    QComboBox* cmbCustomSettings = nullptr;
    QPushButton* btnSetCustomSettings = nullptr;
    QCheckBox* chkSaveCustomSettings = nullptr;
    QLabel* lblProcess = nullptr;
    QCheckBox* chkNR = nullptr;
    WQSlider* sldNR = nullptr;
    QLabel* txtNR = nullptr;
    QCheckBox* chkCA = nullptr;
    QComboBox* cmbWB = nullptr;
    QComboBox* cmbOutColor = nullptr;
    QLabel* lblRaw1 = nullptr;
    QLabel* lblRaw2 = nullptr;
    QComboBox* cmbSaveLDR = nullptr;
    QSpinBox* stpQuality = nullptr;
    QLabel* lblQuality = nullptr;
    QLineEdit* txtSuffix = nullptr;
    QComboBox* cmbContrastPreset = nullptr;
    QComboBox* cmbSharpenPreset = nullptr;
    QRadioButton* optDestinationCreateInSourceFolder = nullptr;
    QRadioButton* optDestinationCustom = nullptr;
    QLineEdit* txtDestPath = nullptr;
    QPushButton* btnChooseDest = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnStop = nullptr;
    QProgressBar* avancementIndicator = nullptr;
    QTextBrowser* tvwReport = nullptr;
};
