#include "ProgressController.h"
#include "OwnerWindow.h"

#include "Keys.h"
#include "AppIconTile.h"
#include "DocumentSaving.h"
#include "MainQueue.h"
#include "MiscUtils.h"
#include "NotificationCenter.h"

#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>
#include <memory>

// What a report on another thread reaches the controller through: the
// observer holds this, never the controller, and the controller clears it
// (on the GUI thread) before it goes.
struct ProgressGuard {
    ProgressController* self = nullptr;
};

ProgressController::ProgressController(QObject* parent) : IProgressController(parent) {
    auto guard = std::make_shared<ProgressGuard>();
    guard->self = this;
    token_ = NotificationCenter::defaultCenter().addObserver(
        NotificationName::kProgressReportUpdated, [guard](const Notification& n) {
            // The posting thread reads the report; the GUI thread applies it.
            QVariantMap info = n.userInfo;
            const auto& hooks = DocumentSaving::applicationHooks();
            const QVariantMap run = hooks.automationDico ? hooks.automationDico() : QVariantMap();
            if (run.value("PluginProcessType").toString() == "SetPresetForBatch")
                info["progressText"] =
                    ProgressController::tr("Generating preview to choose Preset");
            // Queued, never waited for: the workers that report (the merge
            // and the documents' SerialWorker jobs) must not wait for the GUI
            // thread, which may be waiting for them. Reports keep their order.
            auto apply = [guard, info] {
                if (guard->self)
                    guard->self->receiveProgressUpdateNotif(
                        Notification{NotificationName::kProgressReportUpdated, nullptr, info});
            };
            if (MainQueue::isMainThread())
                apply();
            else
                MainQueue::async(apply);
        });
    guard_ = guard;
}

ProgressController::~ProgressController() {
    if (guard_) guard_->self = nullptr;
    stopObservingProgress();
    NotificationCenter::defaultCenter().post(NotificationName::kImageProcessing, this,
                                             {{"ProcessingStatus", "ProcessingCompleted"}});
    AppIconTile& tile = AppIconTile::shared();
    tile.setBadgeLabel(QString());
    tile.hideProgress();
}

void ProgressController::stopObservingProgress() {
    if (token_) NotificationCenter::defaultCenter().removeObserver(token_);
    token_ = 0;
}

QWidget* ProgressController::loadWindow() {
    auto* w = new QWidget(nullptr, Qt::Window);
    w->setObjectName("progressWindow");
    w->setWindowTitle(tr("Progress"));
    auto* layout = new QVBoxLayout(w);
    layout->setContentsMargins(20, 16, 20, 18);
    layout->setSpacing(10);
    txtProgress_ = new QLabel;
    txtProgress_->setObjectName("txtProgress");
    txtProgress_->setMinimumWidth(360);
    progressBar_ = new QProgressBar;
    progressBar_->setObjectName("progressBar");
    progressBar_->setTextVisible(false);
    progressBar_->setRange(0, 100);
    layout->addWidget(txtProgress_);
    layout->addWidget(progressBar_);
    w->adjustSize();
    return w;
}

void ProgressController::windowDidLoad() {
    MiscUtils skin;
    skin.setForceColorSchemeToDark(true);
    skin.setColorSchemeForWindows({window()});
    progressBar_->setRange(0, 100);
    progressBar_->setValue(1);
    lastValue_ = 1;
    place();
    NotificationCenter::defaultCenter().post(NotificationName::kImageProcessing, this,
                                             {{"ProcessingStatus", "ProcessingStarted"}});
}

void ProgressController::place() {
    // Its centre 50 points right of the first third of the screen, its top
    // where it is.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect v = screen->availableGeometry();
        QWidget* w = window();
        const int x = v.x() + 50 + v.width() / 3 - OwnerWindow::frameNow(w).width() / 2;
        w->move(x, OwnerWindow::frameNow(w).top());
    }
}

void ProgressController::showWindow() {
    const bool first = !isWindowLoaded() || !window()->isVisible();
    IProgressController::showWindow();
    // Its size is final once shown.
    if (first) place();
}

void ProgressController::applyStatus(double v) {
    if (v > 0) {
        progressBar_->setRange(0, 100);
        if (v < 100) lastValue_ = int(v);
        progressBar_->setValue(lastValue_);
    } else {
        // A zero range animates the bar.
        progressBar_->setRange(0, 0);
    }
}

void ProgressController::receiveProgressUpdateNotif(const Notification& n) {
    window();
    const QVariantMap& info = n.userInfo;
    const QString text = info.value("progressText").toString();
    if (!text.isNull() && info.contains("progressText")) txtProgress_->setText(text);
    if (info.contains("progressStatus")) {
        const double v = info.value("progressStatus").toDouble();
        applyStatus(v);
        // The tile is redrawn (and given to every window) only when the bar
        // moves by a whole percent: engine reports come far more often.
        const int tileStep = v > 0 ? int(std::min(v, 100.0)) : 0;
        if (tileStep != lastTileStep_ || !AppIconTile::shared().isProgressShown()) {
            lastTileStep_ = tileStep;
            AppIconTile::shared().setProgress(v);
        }
    }
    progressBar_->update();
    txtProgress_->update();
}

void ProgressController::setProgress(const QString& text, double bar) {
    window()->setWindowFilePath(QString());
    if (!text.isNull()) {
        txtProgress_->setText(text);
        txtProgress_->update();
        AppIconTile::shared().setBadgeLabel(text);
    }
    applyStatus(bar);
}

QString ProgressController::progressText() const {
    return txtProgress_ ? txtProgress_->text() : QString();
}

bool ProgressController::isIndeterminate() const {
    return progressBar_ && progressBar_->maximum() == 0;
}

int ProgressController::barValue() const {
    return lastValue_;
}
