// The Preferences window (nib "Preferences"): three pages (General, File,
// Advanced) switched by three buttons of its own, each control writing its
// user default at once. The window sizes itself to the page shown. The
// stored and shown forms of each value are the static rules below, so the
// readers elsewhere and the tests see the same ranges.
#pragma once

#include "WorkflowInterfaces.h"

#include <QString>

#include <array>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;

class PrefController : public IPrefController {
    Q_OBJECT
  public:
    explicit PrefController(QObject* parent = nullptr);
    ~PrefController() override;

    // --- the rules between stored and shown values ---
    // JPEG quality shown for a stored value (100 when absent).
    static int shownQuality(bool present, qint64 stored);
    // What a typed quality becomes (20..100).
    static int typedQuality(qint64 typed);
    // Threads shown: the stored value clamped to 1..32, the processor count
    // when absent.
    static int shownCores(bool present, qint64 stored, int processors);
    // What typed threads become (below 1 gives 1; readers cap at 32).
    static qint64 typedCores(qint64 typed);
    // The suffix kind shown from the current key, else from the older
    // "DocumentNameSuffixType"; -1 keeps the pop-up as it is.
    static int shownSuffixType(bool present, qint64 stored, bool oldPresent, qint64 oldStored);
    // The machine's processor count, 1 when the query fails.
    static int processorCount();

    // --- actions, one a control ---
    void modInterfaceMode();
    void modGeneralQuality();
    void modShowHDRViewer();
    void modRefreshWhenSliderStopped();
    void modPopUpPostProcess();
    void modBypassDragDialog();
    void modMultipleDragProcess();
    void skipMultipleDragPrompt();
    void modCoresMax();
    void modTemporaryDir();
    // Stores `path` as the folder of temporary files (the open panel's
    // answer); an empty path changes nothing.
    void chooseTemporaryDir(const QString& path);
    void clickChooseTemporaryDir();
    void modDefSaveFileFormatHDR();
    void modSaveExrViaMacAPI();
    void modTagKeyword();
    void modStartSettings();
    void modDocumentNameRoot();
    void modSuffixNeed();
    void modSuffixType();
    void modSuffixValue();
    void clickTabButton(QAbstractButton* sender);
    void changeTabTo(int index);
    void formatTabContentForItem(int index);
    QAbstractButton* buttonForTabAtIndex(int index) const;
    void setValuesFromSavedPref();

    // The controls, for the tests that drive them.
    QLineEdit* txtGeneralQuality() const { return txtGeneralQuality_; }
    QLineEdit* txtCoresMax() const { return txtCoresMax_; }
    QLineEdit* txtTagKeyword() const { return txtTagKeyword_; }
    QLineEdit* txtDocumentNameSuffix() const { return txtDocumentNameSuffix_; }
    QLabel* lblCores() const { return lblCores_; }
    QLabel* lblTemporaryDir() const { return lblTemporaryDir_; }
    QComboBox* cmbDocumentNameSuffix() const { return cmbDocumentNameSuffix_; }
    QComboBox* cmbDefSaveFileFormatHDR() const { return cmbDefSaveFileFormatHDR_; }
    QComboBox* cmbMultipleDragProcess() const { return cmbMultipleDragProcess_; }
    QCheckBox* chkDocumentNameSuffix() const { return chkDocumentNameSuffix_; }
    QCheckBox* chkBypassDragDialog() const { return chkBypassDragDialog_; }
    QCheckBox* check(const QString& name) const;
    QButtonGroup* matrix(const QString& name) const;
    QTabWidget* tabPref() const { return tabPref_; }
    QPushButton* tabButton(int index) const { return tabButtons_[size_t(index)]; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    void changeTemporaryDir();
    void changeSuffixOptions();
    QPushButton* tabButtons_[3] = {nullptr, nullptr, nullptr};
    QButtonGroup *mtrInterfaceMode_ = nullptr, *mtrStartSettings_ = nullptr,
                 *mtrRefreshWhenSliderStopped_ = nullptr, *mtrTemporaryDir_ = nullptr,
                 *mtrDocumentNameRoot_ = nullptr;
    QCheckBox *chkShowHDRViewer_ = nullptr, *chkShowPostProcess_ = nullptr,
              *chkBypassDragDialog_ = nullptr, *chkSkipMultipleDragPrompt_ = nullptr,
              *chkSaveExrWithMacAPI_ = nullptr, *chkDocumentNameSuffix_ = nullptr;
    QLineEdit *txtGeneralQuality_ = nullptr, *txtTagKeyword_ = nullptr, *txtCoresMax_ = nullptr,
              *txtDocumentNameSuffix_ = nullptr;
    QComboBox *cmbMultipleDragProcess_ = nullptr, *cmbDefSaveFileFormatHDR_ = nullptr,
              *cmbDocumentNameSuffix_ = nullptr;
    QLabel *lblCores_ = nullptr, *lblTemporaryDir_ = nullptr, *lblDocumentNameSuffix_ = nullptr;
    QPushButton* btnChooseTemporaryDir_ = nullptr;
    QTabWidget* tabPref_ = nullptr;
    std::array<int, 3> tabHeights_{};
};

struct ShellControllers;
// Points the Preferences maker at PrefController.
void installPrefController(ShellControllers& controllers);
