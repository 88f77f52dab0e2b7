#include "BatchRunView.h"

#include "Alerts.h"
#include "AppIconTile.h"
#include "BatchWidgets.h"
#include "Keys.h"
#include "MainQueue.h"
#include "SerialWorker.h"
#include "WindowController.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QUrl>
#include <QWindow>

using batchui::named;
using batchui::tr_;

BatchRunView::BatchRunView() = default;

BatchRunView::~BatchRunView() {
    shutdown();
}

void BatchRunView::build(const QString& cancelTitle) {
    tvwReport = named(new QTextBrowser, "tvwReport");
    tvwReport->setOpenLinks(false);
    // Fixed pitch, so that the report's columns line up.
    tvwReport->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    tvwReport->setMinimumHeight(140);
    // A read-only log shows no cursor: a frame shows that it has the focus
    // (the arrows and Page keys scroll it).
    WindowController::showFocusRing(tvwReport);
    avancementIndicator = named(new QProgressBar, "avancementIndicator");
    avancementIndicator->setRange(0, 0);  // busy
    avancementIndicator->setMaximumWidth(120);
    avancementIndicator->hide();
    btnStop = named(new QPushButton(tr_("Stop")), "btnStop");
    btnCancel = named(new QPushButton(cancelTitle), "btnCancel");
    btnOK = named(new QPushButton(tr_("Run")), "btnOK");
    btnOK->setDefault(true);
    buttons_ = new QHBoxLayout;
    buttons_->addWidget(avancementIndicator);
    buttons_->addStretch();
    buttons_->addWidget(btnStop);
    buttons_->addWidget(btnCancel);
    buttons_->addWidget(btnOK);
}

void BatchRunView::idle() {
    // Out of sight until a run starts: a greyed Stop beside Close and Run
    // would read as a second Stop once the run shows the one that acts.
    btnStop->setEnabled(false);
    btnStop->hide();
}

void BatchRunView::start(QObject* owner, QWidget* window, tvbatch::BatchReport& report,
                         std::function<tvbatch::RunCounts()> job,
                         std::function<void(const tvbatch::RunCounts&)> done,
                         std::function<void(int how)> stop) {
    current_ = std::make_shared<int>(0);
    const void* sender = current_.get();
    // The sink runs on the worker: it only posts; the view copies the piece
    // on the GUI thread.
    report.setSink([sender](const QString& piece) {
        NotificationCenter::defaultCenter().post(NotificationName::kBatchReportUpdated, sender,
                                                 {{"Piece", piece}});
    });
    QPointer<QObject> guard(owner);
    token_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kBatchReportUpdated,
        [this, guard, sender](const Notification& n) {
            const QString piece = n.userInfo.value("Piece").toString();
            MainQueue::async([this, guard, sender, piece] {
                if (guard) append(sender, piece);
            });
        },
        sender);
    stop_ = std::move(stop);
    running_ = true;
    bericht_.clear();
    tvwReport->clear();
    setRunning(window, true);
    AppIconTile::shared().setBadgeLabel("Batching");
    if (!worker_) worker_ = std::make_unique<SerialWorker>();
    tvbatch::BatchReport* log = &report;
    worker_->post(
        owner,
        [job, done](const CancelToken&) -> SerialWorker::Finish {
            const tvbatch::RunCounts counts = job();
            return [done, counts] { done(counts); };
        },
        [done, log](const JobFailure& failure) {
            // A run that threw still ends as a run: its cause in the report
            // and one error in the final line, never a window left running.
            log->append(QStringLiteral("\n## The batch ended early: %1\n").arg(failure.text()));
            tvbatch::RunCounts counts;
            counts.errors = 1;
            done(counts);
        });
}

void BatchRunView::append(const void* sender, const QString& piece) {
    // A piece that arrives after its run ended is in the final report already.
    if (!running_ || current_.get() != sender) return;
    bericht_ += piece;
    tvwReport->setPlainText(batchui::displayText(bericht_));
    tvwReport->moveCursor(QTextCursor::End);
}

bool BatchRunView::finish(QWidget* window, const QString& report, const QString& linkedPath) {
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
    running_ = false;
    current_.reset();
    stop_ = nullptr;
    bericht_ = report;
    tvwReport->setHtml(batchui::reportHtml(bericht_, linkedPath,
                                           tvwReport->palette().color(QPalette::Link).name()));
    tvwReport->moveCursor(QTextCursor::End);
    setRunning(window, false);
    AppIconTile::shared().setBadgeLabel(QString());
    const bool close = closeAfterRun_;
    closeAfterRun_ = false;
    return close;
}

void BatchRunView::setRunning(QWidget* window, bool running) {
    avancementIndicator->setVisible(running);
    btnOK->setVisible(!running);
    btnCancel->setVisible(!running);
    btnStop->setEnabled(running);
    btnStop->setVisible(running);
    btnStop->setToolTip(running ? tr_("Stops the batch after completing current combination")
                                : QString());
    // The close button is hidden while running; a window manager may still
    // close the window, which shouldClose turns into a stop. A window on
    // screen is told the new hint in place: setting the widget's flags
    // would unmap and map it again, and the window manager would frame it
    // anew, not necessarily where its frame was.
    Qt::WindowFlags flags = window->windowFlags();
    flags.setFlag(Qt::WindowCloseButtonHint, !running);
    if (QWindow* handle = window->windowHandle()) {
        window->overrideWindowFlags(flags);
        handle->setFlags(flags);
    } else {
        window->setWindowFlags(flags);
    }
}

void BatchRunView::stop() {
    if (running_ && stop_) stop_(tvbatch::kStopAsked);
}

bool BatchRunView::shouldClose() {
    if (!running_) return true;
    // The window closes: the run stops after the step under way, and a tool
    // that stopped answering is not waited for (the engine ends it; what it
    // was making is not kept).
    if (stop_) stop_(tvbatch::kStopClosing);
    if (!closeAfterRun_) {
        closeAfterRun_ = true;
        btnStop->setEnabled(false);
        // Until the step ends the window stays: the report says why, on a
        // line of its own.
        const QString line =
            QStringLiteral("*** Closing: the batch stops once the step under way has finished\r\n");
        append(current_.get(),
               bericht_.isEmpty() || bericht_.endsWith('\n') ? line : "\r\n" + line);
    }
    return false;
}

QString BatchRunView::closedRunSummary(const tvbatch::RunCounts& counts, const QString& folder) {
    QString s = counts.stopped
                    ? QStringLiteral("*** The batch was stopped as its window closed\r\n")
                    : QStringLiteral("*** The batch had ended as its window closed\r\n");
    if (counts.written.isEmpty()) {
        s += QStringLiteral("No result was written.\r\n");
    } else {
        s += QStringLiteral("Written in %1:\r\n").arg(folder);
        for (const QString& path : counts.written)
            s += QStringLiteral("  %1\r\n").arg(QFileInfo(path).fileName());
    }
    for (const QString& name : counts.notKept)
        s += QStringLiteral("Not kept, unfinished when the window closed: %1\r\n").arg(name);
    return s;
}

void BatchRunView::alertClosedRun(const tvbatch::RunCounts& counts, const QString& summary) {
    QString text = summary;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.remove(QStringLiteral("*** "));
    Alerts::show(counts.stopped ? tr_("Batch Stopped") : tr_("Batch Ended"), text.trimmed(),
                 tr_("OK"));
}

void BatchRunView::shutdown() {
    // The run must not outlive the window: ask it to stop, then join.
    if (running_ && stop_) stop_(tvbatch::kStopClosing);
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
    worker_.reset();
    if (running_) AppIconTile::shared().setBadgeLabel(QString());
    running_ = false;
}

void BatchRunView::linkClicked(const QUrl& url, const QString& resPath) {
    if (!url.isLocalFile()) return;
    const QString path = url.toLocalFile();
    if (path == resPath && QFileInfo(path).isDir()) batchui::openFolder(path);
}
