// The Finishing Touch window (nib "FinalTouch"): contrast curve,
// sharpening, crop and straightening of a document's 8- or 16-bit image,
// rendered on a live preview of the document window and, when the window
// closes, once more at full size ("Final").
//
// Conventions:
//  - GUI thread. Previews render on the window's own serial queue from a
//    snapshot of the values (FinishingPipeline.h); the GUI thread installs
//    image, size and undo step. While a preview runs, newer values wait;
//    the newest are rendered when it ends. Renderings the window asks for
//    itself (presets, resets, crop, "Final") first let a running preview
//    end, then render on the GUI thread.
//  - The window registers one undo step "Finishing Touch" and knows it by
//    identity, so a second window on the same document starts its own.
//  - The sliders' ranges are data (kSliderRanges in the .cpp) with the
//    reason for each.
//  - Everything a test needs is reachable without showing the window:
//    `window()` builds it, the accessors below give its controls.
#pragma once

#include "FinishingInterfaces.h"
#include "FinishingPipeline.h"
#include "NotificationCenter.h"
#include "WindowPlace.h"

#include <QPointer>
#include <QRectF>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <vector>

class CurveView;
class MyDocument;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTabWidget;
class QUndoCommand;
class SerialWorker;
class WQImageView;
class WQSlider;
struct WQBitmap;

class FinalTouchController : public IFinalTouchController {
    Q_OBJECT
  public:
    explicit FinalTouchController(QObject* parent = nullptr);
    ~FinalTouchController() override;

    // ---- what the application wires in (app/main) ----
    // The contrast curve builder (65537 entries from the four fractions);
    // without one the curve is the identity.
    using CurveBuilder = std::function<std::vector<uint16_t>(float, float, float, float)>;
    static void setContrastCurveBuilder(CurveBuilder builder);
    // The host hand-back of a plug-in run. Each hook may be empty: the
    // window then does without it (see the .cpp for what each one means).
    struct HostHooks {
        std::function<void(int)> setAutomationWaitAction;
        std::function<bool(const WQBitmap&, const QString& outputPath, MyDocument&)>
            sendSharedMemoryBack;
        std::function<bool(const WQBitmap&, MyDocument&)> saveAndReimport;
        // Answers the waiting host that the run was cancelled.
        std::function<void()> answerHostCancelled;
    };
    static void setHostHooks(HostHooks hooks);
    // Tests slow the preview renderer down with this (run before each
    // preview on the render thread).
    static void setPreviewDelayForTesting(std::function<void()> delay);

    // ---- the window ----
    void startWithTab(int tab) override;
    void showWindow() override;
    QString windowTitleForDocumentDisplayName(const QString& displayName) const;
    bool hasReimported() const { return hasReimported_; }
    bool needsSaveAndReimport() const { return needsSaveAndReimport_; }
    bool isPsPlugin() const { return isPsPlugin_; }
    int nbProc() const { return nbProc_; }

    void clickDone();
    void clickCancel();
    void clickReset();
    void checkDoShow(bool on);
    // A tab button was clicked (its index); the button of the tab shown
    // stays on.
    void clickTabButton(int tab);
    void changeTabTo(int tab);
    void formatTabContentForItem(int tab);
    void showContrastOptions(bool on);
    void showSharpenOptions(bool on);
    void saveLayoutOptions();
    void saveRelativeWindowPosition();

    // ---- contrast ----
    void chooseContrastPreset(int index);
    void selectPresetContrastNotif();
    void refreshCurveRunningOn(const QString& mode);
    void redrawCurve();
    void resetCurve();
    void resetContrast();
    bool hasContrastAdjustments() const;
    const std::vector<uint16_t>& curveLUT() const { return curveLUT_; }
    // The contrast curve of the four fractions, through the wired builder.
    static std::vector<uint16_t> contrastCurve(float a, float b, float c, float d);

    // ---- sharpening ----
    void chooseSharpenPreset(int index);
    void selectPresetSharpenNotif();
    void resetSharpen();
    bool hasSharpenAdjustments() const;

    // ---- crop and straightening ----
    void chooseCropAspectRatio(int index);
    void updateCropAspectRatio();
    void cropRectangleDrawn(const QVariantMap& userInfo);
    // "coordChange" {coordX, coordY} in image-view coordinates (y up).
    void wqImageViewMouseMoved(const QVariantMap& userInfo);
    void clickCropApply();
    // The drawn rectangle in pixels of the image shown.
    finishing::PixelRect determineCropRectFullRes() const;
    void resetCrop();
    void resetStraightening();
    bool hasStraigthenAdjustments() const;
    void showHideGridForStraightening(bool show);
    // The applied crop as fractions of the straightened, uncropped frame
    // (null when none), and in pixels of the full-size working copy frame.
    QRectF appliedCropFractions() const { return cropFractions_; }
    QRect rectAppliedCrop() const;
    bool isCropped() const { return isCropped_; }
    int prevAreaType() const { return prevAreaType_; }

    // ---- controls ----
    void handleSettingControlChangeFor(const QVariantMap& event);
    void updateControlFromSettingValue(float value, const QVariantMap& event);
    void sliderReleased(const QVariantMap& event);
    void sliderDoubleClicked(const QVariantMap& userInfo);
    QVariantMap getIDforControl(QObject* control) const;
    void resetProcess(int process);

    // ---- pipeline ----
    QVariantMap getProcessParamsDico() const;
    void refreshImageForAdjustmentType(const QString& type);
    void generateInitImageFromOriginal();
    // Any undo of the application: a reset over a Process result, else
    // the window closes.
    void undoNotif();
    int currentProcess() const { return currentProcess_; }
    bool needRefreshImage() const { return needRefreshImage_; }
    bool isRefreshing() const { return refreshingInProgress_; }
    bool isInStraighteningMode() const { return isInStraighteningMode_; }
    QSize workingCopySize() const { return {work_.w, work_.h}; }
    // Renderings installed so far (previews and window renderings).
    int renderCount() const { return renderCount_; }
    // Lets the running preview (and the one it leaves pending) end.
    void waitForPreviews();

    // ---- controls, for tests ----
    WQSlider* slider(int process, int param) const;
    QLineEdit* textField(int process, int param) const;
    QComboBox* contrastPresetPopUp() const { return cmbContrastPreset_; }
    QComboBox* sharpenPresetPopUp() const { return cmbSharpenPreset_; }
    QComboBox* cropRatioPopUp() const { return cmbCropAspectRatio_; }
    QLabel* mlsLabel() const { return lblCropRatioMLS_; }
    QAbstractButton* tabButton(int tab) const;
    QPushButton* doneButton() const { return btnDone_; }
    QPushButton* cancelButton() const { return btnCancel_; }
    QPushButton* resetButton() const { return btnReset_; }
    QPushButton* cropApplyButton() const { return btnCropApply_; }
    // "More options" / "Fewer options" of the contrast (0) and sharpening
    // (1) tabs.
    QPushButton* optionsButton(int tab) const {
        return tab == 0 ? btnContrastOptions_ : btnSharpenOptions_;
    }
    QCheckBox* doShowCheckBox() const { return chkDoShow_; }
    QTabWidget* tabView() const { return tabFinalTouch_; }
    CurveView* curveView() const { return curveContrast_; }

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    void windowClosing() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Row;
    class Step;
    MyDocument* doc() const;
    WQImageView* imageView() const;
    QWidget* buildContrastTab();
    QWidget* buildSharpenTab();
    QWidget* buildCropTab();
    QWidget* buildStraightenTab();
    void addRow(QWidget* tab, class QGridLayout* grid, int gridRow, int process, int param,
                const QString& label);
    void tabViewWillSelect(int index);
    void placeWindow();
    void applyPluginLayout();
    void updateResetEnabled();
    void markCustom(QComboBox* popUp);
    void removeCustom(QComboBox* popUp);
    // Crop drawing session.
    void initDrawingCropToolSession();
    void resetDrawingCropToolSession();
    void resetDrawnCropRect();
    // Rendering.
    finishing::RenderRequest makeRequest(const QString& process) const;
    void startPreview(int process);
    void renderOnMainThread(const QString& process);
    void install(const QString& process, finishing::RenderResult result,
                 const finishing::RenderRequest& request, quint64 generation);
    void registerOrUpdateStep(const std::shared_ptr<WQBitmap>& image);
    bool ourStepOnTop() const;
    void valuesChanged() { ++valuesGeneration_; }
    void handBack();

    // Controls.
    QTabWidget* tabFinalTouch_ = nullptr;
    QPushButton* btnTab_[4] = {};
    QPushButton *btnDone_ = nullptr, *btnCancel_ = nullptr, *btnReset_ = nullptr;
    QCheckBox* chkDoShow_ = nullptr;
    QPushButton *btnContrastOptions_ = nullptr, *btnSharpenOptions_ = nullptr;
    QComboBox *cmbContrastPreset_ = nullptr, *cmbSharpenPreset_ = nullptr;
    CurveView* curveContrast_ = nullptr;
    QPushButton* btnCropApply_ = nullptr;
    QComboBox* cmbCropAspectRatio_ = nullptr;
    QLabel* lblCropRatioMLS_ = nullptr;
    QVariantMap settingControlsDico_;
    std::vector<QWidget*> lightsRow_, radiusRow_;

    // State.
    int currentProcess_ = -1;
    int initTab_ = -1;
    int nbProc_ = 1;
    int windowWidth_ = 0;
    bool needRefreshImage_ = false;
    bool refreshingInProgress_ = false;
    int pendingPreview_ = -1;
    bool isPresetUpdate_ = false;
    bool receivedGlobalUndo_ = false;
    bool selfRequestedUndo_ = false;
    bool isInStraighteningMode_ = false;
    bool needsSaveAndReimport_ = false;
    bool isPsPlugin_ = false;
    bool hasReimported_ = false;
    bool settingControls_ = false;
    bool inert_ = true;
    // The stored place the window was put at, kept when only fitted.
    KeptPlace place_;
    std::vector<uint16_t> curveLUT_;
    finishing::Plane8 work_;
    finishing::Plane8 straightenedWork_, reducedToned_;
    std::shared_ptr<const std::vector<uint8_t>> hsl_;
    finishing::Plane8 hslPlane_;
    std::vector<int> straightenedKey_;
    std::vector<uint16_t> reducedCurveKey_;
    std::vector<float> reducedToneKey_;
    QSize frame_;
    QRectF cropRectPath_;
    QRectF cropFractions_;
    bool isCropped_ = false;
    int prevAreaType_ = 0;
    quint64 valuesGeneration_ = 0, renderedGeneration_ = 0;
    int renderCount_ = 0;
    quint64 stepSerial_ = 0;
    std::unique_ptr<SerialWorker> worker_;
    std::vector<NotificationCenter::Token> observers_;
};
