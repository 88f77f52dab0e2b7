// The run side that both batch windows share: the report view that grows
// with each piece the run appends and ends with the link to the results,
// the Run, Cancel and Stop buttons with the progress indicator, the
// "Batching" badge, the worker the run goes on, and a close asked for during
// a run that waits for its end and then says what the run left.
//
// Threads: start() hands the report's pieces from the run's thread to the
// application's NotificationCenter as "BatchReportUpdated" (only this
// window observes it) and copies them into the view on the GUI thread; the
// job runs on the window's own SerialWorker and its end comes back on the
// GUI thread. shutdown() stops and joins it; the window calls it before it
// goes.
#pragma once

#include "BracketedRun.h"
#include "NotificationCenter.h"

#include <QString>

#include <functional>
#include <memory>

class QHBoxLayout;
class QObject;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QUrl;
class QWidget;
class SerialWorker;

class BatchRunView {
  public:
    BatchRunView();
    ~BatchRunView();

    // Builds the report view and the row of buttons (Stop, `cancelTitle`,
    // Run) with the progress indicator; both are the window's to lay out.
    void build(const QString& cancelTitle);
    QHBoxLayout* buttonRow() const { return buttons_; }
    // Idle look: Run and Cancel (or Close); Stop shows only while a run is
    // under way, in their place.
    void idle();

    // Starts a run: the report's pieces go to the view, the window shows it
    // running and the badge reads "Batching". `job` runs on the worker;
    // `done` receives its counts on the GUI thread (the window then calls
    // finish()). `stop` asks the run to stop, with tvbatch::kStopAsked or,
    // when the window closes, tvbatch::kStopClosing.
    void start(QObject* owner, QWidget* window, tvbatch::BatchReport& report,
               std::function<tvbatch::RunCounts()> job,
               std::function<void(const tvbatch::RunCounts&)> done,
               std::function<void(int how)> stop);
    // The end of the run: the whole report (with `linkedPath`, when given,
    // made a link), the idle look, no badge. True when the window was asked
    // to close during the run and should close now.
    bool finish(QWidget* window, const QString& report, const QString& linkedPath);
    bool isRunning() const { return running_; }
    // Stop: the step under way completes.
    void stop();
    // A close asked for while running stops the run and waits, saying so in
    // the report; false then.
    bool shouldClose();
    // True once a close was asked for during the run under way.
    bool closing() const { return closeAfterRun_; }
    // What a run whose window closed during it left: whether it was stopped
    // or had ended, the results written in `folder` (by name) or that none
    // was, and those not kept. Report lines ("\r\n" ends).
    static QString closedRunSummary(const tvbatch::RunCounts& counts, const QString& folder);
    // The summary as an alert, once the window has gone.
    static void alertClosedRun(const tvbatch::RunCounts& counts, const QString& summary);
    // Stops, joins the worker and clears the badge (the window's end).
    void shutdown();
    // Opens the results folder when the link names it.
    static void linkClicked(const QUrl& url, const QString& resPath);
    const QString& text() const { return bericht_; }

    QTextBrowser* tvwReport = nullptr;
    QProgressBar* avancementIndicator = nullptr;
    QPushButton* btnOK = nullptr;
    QPushButton* btnCancel = nullptr;
    QPushButton* btnStop = nullptr;

  private:
    void setRunning(QWidget* window, bool running);
    void append(const void* sender, const QString& piece);

    QHBoxLayout* buttons_ = nullptr;
    QString bericht_;
    bool running_ = false;
    bool closeAfterRun_ = false;
    // Identifies the run whose pieces are still wanted.
    std::shared_ptr<int> current_;
    NotificationCenter::Token token_ = 0;
    std::function<void(int how)> stop_;
    std::unique_ptr<SerialWorker> worker_;
};
