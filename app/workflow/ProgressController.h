// The progress window (nib "Progress"): one line of text and a bar, with
// the bar mirrored on the application's icon tile. Whoever starts a long
// operation makes one, adds it to a document, shows it and sets the first
// text; from then on it follows "progressReportUpdated" from any object and
// any thread. While it exists it is announced with "ImageProcessing"
// {ProcessingStatus: "ProcessingStarted" / "ProcessingCompleted"}.
//
// Threads: a report is read on the posting thread and applied on the GUI
// thread in the order reports were posted, without the poster waiting (at
// once when posted on the GUI thread). Every other call is GUI-thread only.
#pragma once

#include "WorkflowInterfaces.h"

#include <memory>

class QLabel;
class QProgressBar;
struct Notification;
struct ProgressGuard;

class ProgressController : public IProgressController {
    Q_OBJECT
  public:
    explicit ProgressController(QObject* parent = nullptr);
    ~ProgressController() override;

    // Text and bar directly: the text also becomes the icon tile's badge;
    // a value of 0 or less makes the bar indeterminate, a value from 0 to
    // 100 (exclusive) sets it, 100 and more leaves its value.
    void setProgress(const QString& text, double bar) override;
    void stopObservingProgress() override;
    // Shown, then placed (its size is known once shown).
    void showWindow() override;
    bool isObservingProgress() const { return token_ != 0; }
    // The handler of "progressReportUpdated" (any thread).
    void receiveProgressUpdateNotif(const Notification& notification);
    // The window offers no way to cancel: nothing happens.
    void stopProcess() {}

    // For tests: the text shown, whether the bar is indeterminate, its value.
    QString progressText() const;
    bool isIndeterminate() const;
    int barValue() const;

  protected:
    QWidget* loadWindow() override;
    void windowDidLoad() override;

  private:
    void applyStatus(double status);
    void place();

    QLabel* txtProgress_ = nullptr;
    QProgressBar* progressBar_ = nullptr;
    quint64 token_ = 0;
    std::shared_ptr<ProgressGuard> guard_;
    // The determinate value kept while the bar is indeterminate.
    int lastValue_ = 1;
    // The whole percent the icon tile shows (-1: none drawn yet).
    int lastTileStep_ = -1;
};
