// The Merge to HDR Options window (nib "PreprocessingOptions") and the merge
// it starts: the controller owns the merge of one bracketed set into the
// untitled "Radiance RGBE" document that holds it, runs the loading, noise
// reduction, alignment and merge on a worker thread of its own
// (MergeSequence) and hands the result to the document on the GUI thread.
//
// Order of use (as the Selected Photos dialog does it): create,
// setImageDims, setMultipleOrientationTreatment, setIsPanoLoaded, setIsRaw,
// setLensCorrectionInfo, setTrc, add to the document, separateSrc, then
// showWindow (the user confirms with OK) or computeRadiance.
//
// Threads: everything here is GUI-thread only except the job on the
// controller's SerialWorker, which works on the MergeSequence alone, reports
// progress without waiting for the GUI thread, and hands its outcome back
// to the controller on the GUI thread (dropped when the controller is gone).
// With ghost removal on, the worker loads and aligns, the deghosting window
// runs modally on the GUI thread, and a second job merges with its choice
// (the batch plug-in's preset run merges with automatic deghosting at
// once).
#pragma once

#include "DeghostingController.h"
#include "MergeSequence.h"
#include "SerialWorker.h"
#include "WindowController.h"

#include <QPointer>

#include <memory>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QToolButton;
class WQSlider;
class MyDocument;

// The deghosting window's answer, as the merge worker takes it.
struct DeghostingChoice {
    int method = 0;  // 1 automatic, else selective
    float strength = 0;
    int indexBasePhoto = -1;
    GhostSelection selection;
};

class PreprocessingController : public WindowController {
    Q_OBJECT
  public:
    explicit PreprocessingController(QObject* parent = nullptr);
    ~PreprocessingController() override;

    // ---- inputs ----
    void setImageDims(const QByteArray& record) { seq_->setImageDims(record); }
    void setMultipleOrientationTreatment(const QList<int>& a) {
        seq_->setMultipleOrientationTreatment(a);
    }
    void setIsPanoLoaded(bool pano) { isPanoLoaded_ = pano; }
    void setIsRaw(bool raw) {
        isRaw_ = raw;
        seq_->setIsRaw(raw);
    }
    void setLensCorrectionInfo(const QVariantMap& lens) {
        lensInfo_ = lens;
        seq_->setLensCorrectionInfo(lens);
    }
    void setTrc(float trc) { seq_->setTrc(trc); }
    void separateSrc(const QVariantList& pathsAndRecords) { seq_->separateSrc(pathsAndRecords); }
    MergeSequence& sequence() { return *seq_; }

    // ---- the merge ----
    // Progress window, options window ordered out, the worker started.
    void computeRadiance();
    // True while the worker runs.
    bool isMerging() const { return merging_; }
    // The request of a merge after the deghosting window: `method` 1
    // automatic (strength `strength`), else selective (with or without
    // marked regions); ghost box off sends no deghosting.
    static GhostRequest ghostRequestAfterSelection(bool ghostBox, int method, float strength,
                                                   bool hasMasks);

    // ---- the window ----
    QString windowTitleForDocumentDisplayName(const QString&) const {
        return tr("Merge to HDR Options");
    }
    // OK: the two warnings, the stored options, the merge.
    void stuurOK();
    // False when a warning's OK sends the user back to the window.
    bool checkConsistencySelectedOptions();
    void changeAlign();
    void changeAlignmentPreset();
    void refreshAlignmentPresetSelection();
    bool findAlignmentPresetFor(const QString& title);
    float getMaxShift() const;
    void changeMaxShift();
    void showHideAlignmentSettings(bool show);
    void showHideRawOptions(bool show);
    void adjustButtonTitle();
    void changeNR();
    void changeLensCorrection();
    // The controls the worker reads, as they stand.
    MergeControls currentControls() const;
    // The "PreprocessingSettings" dictionary of the controls.
    QVariantMap settingsDictionary() const;

    // Controls, for tests (built with the window).
    QCheckBox* chkAlign();
    QCheckBox* chkCrop();
    QCheckBox* chkPerspective();
    WQSlider* sldAlignmentShift();
    QLabel* txtAlignmentShift();
    QComboBox* cmbAlignmentPreset();
    QCheckBox* chkGhost();
    QCheckBox* chkNR();
    QComboBox* cmbWhoNR();
    WQSlider* sldNR();
    QLabel* txtNR();
    QCheckBox* chkCA();
    QCheckBox* chkShowHDR();
    QCheckBox* chkLensCorrection();
    QComboBox* cmbLens();
    QComboBox* cmbOutColor();
    class RawWhiteBalancePanel* whiteBalancePanel() {
        return wbPanel_;
    }
    QToolButton* btnShowHideRawOptions();
    QPushButton* btnOK();

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;
    bool windowShouldClose() override;
    // Closed before its merge started (title-bar button, Escape, the Close
    // command), the window takes its untitled document with it: the
    // document has nothing yet and no other window the user could close.
    void windowClosing() override;
    // Escape closes the window, which has no Cancel.
    bool escapePressed() override;

  private:
    MyDocument* doc() const;
    void restoreStoredChoices();
    void place();
    // The steps before every merge, on the worker: load, reduce noise,
    // align (as asked), then start the source dump. False when a step
    // failed (its alert noted) or the road was stopped.
    static bool loadReduceAndAlign(MergeSequence& seq, const CancelToken& cancel);
    // The worker's job: those steps and the merge.
    static MergeOutcome runLoadAlignAndMerge(MergeSequence& seq, const CancelToken& cancel);
    // The worker's first job with ghost removal: those steps alone.
    static bool runLoadAndAlign(MergeSequence& seq, const CancelToken& cancel);
    // Starts writing the source dump once nothing changes the photographs.
    static void startDumpOfFinalPhotos(MergeSequence& seq);
    // GUI thread: the deghosting window between the two jobs.
    void endLoadAndAlign();
    void showDeghostingAndMerge();
    // The worker's second job: the masks of the marked regions, the merge.
    static MergeOutcome runMergeAfterGhostingSelection(MergeSequence& seq,
                                                       const DeghostingChoice& choice,
                                                       const void* sender);
    void closeProgress();
    void endMerge(const MergeOutcome& outcome);
    // The hand-over of a merged image to the document: false (or an
    // exception) when memory ran out, and endMerge ends the road then; a
    // reduction that ran short ends the road itself, with its own alert.
    bool handOver(const MergeOutcome& outcome);
    // Queues a job of the road; false when its thread could not start.
    // Whatever escapes the job ends the road through endForFailure.
    bool postStep(SerialWorker::Job job);
    // A job that failed: its step's alert where one was noted, else the
    // memory alert or the merge's.
    void endForFailure(const JobFailure& failure);
    // Ends the road for memory: nothing of it stays open, then the alert.
    void endForMemory(int64_t need);
    // Ends the road: its progress window and its document (which owns this
    // controller, the set and the worker) go once this controller has
    // returned, what they held is given back to the system, and then the
    // alert {title, message}, if any, shows.
    void abandon(const QString& title = QString(), const QString& message = QString());
    void openProgress();
    void storeTopLeft();

    // Shared with the worker's job while a merge runs (the GUI thread leaves
    // it alone until the job's finish).
    std::shared_ptr<MergeSequence> seq_ = std::make_shared<MergeSequence>();
    bool isPanoLoaded_ = false, isRaw_ = false, isInvokedFromBatchPlugin_ = false;
    QVariantMap lensInfo_;
    int nbProc_ = 1;
    bool merging_ = false;
    // Set once computeRadiance has run: the merge, not the user, closes the
    // window from then on.
    bool started_ = false;

    QList<QVariantMap> alignmentPresets_;
    int initialHeight_ = 0, alignmentBoxHeight_ = 0;

    QCheckBox *chkAlign_ = nullptr, *chkCrop_ = nullptr, *chkPerspective_ = nullptr;
    WQSlider* sldAlignmentShift_ = nullptr;
    QLabel *txtAlignmentShift_ = nullptr, *lblAlignmentShift_ = nullptr;
    QComboBox* cmbAlignmentPreset_ = nullptr;
    QLabel* lblAlignmentPreset_ = nullptr;
    QToolButton* btnShowHideAlignmentSettings_ = nullptr;
    QGroupBox* boxAlignmentSettings_ = nullptr;
    QCheckBox *chkGhost_ = nullptr, *chkNR_ = nullptr, *chkCA_ = nullptr, *chkShowHDR_ = nullptr;
    QComboBox* cmbWhoNR_ = nullptr;
    WQSlider* sldNR_ = nullptr;
    QLabel *txtNR_ = nullptr, *lblNR_ = nullptr;
    QToolButton* btnShowHideRawOptions_ = nullptr;
    QGroupBox* boxRaw_ = nullptr;
    QComboBox *cmbWB_ = nullptr, *cmbOutColor_ = nullptr, *cmbLens_ = nullptr;
    class RawWhiteBalancePanel* wbPanel_ = nullptr;
    QCheckBox* chkLensCorrection_ = nullptr;
    class ContextualHelpBox* boxHelp_ = nullptr;
    QPushButton* btnOK_ = nullptr;
    // Last: it goes first, its job done or stopped before the rest.
    SerialWorker worker_;
};
