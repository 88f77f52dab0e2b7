// Fakes of the window subsystems' interfaces, for tests of any window
// before the real one exists. Each fake records the calls it received in
// `calls` ("name" or "name:argument") and answers from plain members a test
// sets beforehand. installFakeControllers() makes ShellControllers create
// them; the last one made of each kind is kept in FakeRegistry.
#pragma once

#include "AdjustmentsInterfaces.h"
#include "BatchInterfaces.h"
#include "FinishingInterfaces.h"
#include "PreviewInterfaces.h"
#include "ShellControllers.h"
#include "WorkflowInterfaces.h"

#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>

// Lets a test drive window code without real windows behind it. Setters keep their argument in a
// public member, queries answer from such members, and actions append a line to a call log, so a
// test prepares answers first, runs the code, then reads members and log. The settings fake holds
// a preview and a presets fake by value and passes some calls on to them, so a call may show up in
// their state rather than its own. The free functions at the end install the fakes, clear up after
// a test, and play the user's part in drops and file panels.
class QFileDialog;

// Mixed in as a second base, after the interface: moc needs the QObject base to come first in a
// class with Q_OBJECT. The list is public, so a test can compare the whole order of calls or clear
// it between steps.
struct FakeCalls {
    QStringList calls;
    void record(const QString& c) { calls << c; }
    // Matches whole entries, not prefixes: after "scaleImageTo:2" was logged,
    // count("scaleImageTo") is 0 and count("scaleImageTo:2") is 1.
    int count(const QString& c) const { return int(calls.count(c)); }
};

// Holds the last image shown and counts how often one was set.
class FakeImageView : public IImageView {
  public:
    QImage image() const override { return image_; }
    // Counts even when the same or a null image comes in, so a test can tell a repeated refresh
    // from none.
    void setImage(const QImage& image) override {
        image_ = image;
        ++setCount;
    }
    int setCount = 0;

  private:
    QImage image_;
};

// Plays the main window. Some setters, such as setSkipProgress, change only a member and leave no
// entry in the log.
class FakeWQWindowController : public IWQWindowController, public FakeCalls {
    Q_OBJECT
  public:
    using IWQWindowController::IWQWindowController;
    // The view is a member of this object: the pointer must not be deleted and is good only while
    // the controller lives. Clearing hasView lets a test play a window that has no image view.
    IImageView* retourneView() override { return hasView ? &view : nullptr; }
    float niveauZoom() const override { return zoom; }
    // The new zoom is what niveauZoom() answers from then on. A zoom of 1.0 is logged as
    // "scaleImageTo:1", without decimals, and 0.5 as "scaleImageTo:0.5".
    void scaleImageTo(float z) override {
        zoom = z;
        record(QString("scaleImageTo:%1").arg(z));
    }
    // Only the size goes into the log, as in "resetAfterUndo:640x480"; the zoom has to be checked
    // through the member.
    void resetAfterUndo(QSize size, float z) override {
        zoom = z;
        record(QString("resetAfterUndo:%1x%2").arg(size.width()).arg(size.height()));
    }
    void setSkipProgress(bool skip) override { skipProgress = skip; }
    QStringList appPathsForOpeningSavedImage() override { return appPaths; }
    void createHDRViewer() override { record("createHDRViewer"); }
    // The document is ignored, so the log tells that the call came but not for which document.
    void formatAndSetScreenImageForDoc(MyDocument*) override {
        record("formatAndSetScreenImageForDoc");
    }
    QImage rgbeScreenRep(const QByteArray& rgbe, int width, int height, float facteur) override;
    QString showSavePanel(const QStringList& formats, int indexDefaultFormat,
                          int* indexSelectedFormat, int indexDefaultApp,
                          int* indexSelectedApp) override;
    // The answer does not depend on the size asked for: that size is found only in the log, and
    // the map stays empty until a test fills it.
    QVariantMap sizeForSavingFromOrig(int width, int height) override {
        record(QString("sizeForSavingFromOrig:%1x%2").arg(width).arg(height));
        return sizeForSaving;
    }

    FakeImageView view;
    bool hasView = true;
    float zoom = 1.0f;
    bool skipProgress = false;
    QStringList appPaths;
    // Save panel: the answer and what the panel was shown with.
    QString savePanelPath;
    int savePanelFormat = 0, savePanelApp = 0;
    QStringList savePanelFormats;
    // -1 is no list index, so it can be told apart from a panel shown with its first format, index
    // 0, as the default.
    int savePanelDefaultFormat = -1;
    QVariantMap sizeForSaving;
};

// Keeps only the latest progress text and bar value; earlier updates are overwritten and not
// logged.
class FakeProgressController : public IProgressController, public FakeCalls {
    Q_OBJECT
  public:
    explicit FakeProgressController(QObject* parent = nullptr);
    ~FakeProgressController() override;
    // The parameters hide the members of the same name, so this-> is needed for the assignments to
    // reach the members.
    void setProgress(const QString& text, double bar) override {
        this->text = text;
        this->bar = bar;
    }
    void stopObservingProgress() override;
    bool isObserving() const { return token_ != 0; }
    QString text;
    double bar = 0;

  private:
    // Zero stands for not observing, which is what isObserving() tests.
    quint64 token_ = 0;
};

class FakeLoadPhotosController : public ILoadPhotosController, public FakeCalls {
    Q_OBJECT
  public:
    using ILoadPhotosController::ILoadPhotosController;
    QString getTabDialog() override { return tab; }
    // The flag is logged as a number: tab "A" with isDirect true gives "processLoadPhotos:A:1",
    // with false "processLoadPhotos:A:0".
    void processLoadPhotos(const QString& t, bool isDirect) override {
        record(QString("processLoadPhotos:%1:%2").arg(t).arg(isDirect));
    }
    void selectDialogTab() override { record("selectDialogTab"); }
    void setInputFiles(const QStringList& paths) override { inputFiles = paths; }
    void setIsExportedFromLr(bool e) override { exportedFromLr = e; }
    QString tab;
    QStringList inputFiles;
    bool exportedFromLr = false;
};

class FakeOverviewController : public IOverviewController, public FakeCalls {
    Q_OBJECT
  public:
    using IOverviewController::IOverviewController;
    QWidget* accessoryOpenView() override { return accessory; }
    void hideWQRInterfaceFor(const QString& mode) override {
        record("hideWQRInterfaceFor:" + mode);
    }
    // Borrowed: this class does not delete the widget. While it is null, accessoryOpenView()
    // answers null, so a test whose code uses the view must set it first.
    QWidget* accessory = nullptr;
};

// Adds only its own class identity to the interface. It has no FakeCalls base, so there is no log
// to check.
class FakePrefController : public IPrefController {
    Q_OBJECT
  public:
    using IPrefController::IPrefController;
};

class FakeDeghostingController : public IDeghostingController, public FakeCalls {
    Q_OBJECT
  public:
    using IDeghostingController::IDeghostingController;
    // Posts "bestExpoCalculated" with `bestExposure` for "areaMarked" "Yes".
    void calculateBestExposure(const QVariantMap& userInfo) override;
    // To be set before calculateBestExposure() is called, since the posted answer is taken from
    // it.
    int bestExposure = 0;
    bool previewEnabled = false;
};

// Has no Q_OBJECT and no slot in FakeRegistry, unlike the window fakes kept there. Its results are
// independent members: a test playing a failed conversion leaves bitmap null and sets reason
// itself.
class FakeRawController : public IRawController, public FakeCalls {
  public:
    void setFilePath(const QString& path) override { filePath = path; }
    // Converts nothing: the bitmap, profile, exposures and count must already be in place when the
    // code under test reads them after this call.
    void processRawConversionOutsideUI() override { record("processRawConversionOutsideUI"); }
    // Hands out a shared reference, so the caller and the test look at the same bitmap, and it
    // outlives this fake while either holds it.
    std::shared_ptr<WQBitmap> rawProcessedRep() const override { return bitmap; }
    QByteArray profileData() const override { return profile; }
    QByteArray exifInfo() const override { return exif; }
    QByteArray derivedFakeExposures() const override { return exposures; }
    int exposureCount() const override { return count; }
    QString failureReason() const override { return reason; }
    QString filePath, reason;
    std::shared_ptr<WQBitmap> bitmap;
    QByteArray profile, exif, exposures;
    int count = 0;
};

// Plays the preview, usually as the member of FakeSettingsAdjustments. Nothing is drawn or
// computed; selection and brush queries give the same answer until a test changes the member
// behind them.
class FakeWQPreviewController : public IWQPreviewController, public FakeCalls {
  public:
    void setInitPreviewObjectProperties(const QVariantMap& p) override { properties = p; }
    void setBpr(int v) override { bpr = v; }
    void setColorSyncProfileData(const QByteArray& icc) override { profile = icc; }
    void setIsLargeFileProc(int v) override { largeFile = v; }
    void setIsBatchPlugin(bool v) override { batchPlugin = v; }
    void initialiseAndSetPreviewSize() override { record("initialiseAndSetPreviewSize"); }
    // Only the latest request is kept; the number of requests is calls.count of "updateTMPreview".
    void updateTMPreview(const QVariantMap& request) override {
        lastRequest = request;
        record("updateTMPreview");
    }
    void fitToWindow() override { record("fitToWindow"); }
    void adjustScrollPreview() override { record("adjustScrollPreview"); }
    void changePreviewSizeLevelUpOrDown(bool up) override {
        record(QString("changePreviewSizeLevelUpOrDown:%1").arg(up));
    }
    void changePreviewZoomTo(int p) override { record(QString("changePreviewZoomTo:%1").arg(p)); }
    void changePreviewState(const QString& s) override { record("changePreviewState:" + s); }
    void displayHisto() override { record("displayHisto"); }
    int getPreviewSize() override { return previewSize; }
    void updatePreviewSize() override { record("updatePreviewSize"); }
    QVariantMap getScalingInfo(const QByteArray&) override { return scalingInfo; }
    // The point is dropped, here and in the move handler below; a test sees only that the event
    // arrived.
    void parentWindowMouseDown(QPointF) override { record("parentWindowMouseDown"); }
    void parentWindowMouseMoved(QPointF) override { record("parentWindowMouseMoved"); }
    int indexOfClickedSelectionAtPoint(QPointF) override { return clickedSelection; }
    int selectiveAdjustmentType() const override { return adjustmentType; }
    void setSelectiveAdjustmentType(int t) override { adjustmentType = t; }
    void setToolType(int t) override { toolType = t; }
    void setIsInBrushToolSession(bool f) override { inBrushSession = f; }
    bool isBilateralFilteredImageReady() const override { return bilateralReady; }
    // Keeps the caller's own pointer, not a copy, so later changes to the list are visible through
    // it. It must not be read after the caller's list is gone.
    void updateSelectionParametersList(QVariantList* list) override { selectionList = list; }
    bool hasReversiblePreviousSelection() override { return reversible; }
    // Gives the same answer on each call. The default says that no stroke is left; with another
    // fixed answer, a caller that repeats until that text comes would not stop.
    QString undoBrushStroke(const QVariantMap&) override {
        record("undoBrushStroke");
        return undoAnswer;
    }
    // Both numbers are logged in order: a step of -1 with first 0 gives
    // "adjustLocalAdjustmentMapsSelectionIndexBy:-1:0".
    void adjustLocalAdjustmentMapsSelectionIndexBy(int d, int first) override {
        record(QString("adjustLocalAdjustmentMapsSelectionIndexBy:%1:%2").arg(d).arg(first));
    }
    void resetSelections() override { record("resetSelections"); }
    bool hasBrushStrokeInSelection(int, const QVariant&) override { return hasStroke; }
    int getSelectionIndexLastBrushStroke() override { return lastStrokeSelection; }
    void lassoSelectionDrawn(const QVariantMap& info) override {
        lastLasso = info;
        record("lassoSelectionDrawn");
    }
    // Of the whole map only "requestedAction" is logged. If the key is missing, the entry ends
    // with the bare colon.
    void handleBrushToolActionsNotif(const QVariantMap& info) override {
        record("handleBrushToolActionsNotif:" + info.value("requestedAction").toString());
    }
    // The size is ignored, so a test must supply a map that already fits the size its code will
    // ask for.
    QByteArray generateLocalAdjustmentMapAtSize(QSize) override { return map; }

    QVariantMap properties, lastRequest, scalingInfo, lastLasso;
    int bpr = 0, largeFile = 0, previewSize = 0, clickedSelection = -2, adjustmentType = 0;
    int toolType = 0, lastStrokeSelection = -1;
    // bilateralReady starts true here but false in FakeBrushToolController, so a test of the
    // waiting state must clear it first.
    bool batchPlugin = false, inBrushSession = false, bilateralReady = true, reversible = false;
    bool hasStroke = false;
    QByteArray profile, map;
    QVariantList* selectionList = nullptr;
    QString undoAnswer = "ReachedEndOfClickedSelection";
};

// Plays the presets list without loading thumbnails: a test sets refreshing or resizing by hand to
// play work in progress, and resets it to play its end.
class FakeWQPresetsController : public IWQPresetsController, public FakeCalls {
  public:
    void setPresetsControllerObjectsAndProperties(const QVariantMap& p) override { properties = p; }
    void setBpr(int v) override { bpr = v; }
    void setColorSyncProfileData(const QByteArray& icc) override { profile = icc; }
    void setIsBatchPlugin(bool v) override { batchPlugin = v; }
    void initialiseAndLoadPresetThumbnails() override {
        record("initialiseAndLoadPresetThumbnails");
    }
    int thumbRefreshingInProgressNumber() const override { return refreshing; }
    // Only notes the wish; nothing closes, even once refreshing drops to 0.
    void setNeedToClose(bool f) override { needToClose = f; }
    void refreshPresetList() override { record("refreshPresetList"); }
    void changePresetType(const QString& t) override { record("changePresetType:" + t); }
    void changePresetCategory() override { record("changePresetCategory"); }
    // The flag is not logged, so calls that differ only in it look the same.
    void adjustThumbnailDisplay(const QString& c, bool) override {
        record("adjustThumbnailDisplay:" + c);
    }
    void showHideCollection(bool show) override {
        record(QString("showHideCollection:%1").arg(show));
    }
    void checkNeedScroller() override { record("checkNeedScroller"); }
    bool needsResizeWindowForThumbnails() const override { return resizing; }
    void receivedArrowKeyDown(int step) override {
        record(QString("receivedArrowKeyDown:%1").arg(step));
    }
    QVariantMap properties;
    int bpr = 0, refreshing = 0;
    bool batchPlugin = false, needToClose = false, resizing = false;
    QByteArray profile;
};

// Plays the settings window in its variants, chosen by the nib type given at construction. The
// preview and presets members exist for each type, but their accessors hand them out for type 1
// only.
class FakeSettingsAdjustments : public ISettingsAdjustments, public FakeCalls {
    Q_OBJECT
  public:
    explicit FakeSettingsAdjustments(int nibType, QObject* parent = nullptr)
        : ISettingsAdjustments(nibType, parent) {}
    // Stays in this object: the value is not passed on, so preview.bpr and presets.bpr keep their
    // own values. The same goes for the large-file flag and the profile below.
    void setBpr(int v) override { bpr = v; }
    void setIsLargeFileProc(int v) override { largeFile = v; }
    void setColorSyncProfileData(const QByteArray& icc) override { profile = icc; }
    bool needsSaveAndReimport() const override { return saveAndReimport; }
    void displayHisto() override;
    void loupeClosed(bool closed) override {
        record(QString("loupeClosed:%1").arg(closed ? "YES" : "NO"));
    }
    // Callers must cope with null for types other than 1. The pointer leads into this object and
    // dies with it.
    IWQPreviewController* wqPreviewController() override {
        return nibType() == 1 ? &preview : nullptr;
    }
    IWQPresetsController* wqPresetsController() override {
        return nibType() == 1 ? &presets : nullptr;
    }
    // Logged in preview.calls and not in this object's own log; for other types the press leaves
    // no trace.
    void mouseDown(QPointF p) override {
        if (nibType() == 1) preview.parentWindowMouseDown(p);
    }
    void mouseMoved(QPointF p) override {
        if (nibType() == 1) preview.parentWindowMouseMoved(p);
    }
    // Logged here only and not forwarded, so preview.calls shows nothing of it, although the
    // preview has a method of the same name.
    void handleBrushToolActionsNotif(const QVariantMap& info) override {
        record("handleBrushToolActionsNotif:" + info.value("requestedAction").toString());
    }
    bool isNeedsWindowMinimised() const override { return minimised; }
    void startNewSelection() override { record("startNewSelection"); }
    // Read without looking at the nib type: a test can set presets.refreshing to 3 for any type
    // and get 3 back, even where wqPresetsController() gives null.
    int isThumbRefreshingInProgress() const override { return presets.refreshing; }
    void setNeedToClose(bool f) override { presets.setNeedToClose(f); }
    // Replaces the whole map rather than merging, and currentCustomSettingsDico() returns it from
    // then on, in place of what the test had set.
    void setCurrentCustomSettingsDico(const QVariantMap& d) override {
        record("setCurrentCustomSettingsDico");
        customSettings = d;
    }
    void setDisplayedEvList(const QVariantList& l) override { evList = l; }
    QVariantMap currentCustomSettingsDico() const override { return customSettings; }

    FakeWQPreviewController preview;
    FakeWQPresetsController presets;
    int bpr = 0, largeFile = 0;
    QByteArray profile;
    bool saveAndReimport = false, minimised = false;
    // What the batch settings panel was handed; a test sets the answer.
    QVariantMap customSettings;
    QVariantList evList;
    // The histogram posted by displayHisto (4096 bytes).
    QByteArray histoData = QByteArray(4096, '\0');
};

class FakeAttentionController : public IAttentionController {
    Q_OBJECT
  public:
    using IAttentionController::IAttentionController;
};

class FakeFinalTouchController : public IFinalTouchController {
    Q_OBJECT
  public:
    using IFinalTouchController::IFinalTouchController;
    void startWithTab(int tab) override { startTab = tab; }
    // -1 means startWithTab() has not been called, which keeps that case apart from a start with
    // tab 0.
    int startTab = -1;
};

class FakeHDRViewerController : public IHDRViewerController {
    Q_OBJECT
  public:
    using IHDRViewerController::IHDRViewerController;
    // Divides, so a larger factor lowers the scale: from 1.0, a factor of 2 gives 0.5, and a
    // factor of 0.5 then brings it back to 1.0. Zero is skipped because dividing by it would leave
    // no usable scale.
    void setEchelle(float factor) override {
        if (factor != 0) echelle /= factor;
    }
    // Replaces the scale whatever factors came before. Zero is accepted here, and setEchelle()
    // then keeps it at zero.
    void setAbsoluteEchelle(float scale) override { echelle = scale; }
    float echelle = 1.0f;
};

class FakeHistogramController : public IHistogramController {
    Q_OBJECT
  public:
    using IHistogramController::IHistogramController;
};
class FakeHist32Controller : public IHist32Controller {
    Q_OBJECT
  public:
    using IHist32Controller::IHist32Controller;
};
class FakeInfoController : public IInfoController {
    Q_OBJECT
  public:
    using IInfoController::IInfoController;
};
class FakeEmbeddedSettings : public IEmbeddedSettings {
    Q_OBJECT
  public:
    using IEmbeddedSettings::IEmbeddedSettings;
};

class FakeRemapController : public IRemapController, public FakeCalls {
    Q_OBJECT
  public:
    using IRemapController::IRemapController;
    // Twice the width: every pixel repeated (enough to tell it ran).
    QByteArray hdrRemap(const QByteArray& rgbe, int largeur, int hauteur) override;
    // Stretches the width alone, so a 100x50 image comes back as 200x50 and a test can recognise a
    // remapped image by its size.
    QImage ldrRemap(const QImage& bitmap) override {
        record("ldrRemap");
        return bitmap.scaled(bitmap.width() * 2, bitmap.height());
    }
};

class FakeTMPreviewLoupe : public ITMPreviewLoupe {
    Q_OBJECT
  public:
    using ITMPreviewLoupe::ITMPreviewLoupe;
    // Keeps the last call only. As lastMethod starts at 0, a null lastImage is the better sign
    // that nothing was shown yet.
    void afficheLoupeImage(const QImage& image, int method) override {
        lastImage = image;
        lastMethod = method;
    }
    QImage lastImage;
    int lastMethod = 0;
};

class FakeBrushToolController : public IBrushToolController {
    Q_OBJECT
  public:
    using IBrushToolController::IBrushToolController;
    void setSelectiveAdjustmentType(int type) override { selectiveAdjustmentType = type; }
    void setPreviewSize(int pixels) override { previewSize = pixels; }
    void setIsBilateralFilteredImageReady(bool ready) override { bilateralReady = ready; }
    // Moves no window, only keeps the request; placedAt stays a null rectangle until the first
    // call.
    void positionWindowWithRect(const QRect& rect, bool hideHelp) override {
        placedAt = rect;
        helpForcedHidden = hideHelp;
    }
    int selectiveAdjustmentType = 0, previewSize = 0;
    bool bilateralReady = false, helpForcedHidden = false;
    QRect placedAt;
};

class FakeBatchController : public IBatchController {
    Q_OBJECT
  public:
    using IBatchController::IBatchController;
    bool isRunning() const override { return running; }
    // Nothing in this class changes it: a test sets it to play a batch under way and must clear it
    // again to play the end.
    bool running = false;
};
class FakeConvertController : public IConvertController {
    Q_OBJECT
  public:
    using IConvertController::IConvertController;
    bool isRunning() const override { return running; }
    bool running = false;
};

// The last fake of each kind that the makers created (null once deleted).
struct FakeRegistry {
    // These pointers do not own the fakes. Making a second one of a kind replaces the first here,
    // so a test that needs both must keep its own pointer to the first.
    QPointer<FakeWQWindowController> wqWindowController;
    QPointer<FakeProgressController> progressController;
    QPointer<FakeSettingsAdjustments> settingsAdjustments;
    QPointer<FakeRemapController> remapController;
    int made = 0;
    static FakeRegistry& shared();
};

// Points every maker of ShellControllers::shared() at the fakes.
void installFakeControllers();
// Empties every maker.
void removeFakeControllers();
// Closes every document, then every window that was made, and lets what
// they leave (deferred deletions) go: a test's end leaves no window behind
// for the next one.
void closeDocumentsAndWindows();

// Drags `paths` onto `target` and drops them there, as the desktop would;
// true when the window took the drop. `offered` receives the operation the
// window offered when the drag entered (none when it refused it).
bool dropFilesOn(QWidget* target, const QStringList& paths, Qt::DropAction* offered = nullptr);

// Answers the next file panel the program runs modally, as a person at the
// screen would: once it is up, `act` gets it (to note where it opened, type
// a name and press Save, or cancel it).
void whenFilePanelShows(std::function<void(QFileDialog&)> act);
