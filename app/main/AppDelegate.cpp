#include "AppDelegate.h"

#include "AppPaths.h"
#include "Document.h"
#include "FileUtils.h"
#include "FileUtilsHandBack.h"
#include "MainQueue.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "PluginServer.h"
#include "ScriptCommandHandler.h"
#include "ShellControllers.h"
#include "UserDefaults.h"
#include "WindowController.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <tuple>

namespace {
AppDelegate* gShared = nullptr;

// Keeps a controller that no document owns alive until its window closes.
template <class T>
T* adopt(std::unique_ptr<T> controller, QObject* owner) {
    if (!controller) return nullptr;
    T* c = controller.release();
    c->setParent(owner);
    QObject::connect(c, &WindowController::windowWillClose, c, &QObject::deleteLater);
    return c;
}
}  // namespace

AppDelegate::AppDelegate() {
    gShared = this;
}

AppDelegate::~AppDelegate() {
    if (server_) server_->stop();
    if (gShared == this) gShared = nullptr;
}

AppDelegate* AppDelegate::shared() {
    return gShared;
}

// ---------------------------------------------------------------- launch

void AppDelegate::applicationWillFinishLaunching() {
    isInvokedFromPsPlugin_ = isInvokedFromBatchPlugin_ = isInvokedFromC1Plugin_ = false;
    showOverview();
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
    AppPaths::logLine(QString("Qt version: %1").arg(qVersion()));
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i].contains("batch", Qt::CaseInsensitive)) isInvokedFromBatchPlugin_ = true;
        if (arguments[i] == "-port" && i + 1 < arguments.size()) {
            machPortName_ = arguments[i + 1];
            break;
        }
    }
    server_ = std::make_unique<PluginServer>(
        [this](const QVariantMap& request) {
            WQScriptCommandHandler handler(this);
            return handler.performDefaultImplementation(request);
        },
        [this] { MainQueue::async([this] { terminate(); }); });
    server_->start(machPortName_.isEmpty() ? PluginPort::kDefaultPortName : machPortName_);

    setAutomationWaitAction(0);
    method_ = "Average";

    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.hasKey("LastKeyWindow")) {
        defaults.removeObject("LastKeyWindow");
        defaults.synchronize();
    }
    if (!defaults.hasKey("MaxNumberOfCores")) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0) defaults.setObject("MaxNumberOfCores", int(n));
        AppPaths::logLine(QString("Number of CPUs: %1").arg(n > 0 ? n : 0));
    }
    for (const QString& a : arguments) {
        if (a == "-psplugin") isInvokedFromPsPlugin_ = true;
        if (a == "-lrBatchPlugin") isInvokedFromBatchPlugin_ = true;
        if (a == "-c1MergePlugin") isInvokedFromC1Plugin_ = true;
    }
}

// ---------------------------------------------------------------- quit

bool AppDelegate::applicationShouldTerminate() {
    if (automationWaitAction() > 0) {
        NotificationCenter::defaultCenter().post(
            "userAction", this,
            {{"actionTaken", isInvokedFromPsPlugin_ ? "CancelToneMappingPlugin" : "Cancel"}});
        // The server handler answers inside the post; the loop only guards
        // against an observer that missed it.
        QElapsedTimer t;
        t.start();
        while (automationWaitAction() != 0 && t.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview") c->performClose();
    return true;
}

void AppDelegate::terminate() {
    if (terminating_) return;
    terminating_ = true;
    applicationShouldTerminate();
    emit terminating();
    stopAndJoinWorkers();
    if (server_) server_->stop();
    QCoreApplication::quit();
}

void AppDelegate::registerWorker(const QString& name, std::function<void()> requestStop,
                                 std::function<void()> join) {
    workers_.push_back({name, std::move(requestStop), std::move(join)});
}

void AppDelegate::stopAndJoinWorkers(int messageAfterMs) {
    if (workers_.empty()) return;
    for (Worker& w : workers_)
        if (w.requestStop) w.requestStop();
    std::atomic<bool> done{false};
    std::vector<Worker> workers = std::move(workers_);
    workers_.clear();
    std::thread joiner([&] {
        for (Worker& w : workers)
            if (w.join) w.join();
        done = true;
    });
    QElapsedTimer t;
    t.start();
    std::unique_ptr<QLabel> message;
    while (!done) {
        if (!message && t.elapsed() >= messageAfterMs && qobject_cast<QApplication*>(qApp)) {
            message = std::make_unique<QLabel>(tr("Waiting for the work in progress to stop…"));
            message->setObjectName("quitWaitMessage");
            message->setWindowTitle(tr("Tonvantara Pro"));
            message->setMargin(20);
            message->show();
        }
        if (QCoreApplication::instance())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        else
            QThread::msleep(20);
    }
    joiner.join();
}

// ---------------------------------------------------------------- plug-in state

int AppDelegate::automationWaitAction() const {
    std::lock_guard<std::mutex> l(lock_);
    return automationWaitAction_;
}
void AppDelegate::setAutomationWaitAction(int v) {
    std::lock_guard<std::mutex> l(lock_);
    automationWaitAction_ = v;
}
QVariantMap AppDelegate::automationDico() const {
    std::lock_guard<std::mutex> l(lock_);
    return automationDico_;
}
void AppDelegate::updateAutomationDico(const std::function<void(QVariantMap&)>& edit) {
    std::lock_guard<std::mutex> l(lock_);
    edit(automationDico_);
}
void AppDelegate::setAutomationDico(const QVariantMap& dico) {
    {
        std::lock_guard<std::mutex> l(lock_);
        automationDico_ = dico;
    }
    if (dico.contains("useSharedMemory") && dico.value("useSharedMemory").toInt() == 1)
        hideNonPluginInterfaceFor("ToneMappingPlugin");
    else if (dico.value("PluginProcessType").toString() == "SetPresetForBatch")
        hideNonPluginInterfaceFor("BatchPlugin");
    else if (dico.value("PluginProcessType").toString() == "C1PluginMergeToHDR")
        hideNonPluginInterfaceFor("C1Plugin");
}

void AppDelegate::hideNonPluginInterfaceFor(const QString& mode) {
    closeUnneededWindows({"LoadBracketedPhotos"});
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview")
            if (auto* o = qobject_cast<IOverviewController*>(c)) o->hideWQRInterfaceFor(mode);
}

// ---------------------------------------------------------------- windows

void AppDelegate::showOverview() {
    closeUnneededWindows({"Overview"});
    auto* c = adopt(ShellControllers::shared().overviewController
                        ? ShellControllers::shared().overviewController(0)
                        : nullptr,
                    this);
    if (!c) return;
    QWidget* w = c->window();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect visible = screen ? screen->availableGeometry() : QRect();
    w->move(visible.left() + 5, w->y());
    c->showWindow();
}

void AppDelegate::closeUnneededWindows(const QStringList& nibNames) {
    for (WindowController* c : WindowController::allControllers())
        if (nibNames.contains(c->windowNibName()) && c->isWindowLoaded()) c->close();
}

void AppDelegate::showLoadPhotosDialog(const QStringList& paths) {
    auto* c = adopt(ShellControllers::make(ShellControllers::shared().loadPhotosController), this);
    if (!c) return;
    c->setInputFiles(paths);
    UserDefaults::standard().setObject("LastKeyWindow", c->windowNibName());
    UserDefaults::standard().synchronize();
}

void AppDelegate::openLoadPhotosDialog(const QStringList& paths, int isDirect,
                                       bool isExportedFromLr, bool isOpenOnly) {
    ILoadPhotosController* dialog = nullptr;
    bool reuse = false;
    if (!isOpenOnly) {
        for (WindowController* c : WindowController::allControllers()) {
            if (c->windowNibName() != "LoadBracketedPhotos" || !c->isVisible()) continue;
            if (isDirect != 0)
                c->performClose();
            else if (auto* l = qobject_cast<ILoadPhotosController*>(c)) {
                dialog = l;
                reuse = true;
            }
        }
    }
    if (!dialog) {
        dialog =
            adopt(ShellControllers::make(ShellControllers::shared().loadPhotosController), this);
        if (!dialog) return;
        if (isDirect != 0) {
            dialog->setInputFiles(paths);
            const QString tab = dialog->getTabDialog();
            if (tab != "TabBracketedNoExif") {
                dialog->setIsExportedFromLr(isExportedFromLr);
                // The dialog object stays (without a window) while it
                // processes; it releases itself when its run ends.
                dialog->processLoadPhotos(tab, true);
                return;
            }
        }
    }
    dialog->setInputFiles(paths);
    dialog->setIsExportedFromLr(isExportedFromLr);
    if (reuse) dialog->selectDialogTab();
    const QString nib = dialog->windowNibName();
    dialog->showWindow();
    UserDefaults::standard().setObject("LastKeyWindow", nib);
    UserDefaults::standard().synchronize();
}

void AppDelegate::showPreferences() {
    auto* c = adopt(ShellControllers::make(ShellControllers::shared().prefController), this);
    if (!c) return;
    prefCtrl_ = c;
    c->showWindow();
}

void AppDelegate::processBatch() {
    if (auto* c = adopt(ShellControllers::make(ShellControllers::shared().batchController), this))
        c->showWindow();
}

void AppDelegate::batchConvert() {
    if (auto* c = adopt(ShellControllers::make(ShellControllers::shared().convertController), this))
        c->showWindow();
}

void AppDelegate::browsePhotos() {
    QFileDialog panel(nullptr, tr("Load photos taken under different exposure settings"));
    panel.setOption(QFileDialog::DontUseNativeDialog);
    panel.setFileMode(QFileDialog::ExistingFiles);
    panel.setLabelText(QFileDialog::Accept, tr("Load"));
    QStringList patterns;
    for (const auto& [group, extensions] : FileUtils::supportedFileTypesDico())
        for (const QString& e : extensions) patterns << "*." + e;
    panel.setNameFilter(tr("Photographs (%1)").arg(patterns.join(' ')));
    if (panel.exec() != QDialog::Accepted) return;
    QStringList paths;
    for (const QString& p : panel.selectedFiles())
        if (QFileInfo(p).isFile()) paths << p;
    if (!paths.isEmpty()) UserDefaults::standard().setObject("LastSourceDirectory", paths.first());
    FileUtilsRouting::receiveFilesToOpen(this, paths, false);
}

// ---------------------------------------------------------------- opening

Document* AppDelegate::openDocument(const QString& path) {
    if (!opener_) return nullptr;
    Document* doc = opener_(path);
    if (!doc) AppPaths::logLine("cannot open " + path);
    return doc;
}

bool AppDelegate::applicationOpenFiles(const QStringList& paths) {
    return FileUtilsRouting::receiveFilesToOpen(this, paths, true);
}

void AppDelegate::procToneMapping(Document* document) {
    if (toneMappingStarter_) toneMappingStarter_(document);
}

Document* AppDelegate::mainWindowDocument() const {
    const auto ordered = WindowController::orderedControllers();
    if (ordered.empty()) return nullptr;
    WindowController* front = ordered.front();
    return front->windowNibName() == "MyDocument" ? front->document() : nullptr;
}

// ---------------------------------------------------------------- text

QString AppDelegate::debutCommun(const QString& a, const QString& b, int minLength) {
    const int n = int(std::min(a.size(), b.size()));
    int k = 0;
    while (k < n && a[k] == b[k]) ++k;
    const QString prefix = a.left(k);
    if (prefix.size() >= minLength) return prefix.isNull() ? QString("") : prefix;
    return QString();
}
