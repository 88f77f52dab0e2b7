// The adjustments window: nib type 1 ("PreviewAndAdjust") adjusts one
// document on the live preview and the preset panel; nib type 2
// ("BatchSettingsAdjustment") is the settings panel of the batch windows,
// without preview or document. One settings block per method, edited
// through one road (`handleSettingControlChangeFor`) from every control of
// the control table, with a done and undone history and preview requests.
//
// Threads: everything runs on the GUI thread. A preview request is built
// under the window's lock (a snapshot of the settings) and handed to the
// preview's own serial queue, which renders the newest request last; the
// window never waits for a render.
#pragma once

#include "AdjustmentsInterfaces.h"
#include "AdjustmentsTables.h"
#include "NotificationCenter.h"
#include "SettingsHistory.h"
#include "ThreadStart.h"
#include "PreviewInterfaces.h"
#include "WQPreview.h"

#include <QHash>
#include <QImage>
#include <QInputDialog>
#include <QPointer>
#include <QRecursiveMutex>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class MyDocument;
struct WQBitmap;
class WQPreview;
class WQSlider;
namespace adj {
class ReadyPixels;
}

// A change of one control: {tmMethod, ParamIndex, ControlType, Sender}.
// `value` is the sender's float value (a slider's position, a field's
// number, a check box's state) or the number sent in its place; `sender`
// is the control, or null for a number.
struct SettingControlEvent {
    int method = 0;
    int slot = -1;
    QString type;
    double value = 0;
    QObject* sender = nullptr;
};

class SettingsAdjustments : public ISettingsAdjustments {
    Q_OBJECT
  public:
    explicit SettingsAdjustments(int nibType, QObject* parent = nullptr);
    ~SettingsAdjustments() override;

    // ISettingsAdjustments.
    void setBpr(int bytesPerRow) override { bpr_ = bytesPerRow; }
    void setIsLargeFileProc(int flag) override { largeFileProc_ = flag; }
    void setColorSyncProfileData(const QByteArray& icc) override { profile_ = icc; }
    bool needsSaveAndReimport() const override { return needsSaveAndReimport_; }
    void displayHisto() override;
    IWQPreviewController* wqPreviewController() override { return preview_.get(); }
    IWQPresetsController* wqPresetsController() override { return presets_.get(); }
    void mouseDown(QPointF location) override;
    void mouseMoved(QPointF location) override;
    void handleBrushToolActionsNotif(const QVariantMap& userInfo) override;
    bool isNeedsWindowMinimised() const override { return needsWindowMinimised_; }
    void startNewSelection() override;
    int isThumbRefreshingInProgress() const override;
    void setNeedToClose(bool flag) override;
    void setCurrentCustomSettingsDico(const QVariantMap& dico) override;
    void setDisplayedEvList(const QVariantList& evList) override { displayedEvList_ = evList; }
    QVariantMap currentCustomSettingsDico() const override { return currentCustomSettingsDico_; }
    void loupeClosed(bool closed) override;

    // State.
    int tmMethod() const { return selectedMethod_; }
    int selectedColor() const { return selectedColor_; }
    int nbProc() const { return nbProc_; }
    bool isToneMappingOnly() const { return isToneMappingOnly_; }
    bool isMainAdjustmentWindow() const { return nibType() != 2; }
    bool isBatchSettingsPanel() const { return nibType() == 2; }
    bool isSetPresetForBatchPlugin() const { return isSetPresetForBatchPlugin_; }
    bool isEditForToneMappingPlugin() const { return isEditForToneMappingPlugin_; }
    bool isSameCoreHdrParam() const { return isSameCoreHdrParam_; }
    const QString& currentPresetName() const { return currentPresetName_; }
    void setCurrentPresetName(const QString& name);
    const QVariantMap& settingValuesDico() const { return settingValuesDico_; }
    void setSettingValuesDico(const QVariantMap& dico) { settingValuesDico_ = dico; }
    const SettingsHistory& history() const { return history_; }
    QVariantList selectionParametersList() const { return selectionParametersList_; }
    void setSelectionParametersList(const QVariantList& list);
    // Settings of a method as stored ("Method%d"), or empty.
    QByteArray storedSettings(int method) const;

    // Selective adjustments: the brush-tool session, its selections and the
    // controls it leaves usable (SettingsAdjustmentsSelections.cpp).
    void clickBrushTool(QAbstractButton* sender);
    void closeBrushToolNotif();
    void enableOrDisableAdjustmentControls(bool enable, const QString& adjustmentType);
    QAbstractButton* brushToolButton(int type) const;

    // The settings pipeline.
    void handleSettingControlChangeFor(const SettingControlEvent& event);
    // The stored block of a method, or of the selection being edited.
    QByteArray getActiveSettingValues(int method) const;
    void updateBaseOrSelectionHdrRenderingParam(int method, const QByteArray& data);
    // Shows the active settings of a method in its controls; flags 1 the
    // colour view only, 2 the blending view only.
    void bulkUpdateControlsForMethod(int method, int flags);
    void sliderReleased(const SettingControlEvent& event);
    void sliderDoubleClicked(QObject* slider, double defaultPosition);

    // Method choice.
    QStringList methodMenuItems() const;
    void populateMethodMenuList();
    // The method menu's action: the title chosen.
    void setMethod(const QString& title);
    bool hasResetSelectiveAdjustments(const QString& reason);
    void handleBulkSettingsUpdateForMethod(int method, bool addToDoneHistory);
    void prepareInterfaceForMethod(int method);

    // Initial settings and history.
    // The host's settings items (tmSettingsFromPsPlugin split at ":") when
    // this window holds the run and the text is usable; empty otherwise.
    QStringList automationToneMappingSettings() const;
    void chooseInitialMethod();
    void buildInitialSettingValuesDico();
    void saveHdrSettingsInPref();
    bool checkSameCoreHdrParam(int method, const QByteArray& params) const;
    void refreshPresetSelections();
    void addToDoneHistory(int method);
    void setUndo();
    void setRedo();

    // Preview requests.
    void sendRefreshPreviewRequestFor(int method, bool continuous, int refreshLoupeOnly);
    void sendRefreshPreviewRequestFor(int method, bool continuous);
    // Whether live refresh is on ("RefreshContinuouslyV6" absent or not 0).
    static bool isRefreshContinuously();

    // The smoothing preset buttons and the smoothing mode of method 1.
    void updateLightingEffectModeButtons(int preset, QObject* sender);
    void switchLightingEffectMode(bool sliderMode);

    // The colour action of the shared sliders ("Global" or "Individual").
    void updateColorSetting(QObject* sender, const QString& setting, const QString& colorType,
                            const QString& action);

    // Window pieces (null before the window loads or in a panel without
    // them).
    WQSlider* slider(const QString& name) const;
    QLineEdit* textField(const QString& name) const;
    QCheckBox* checkBox(const QString& name) const;
    QComboBox* methodMenu() const { return cmbMethod_; }
    QStackedWidget* methodPages() const { return tabMethod_; }
    QAbstractButton* undoButton() const;
    QAbstractButton* redoButton() const;
    QAbstractButton* okButton() const;
    QAbstractButton* cancelButton() const;
    QAbstractButton* processButton() const;
    QCheckBox* refreshCheckBox() const { return chkRefresh_; }
    WQPreview* previewView() const { return previewView_; }
    QString windowTitleForDocumentDisplayName(const QString& name) const;
    void adjustUIforReturnToHost();
    // The preview setup properties handed to the preview.
    QVariantMap previewSetupProperties() const;

    // Process: the full-size rendering on a worker thread behind the
    // progress window, then `endProcess` on the GUI thread.
    void clickProcess();
    void endProcess();
    // Cancel of a host run that skips finishing: the window closes through
    // its close handling, which ends the run with the host's cancellation.
    void clickCancel();
    // The name of the first preset of `method` whose settings are
    // `settings`; empty when none is.
    QString presetNameForSettings(int method, const QByteArray& settings);
    // Closes the loupe, brush panel, histogram and HDR viewer of the
    // document before a rendering.
    void closeAuxiliaryWindows();
    // "SetPresetForBatch": the chosen preset, or a name asked in a sheet.
    void choosePresetForBatchPlugin();
    void savePresetForBatchPlugin(const QString& name, bool isCustom);
    // The preset-name sheet while it is open, or null.
    QInputDialog* presetNamePanel() const;
    // Whether a Process rendering is running.
    bool isProcessing() const { return processing_; }

    // Settings column layout, window handlers, contextual help and
    // forwarding (SettingsAdjustmentsLayout.cpp).
    // Geometry of the column in bottom-up coordinates (y of a frame's
    // bottom edge from the content's bottom), captured per window at load.
    struct ColumnGeometry {
        float hNoResizable = 0, hSectionHdr = 0, hSectionColor = 0;
        float jInitScrollHDR = 0, jInitScrollColor = 0, jInitScrollBlending = 0;
        float jInitPresetMenu = 0, jInitBtnSectionBlending = 0, yInitBtnHelp = 0;
        float helpHeight = 0, blendingHeight = 0;
    };
    struct ColumnState {
        float contentHeight = 0;
        float methodDocumentHeight = 0;  // height of scrollView's document view
        bool helpOpen = true, blendingOpen = true, batchPanel = false;
    };
    struct ColumnFrames {
        float hScrollView = 0, hScrollColor = 0;
        float yScrollView = 0, yScrollColor = 0, yBoxSectionColor = 0;
        float yBtnSectionBlending = 0, yScrollBlending = 0, yPresetMenu = 0, yBtnHelp = 0;
        bool blendingHidden = false, helpHidden = false, helpPlaced = true;
    };
    static ColumnFrames scrollableSectionFrames(const ColumnGeometry& g, const ColumnState& s);
    // How far the zoom controls move left when the top frame is `d` points
    // narrower than at load.
    struct ZoomShifts {
        float sliderAndField = 0, fitButtonAndLabel = 0, zoomButtons = 0;
    };
    static ZoomShifts zoomControlShifts(float d, float initLeftMarginZoomMinus);
    // The frame of a window opening on a screen whose visible frame is `v`
    // (top-down coordinates).
    static QRect mainWindowOpeningFrame(const QRect& v);
    static QRect batchPanelOpeningFrame(const QRect& nibFrame, const QRect& v);
    // Once the window is on screen and framed: the opening frame with the
    // window system's frame, so title bar and bottom row stay on screen.
    void fitFrameToScreen();
    // The histogram panel's top-left point for a window frame, its settings
    // column and the panel's frame size on a screen's available area:
    // beside the window where the screen has room, else in the window's
    // bottom right corner over the preset column; never over the settings
    // column where the screen is wide enough. Screen coordinates.
    static QPoint histogramPanelPlace(const QRect& window, const QRect& column, const QSize& panel,
                                      const QRect& screen);
    void adjustHeightScrollableSections();
    void windowResizedNotif();
    void adjustWidthForScroller();
    void adjustTitleAndWidthButtonsSection();
    void showOrHideZizudirEvozivizBox(QWidget* box, bool show);
    void repositionButtons();
    void openOrCloseBlending(bool open);
    void clickTabHelp(bool open);
    void changeTabAdvanced(bool open);
    bool displayStateSectionHelp() const { return displayStateSectionHelp_; }
    bool displayStateSectionBlending() const { return displayStateSectionBlending_; }
    bool displayStateBoxAdvanced() const { return displayStateBoxAdvanced_; }
    void createTrackingForDisplayHelp();
    bool setTrackingAreaForView(QWidget* view, const QString& settingName);
    void removeTrackingForDisplayHelp();
    int trackingAreaCount() const { return int(trackingAreas_.size()); }
    // The tooltips of the preview's zoom controls and of its view box (set
    // again once the preview has set its controls up).
    void setPreviewControlTooltips();
    // The help text: 11 points, two points between its lines.
    void setHelpTextFont();
    void showHelpText(const QString& text);
    void mouseEnteredHelp(const QString& controlName);
    void mouseExitedHelp();
    QString helpText() const;
    void setFitToScreen();
    void clickZoomMinus();
    void clickZoomPlus();
    void setPreviewZoom();
    void typePreviewZoom();
    void setPreviewState(QObject* sender);
    void clickZoomThumbs();
    void clickTwoColumns();
    void clickPresetCategory();
    void checkImportInGroup(bool on);
    void clickPresetType(QAbstractButton* sender);
    // The arrow keys move the preset thumbnail selection; true when taken.
    bool keyDown(int key);
    void setSkipFinishing();
    void changeSkipFinishing();
    QCheckBox* skipFinishingCheckBox() const { return chkSkipFinishing_; }
    QWidget* outlet(const QString& name) const;
    void setWindowMinimised(bool minimised);
    const ColumnGeometry& columnGeometry() const { return columnGeometry_; }
    float initTopFrameWidth() const { return wInitBoxTopFrame_; }
    // Colours and blending: the colour views of the colour menu, their
    // change markers and reset, the blending opacity and the "Blend with"
    // menu built from the document's exposure times.
    QComboBox* colorMenu() const;
    QComboBox* blendWithMenu() const;
    void selectColor(int index);
    void adjustColorMenuListItems();
    void adjustColorListItem(int index, bool marked);
    // The active ("ActiveSettings") or default ("DefaultSettings") settings
    // of the selected method with the colours back to neutral; empty when
    // there are none.
    QByteArray getSettingsWithColorsReset(const QString& kind) const;
    void resetAllColorSettings();
    void setBlendingOpacity(QObject* sender);
    void typeBlendingOpacity(QObject* sender);
    void selectBlendWith(int index);
    void updateIndexSelectedEV(float ev);
    void populateListEvPerPhoto();
    const QByteArray& listEvPerPhoto() const { return listEvPerPhoto_; }
    const QVariantList& displayedEvList() const { return displayedEvList_; }
    bool needsBlendingOnly() const { return needsBlendingOnly_; }
    // The "Blend with" entries of exposure times in document order:
    // {TitleDisplayedEV, ValueDisplayedEV} in ascending time order, the
    // values in document order. False (nothing written) when a time is not
    // positive and finite.
    static bool exposureEntries(const std::vector<float>& times, const QString& language,
                                QVariantList* entries, std::vector<float>* values);

    // "Fusion/2 images": the two photo lists, their thumbnails and the
    // choice written into slots 0 and 1 of method 13.
    void createThumbnailsSourceImages();
    void tableViewSelectionDidChange(int list, int row);
    void setVignettes(const QList<QImage>& vignettes) { vignettes_ = vignettes; }
    const QList<QImage>& vignettes() const { return vignettes_; }
    int indexOfSelectedFile1() const { return indexOfSelectedFile1_; }
    int indexOfSelectedFile2() const { return indexOfSelectedFile2_; }
    // Slots 0 and 1 of a method-13 block from the two choices.
    QByteArray withFusion2Choice(const QByteArray& block) const;
    // The preset menu (a button with a menu, so that groups are submenus)
    // and the preset panel's column.
    struct PresetDialogs {
        // The save panel: the chosen path, or empty when cancelled.
        std::function<QString(const QString& folder, const QString& proposed)> savePath;
        // The open panels of Load (folder empty) and Delete.
        std::function<QString(const QString& folder)> loadPath;
        std::function<QString(const QString& folder)> deletePath;
        // Confirms the deletion of a file name.
        std::function<bool(const QString& fileName)> confirmDelete;
    };
    void setPresetDialogs(PresetDialogs dialogs) { presetDialogs_ = std::move(dialogs); }
    static QString appFolder();
    static QString presetFolder();
    void generatePresetDicoArr();
    const QVariantList& presetDicoArr() const { return presetDicoArr_; }
    void setPresetDicoArr(const QVariantList& list, bool present);
    void populatePresetMenuList();
    // `entry` is the index of the clicked preset entry (-1: the first entry
    // with that title).
    void clickPreset(const QString& title, int entry = -1);
    void setSaveSettings();
    void setLoadSettings();
    void setDeleteSettings();
    QByteArray getDefaultParam(int method, bool defaultColors) const;
    void loadCollections();
    void hideCollections();
    void presetThumbsLoaded();
    void presetThumbnailSelected(const QVariantMap& userInfo);
    QPushButton* presetButton() const { return cmbPreset_; }
    QMenu* presetMenu() const;
    bool hasLoadedPresetThumbs() const { return hasLoadedPresetThumbs_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;

  private:
    void takePluginRun();
    MyDocument* doc() const;
    QVariantMap automationDico() const;
    bool selectionMode() const;
    bool usesSharedMemory() const;
    void updateControlFromSettingValue(float v, const SettingControlEvent& event);
    void showSlot(int method, int slot, float v);
    void setSliderPosition(WQSlider* s, double position);
    void setFieldValue(QLineEdit* field, int method, int slot, double textValue);
    void connectControls();
    void onSliderValue(WQSlider* s, int method, int slot);
    void showSliderText(int method, int slot, double position);
    void scheduleRelease(const SettingControlEvent& event);
    void panelAnswer(int code);
    void startPreview();
    // Selective adjustments: whether a brush-tool request comes from this
    // window's side.
    bool isOwnBrushToolSender(const void* sender) const;
    void removeSelection(const QVariantMap& userInfo, bool isLasso);
    // The brush panel's Undo and Redo. What each Undo takes (a stroke, a
    // lasso, the corners of an unfinished lasso, with the selection it
    // emptied and that selection's settings) is kept, newest last, so that
    // Redo puts it back; anything else that changes the selections, their
    // settings or what is drawn of the lassos ends what can be redone.
    struct PanelStep {
        std::shared_ptr<const KeptSelections> selections;
        QVariantList parameters;
        WQPreview::LassoDrawing drawing;
    };
    struct PanelMark {
        quint64 selections = 0, lasso = 0;
        QVariantList parameters;
        bool operator==(const PanelMark&) const = default;
    };
    PanelStep panelStepNow() const;
    PanelMark panelMarkNow() const;
    void panelUndo(const QVariantMap& userInfo);
    void panelRedo();
    // Forgets what can be redone once anything changed since the last
    // Undo or Redo; tells the panel whether Redo can be used.
    void dropPanelRedoIfChanged();
    void announcePanelRedo();
    void showFirstColorView();
    void setBlendingOpacityDefault(double value);
    QRect brushToolFrame(QWidget* panel, int type, bool* forceHideHelp);
    void saveGeometry();
    struct ProcessState;
    // Where a result goes: kept by the document, given to the host (the
    // run ends), or refused by it (the document stays as it was).
    enum class HandBack { Keep, Done, Cancelled };
    HandBack handBack(MyDocument& d, std::unique_ptr<WQBitmap>& result);
    // Preset menu and panel column (SettingsAdjustmentsPresets.cpp).
    QPushButton* makePresetMenuButton(QWidget* parent);
    QWidget* makePresetPanelColumn(QWidget* parent);
    void addPresetPanelProperties(QVariantMap& properties) const;
    void observePresetNotifications();
    void applyPresetSettings(int method, const QByteArray& settings);
    // True (after an alert naming the preset and the setting) when a value of
    // `settings` is not one the method's controls give.
    bool refusesPreset(const QString& name, const QByteArray& settings, int method);
    void selectPresetMenuItem(const QString& name);
    // `screen` is the result's screen image when the worker made it, else null.
    void showResult(MyDocument& d, std::unique_ptr<WQBitmap> result, int method, QImage screen);
    std::shared_ptr<ProcessState> takeProcessSnapshot();
    // Colours, blending and "Fusion/2 images" widgets and their set-up.
    void buildColorSection(QWidget* box);
    void buildBlendingSection(QWidget* parent, class QBoxLayout* layout);
    void buildFusion2Controls(QWidget* page, class QGridLayout* grid, int row);
    void connectColorControls();
    // A colour slider and its field through the colour action ("Global" or
    // "Individual" colours).
    void connectColorSlider(WQSlider* s, QLineEdit* t, const QString& kind,
                            const QString& colorType, QObject* watch);
    void setupColorMenu();
    void setupFusion2Lists();
    void reloadFusion2Lists();

    // Plug-in run.
    bool needsSaveAndReimport_ = false;
    bool isSetPresetForBatchPlugin_ = false;
    bool isEditForToneMappingPlugin_ = false;
    bool needToClose_ = false;
    bool needsWindowMinimised_ = false;
    bool isInit_ = true;
    bool isSameCoreHdrParam_ = false;
    bool needsBlendingOnly_ = false;
    bool isToneMappingOnly_ = false;
    bool hasExposuresDerivedFromSingleRaw_ = false;
    bool hasLoadedPresetThumbs_ = false;
    bool displayStateSectionHelp_ = false;
    bool displayStateBoxAdvanced_ = true;
    bool displayStateSectionBlending_ = false;
    // The Help and Blending states a brush panel closed for its room; given
    // back when the panel closes.
    struct SectionStates {
        bool help = false, blending = false;
    };
    std::optional<SectionStates> sectionsClosedForPanel_;
    int selectedMethod_ = 1;
    int prevSelectedMethod_ = 0;
    int selectedColor_ = 0;
    int nbProc_ = 1;
    int bpr_ = 0;
    int largeFileProc_ = 0;
    int iMax_ = 0, jMax_ = 0, spp_ = 0, rowStride_ = 0, docType_ = 0;
    QByteArray profile_;
    QString currentPresetName_;
    QVariantMap settingValuesDico_;
    QVariantList selectionParametersList_;
    QVariantMap currentCustomSettingsDico_;
    QVariantList displayedEvList_;
    SettingsHistory history_;
    QRecursiveMutex lock_;
    std::unique_ptr<IWQPreviewController> preview_;
    std::unique_ptr<IWQPresetsController> presets_;
    std::vector<PanelStep> panelRedo_;
    PanelMark panelMark_;
    bool inPanelStep_ = false;
    std::vector<NotificationCenter::Token> observers_;

    // Widgets (owned by the window).
    QHash<QString, QWidget*> controls_;
    QComboBox* cmbMethod_ = nullptr;
    QPushButton* cmbPreset_ = nullptr;
    QStackedWidget* tabMethod_ = nullptr;
    QHash<int, int> pageOfMethod_;
    QScrollArea* scrollView_ = nullptr;
    QCheckBox* chkRefresh_ = nullptr;
    QCheckBox* chkSkipFinishing_ = nullptr;
    WQPreview* previewView_ = nullptr;
    QWidget* boxPreviewFrame_ = nullptr;
    // Below the picture's box: the room a histogram panel over the preview's
    // corner takes (hidden while there is none).
    QWidget* histogramRoom_ = nullptr;
    QScrollArea* scrollPreview_ = nullptr;
    QLabel* txtRefresh_ = nullptr;
    QPointer<QObject> doubleClicking_;
    class QTimer* syncTimer_ = nullptr;
    // The pending release of a slider dragged without live refresh.
    QHash<QObject*, SettingControlEvent> pendingRelease_;
    std::vector<QPushButton*> smoothingButtons_;
    // The rendering handed over by the worker, read by endProcess.
    std::shared_ptr<ProcessState> process_;
    bool processing_ = false;
    // The Process step's worker; its end runs endProcess.
    StartedThread processThread_;
    // The full-size result's memory, readied while the settings are tuned.
    std::shared_ptr<adj::ReadyPixels> readyPixels_;
    QPointer<QInputDialog> presetNamePanel_;
    // Column layout, sections, help and forwarding.
    void buildSections(QWidget* w, QWidget* column, class QVBoxLayout* col);
    void placeZoomControls();
    void captureColumnGeometry();
    void applySectionStatesAtLoad();
    void orderTabsDownTheColumn();
    void applyOpeningFrame();
    // Puts the document's histogram panel beside the settings column, its
    // bottom 10 above this window's bottom. The panel opens after the first
    // preview render, later than the opening frame, so it is placed when
    // it first asks for its histogram; later requests leave a panel the
    // user moved where it is.
    void placeHistogramPanel();
    // The picture's box ends above a histogram panel that covers the
    // preview's corner (an empty rectangle: no panel there).
    void leaveRoomForHistogramPanel(const QRect& panelFrame, bool refit);
    QPointer<QWidget> placedHistogramPanel_;
    QRect openingFrame_;
    bool frameFitted_ = false;
    // The preview is fitted again once the window has taken its framed size.
    bool refitPreviewOnResize_ = false;
    // The loupe, the brush panel and the histogram panel serve this window
    // only and go with it.
    void closeToolPanels();
    void prepareSkipFinishing();
    void connectPreviewForwarding();
    ColumnGeometry columnGeometry_;
    std::vector<QPointer<QObject>> trackingAreas_;
    float previewZoom_ = 1;
    float wInitBoxTopFrame_ = 0, initLeftMarginZoomMinus_ = 0;
    QHash<QString, int> xInitZoom_;
    bool layingOut_ = false;
    // Colours, blending and "Fusion/2 images".
    QByteArray listEvPerPhoto_;
    QList<QImage> vignettes_;
    int indexOfSelectedFile1_ = 0;
    int indexOfSelectedFile2_ = 1;
    // The preset menu's entries; absent until built, dropped after a save.
    QVariantList presetDicoArr_;
    bool hasPresetDicoArr_ = false;
    PresetDialogs presetDialogs_;
};
