// The Selected Photos dialog (nib "LoadBracketedPhotos"): inspects the
// chosen photographs, shows them on one of five pages ("TabSinglePhoto",
// "TabSingleHDR", "TabBracketedStandard", "TabBracketedNoExif",
// "TabBrowse") and, on OK, opens a single photograph as a document or hands
// a bracketed set to the Merge to HDR Options window.
//
// Conventions:
//  - GUI thread only.
//  - Made by the application delegate, which also drives the "direct" mode:
//    then no window is ever loaded, every option control reads as off, and
//    the controller releases itself when processLoadPhotos ends. A shown
//    dialog is released when its window closes.
//  - Rules without widgets are in LoadPhotosModel; state and controls are
//    public members so tests can drive the dialog without showing it.
//  - The raw options (RawOptionsPage) live in `boxRawOptions`: the page is
//    prepared when a raw photograph fills the dialog, its lens answer goes
//    to a raw set's merge and its options are stored on confirmation of one
//    raw photograph. Exposure fusion stays the dialog's own check box, which
//    shows for a raw photograph whether or not the more options do.
#pragma once

#include "LoadPhotosModel.h"
#include "WorkflowInterfaces.h"

#include <QHash>
#include <QImage>
#include <QPointer>
#include <QTabWidget>

#include <memory>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QTableWidget;
class QTextBrowser;
class MyDocument;
class RawOptionsPage;

// The dialog's tab view. Given the accepted extensions, a drop of files
// whose extensions all match one exactly posts "draggedFilesToIcon"
// {draggedFiles} from the view (nobody observes it); the dialog does not
// register it for drops, so drops reach the dialog's own handler.
class WQKTabView : public QTabWidget {
    Q_OBJECT
  public:
    explicit WQKTabView(QWidget* parent = nullptr);
    void setTypes4OpenPanel(const QStringList& types) { types4OpenPanel_ = types; }
    // Whether a drag of these paths is accepted (every extension listed).
    bool acceptsPaths(const QStringList& paths) const;

  protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    QStringList types4OpenPanel_;
};

class LoadPhotosController : public ILoadPhotosController {
    Q_OBJECT
  public:
    explicit LoadPhotosController(QObject* parent = nullptr);
    ~LoadPhotosController() override;

    // ---- ILoadPhotosController ----
    QString getTabDialog() override;
    void processLoadPhotos(const QString& tab, bool isDirect) override;
    void selectDialogTab() override;
    void setInputFiles(const QStringList& paths) override { inputFiles = paths; }
    void setIsExportedFromLr(bool exported) override { isExportedFromLr = exported; }
    // Shows the window in the colour scheme chosen now (the user may have
    // changed it since the window was made).
    void showWindow() override;

    // ---- inspection ----
    // Drops the photographs that cannot be read from the set, naming them;
    // an error when none is left.
    LoadPhotosModel::InspectionResult setAsideUnreadablePhotos();
    LoadPhotosModel::InspectionResult validateSourceFiles();
    LoadPhotosModel::InspectionResult checkSourceAndGetInfo();
    // The identifier of the shown page ("" before one is chosen).
    QString selectedTab() const;

    // ---- pages ----
    void initializeDialogFor(const QString& tab);
    void resizeDialog(const QString& tab, const QString& fileType);
    // Row r of a table shows photograph `photoForRow(r)`.
    int photoForRow(int row) const;
    // The text a column shows in a row ("colFilename", "colExif", "colEV").
    QString objectValue(const QString& column, int row) const;
    int getNumberOfSelectedPhotos() const;
    void changeNumberOfCheckedFiles();
    // A check box of a table row takes a new state.
    void setChecked(int row, bool on);
    // A value typed into the EV column of row r.
    void setEvForRow(int row, float ev);
    void changeEVSpacing(int item);
    void prepareNoExifDialog();
    void showMoreOptions(bool show);
    void changeNR();
    void setChooseRender(bool on);
    void setChooseOpen(bool on);

    // ---- report ----
    void clickRecommendations();
    void showRecommendations(bool show);
    // Report mode (false) fills the report view; exclusion mode (true)
    // fills isExcludedPhotoArr.
    void analyseSourcePhotos(bool exclusionMode);

    // ---- confirming ----
    void stuurOK();
    void kiesCancel();
    void saveOptionsInPrefs(const QString& fileType);
    void setDefaultRawProcessingOptionsInPrefs();
    bool checkDimensionsForFiles(const QStringList& paths, const QList<QSize>& dims);
    QByteArray imageInfosData() const;
    // The untitled "Radiance RGBE" document a merge fills, with its windows.
    static MyDocument* makeMergeDocument();

    // Top-left corner of the window in y-up screen coordinates: centred
    // horizontally, a quarter of its height above three quarters up the
    // visible frame, or the stored point when it lies on the screen.
    static QPointF placedTopLeft(const QRectF& visibleYUp, const QSizeF& frame,
                                 const QVariantList& stored);

    // ---- state (inspection) ----
    QStringList inputFiles;
    bool isExportedFromLr = false;
    QStringList types4OpenPanel;
    LoadPhotosModel::SourceInfo info;
    QString composedFileName;
    QString fileType;
    int nbProc = 1;
    // ---- state (EVs, pages, report) ----
    QList<float> evArr, initialEvArr;
    QList<int> indexDisplayedObjectInInputList;
    QList<QImage> thumbArr;
    QStringList filenameArr, exifFormattedInfoArr;
    QList<QCheckBox*> checkboxArr;
    std::vector<std::vector<int32_t>> histoArr;
    std::vector<int64_t> histoTotals;
    std::vector<bool> hasHisto;
    QList<int> isExcludedPhotoArr;
    QVariantMap lastReport;
    // ---- state (confirming) ----
    int iMax = 0, jMax = 0;
    QList<int> multipleOrientationTreatment;
    QVariantMap lensCorrectionInfo;

    // ---- controls (null until the window loads) ----
    WQKTabView* tabView = nullptr;
    QTableWidget* tblSinglePhoto = nullptr;
    QTableWidget* tblBracketedStandard = nullptr;
    QTableWidget* tblBracketedNoExif = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QCheckBox* btnMoreOptions = nullptr;
    QPushButton* btnRecommendations = nullptr;
    QPushButton* btnHideReport = nullptr;
    QPushButton* btnLoad = nullptr;
    QCheckBox* chkNR = nullptr;
    QSlider* sldNR = nullptr;
    QLabel* txtNR = nullptr;
    QLabel* lblNR = nullptr;
    QCheckBox* chkCA = nullptr;
    QCheckBox* chkEnableFusion = nullptr;
    QCheckBox* chkRealEstateView = nullptr;
    QRadioButton* optOpen = nullptr;
    QRadioButton* optRender = nullptr;
    QGroupBox* boxMoreOptionsSinglePhoto = nullptr;
    QGroupBox* boxRawOptions = nullptr;
    // The raw options inside boxRawOptions.
    RawOptionsPage* rawOptions = nullptr;
    QLabel* boxHelpRealEstateView = nullptr;
    QLabel* lblInfoMergeStandard = nullptr;
    QLabel* lblInfoMergeNoExif = nullptr;
    QLabel* lblInfoSelectionStandard = nullptr;
    QLabel* lblInfoSelectionNoExif = nullptr;
    QLabel* txtIntro = nullptr;
    QLabel* txtInstructions = nullptr;
    QComboBox* cmbEV = nullptr;
    QTextBrowser* wbvReport = nullptr;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void fillThumbnails(const QString& tab);
    void reloadTables();
    void reloadTable(QTableWidget* table);
    void handOverToMerge(MyDocument* doc, bool isDirect);
    void finish(bool isDirect);
    bool isRaw() const { return fileType == "RAW"; }
    bool colourSchemeDark() const;
    // The window, its tables and their rows in the chosen colour scheme.
    void applyColourScheme();

    int initialExifColumnWidth_ = 0;
    // The table whose rows show the check boxes (the bracketed page's).
    QTableWidget* checkTable_ = nullptr;
    bool reloading_ = false;
    // The screening's eighth-size pictures of the kept JPEG photographs.
    QHash<QString, std::shared_ptr<const WQBitmap>> screenedReduced_;
};
