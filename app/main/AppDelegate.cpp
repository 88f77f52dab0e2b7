#include "AppDelegate.h"

#include "Alerts.h"
#include "AppIconTile.h"
#include "AppPaths.h"
#include "Document.h"
#include "DesktopOpen.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "FilePanels.h"
#include "FileUtils.h"
#include "FileUtilsHandBack.h"
#include "Keys.h"
#include "MainMenu.h"
#include "MainQueue.h"
#include "MyDocument.h"
#include "NotificationCenter.h"
#include "Panels.h"
#include "PluginServer.h"
#include "ScriptCommandHandler.h"
#include "ShellControllers.h"
#include "StringUtils.h"
#include "ThreadStart.h"
#include "UserDefaults.h"
#include "WindowController.h"
#include "WorkflowInterfaces.h"

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QMenu>
#include <QScreen>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include <algorithm>

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <tuple>
#include <utility>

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
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) {
                    if (state == Qt::ApplicationActive) applicationDidBecomeActive();
                });
}

AppDelegate::~AppDelegate() {
    if (server_) server_->stop();
    if (gShared == this) gShared = nullptr;
}

void AppDelegate::setApplicationIdentity() {
    QApplication::setApplicationName("Tonvantara");
    QApplication::setApplicationVersion(TV_VERSION);
    QApplication::setOrganizationName("kelvory");
    QApplication::setDesktopFileName("tonvantara");
}

AppDelegate* AppDelegate::shared() {
    return gShared;
}

AppIconTile& AppDelegate::wqAppIconImageView() {
    return AppIconTile::shared();
}

// ---------------------------------------------------------------- launch

void AppDelegate::applicationWillFinishLaunching() {
    isInvokedFromPsPlugin_ = isInvokedFromBatchPlugin_ = isInvokedFromC1Plugin_ = false;
    showOverview();
}

void AppDelegate::applicationDidFinishLaunching(const QStringList& arguments) {
    AppPaths::debugLine(QString("Qt version: %1").arg(qVersion()));
    for (int i = 0; i < arguments.size(); ++i) {
        if (arguments[i].contains("batch", Qt::CaseInsensitive)) isInvokedFromBatchPlugin_ = true;
        if (arguments[i] == "-port" && i + 1 < arguments.size()) {
            machPortName_ = arguments[i + 1];
            break;
        }
    }
    server_ = std::make_unique<PluginServer>(
        [this](const QVariantMap& request, const PluginServer::ClientGone& gone) {
            WQScriptCommandHandler handler(this);
            return handler.performDefaultImplementation(request, gone);
        },
        [this] { MainQueue::async([this] { terminate(); }); });
    if (server_->start(machPortName_.isEmpty() ? PluginPort::kDefaultPortName : machPortName_) <
        0) {
        // A runtime folder someone else made first (or a link put in its
        // place) keeps every plug-in out: the user must hear of it, not only
        // the log. Shown once launching is over, so the launch goes on.
        const QString reason = server_->startError();
        QTimer::singleShot(0, this, [reason] {
            AlertPresenter::runModal(
                {tr("Plug-ins cannot reach Tonvantara Pro"),
                 tr("The connection for plug-ins could not be opened: %1.").arg(reason) + "\n" +
                     tr("Host plug-ins cannot hand work to Tonvantara Pro until this is put "
                        "right and the program is started again."),
                 {tr("OK")}});
        });
    }

    setAutomationWaitAction(0);
    method_ = "Average";

    // The progress tile starts from a copy of the application's icon.
    const QIcon icon =
        qobject_cast<QGuiApplication*>(qApp) ? QGuiApplication::windowIcon() : QIcon();
    if (!icon.isNull()) {
        const QList<QSize> sizes = icon.availableSizes();
        const QSize size = sizes.isEmpty() ? QSize(256, 256) : sizes.last();
        wqAppIconImageView().setBaseImage(icon.pixmap(size).toImage());
    }

    UserDefaults& defaults = UserDefaults::standard();
    if (defaults.hasKey(DefaultsKey::kLastKeyWindow)) {
        defaults.removeObject(DefaultsKey::kLastKeyWindow);
        defaults.synchronize();
    }
    if (!defaults.hasKey(DefaultsKey::kMaxNumberOfCores)) {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        if (n > 0) defaults.setObject(DefaultsKey::kMaxNumberOfCores, int(n));
        AppPaths::debugLine(QString("Number of CPUs: %1").arg(n > 0 ? n : 0));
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
            NotificationName::kUserAction, this,
            {{"actionTaken", isInvokedFromPsPlugin_ ? "CancelToneMappingPlugin" : "Cancel"}});
        // The server handler answers inside the post; the loop only guards
        // against an observer that missed it.
        QElapsedTimer t;
        t.start();
        while (automationWaitAction() != 0 && t.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Selected Photos closes as its Cancel would (without opening anything):
    // a set being chosen ends with the program, never holds the quit up.
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview" ||
            (c->windowNibName() == "LoadBracketedPhotos" && c->isVisible()))
            c->performClose();
    return true;
}

bool AppDelegate::reviewUnsavedDocuments() {
    // Every edited document is asked before anything closes. A "Cancel"
    // keeps everything as it was: the documents answered before it are
    // marked edited again, so that closing them later still asks (one the
    // user saved meanwhile is asked once more, which loses nothing).
    const bool pluginWaiting = automationWaitAction() > 0;
    struct Answered {
        QPointer<MyDocument> doc;
        int processType;
        bool undoSteps, unsavedContent;
    };
    std::vector<Answered> discarded;
    for (Document* d : DocumentController::sharedDocumentController().documents()) {
        auto* doc = qobject_cast<MyDocument*>(d);
        if (!doc) continue;
        const Answered before{doc, doc->hdrProcessType(), !doc->undoManager()->isClean(),
                              doc->hasUnsavedContent()};
        if (!DocumentSaving::canCloseDocument(*doc, pluginWaiting)) {
            for (const Answered& other : discarded) {
                if (!other.doc) continue;
                if (other.undoSteps) other.doc->undoManager()->resetClean();
                if (other.unsavedContent) other.doc->setUnsavedContent(true);
                other.doc->setHdrProcessType(other.processType);
            }
            return false;
        }
        if (before.undoSteps || before.unsavedContent) discarded.push_back(before);
    }
    return true;
}

bool AppDelegate::terminate() {
    if (terminating_) return true;
    terminating_ = true;
    // Files handed over meanwhile that wait for a set's merge or a window
    // (a second start already told the user they were taken) are not
    // dropped without a word: the question names them.
    if (const QStringList sets = FileUtilsRouting::waitingSetNames(); !sets.isEmpty()) {
        const int answer = AlertPresenter::runModal(
            {tr("Quit Tonvantara Pro without opening the files that wait?"),
             tr("These files were handed over and wait to open; quitting drops them:") + "\n" +
                 sets.join('\n'),
             {tr("Quit"), tr("Cancel")}});
        if (answer != kAlertFirstButtonReturn) {
            terminating_ = false;
            return false;
        }
    }
    if (!reviewUnsavedDocuments()) {
        terminating_ = false;
        return false;
    }
    FileUtilsRouting::dropWaitingSets();
    applicationShouldTerminate();
    emit terminating();
    stopAndJoinWorkers();
    if (server_) server_->stop();
    QCoreApplication::quit();
    // A window that refused to close (a batch run the user keeps going)
    // ends the quit; the program must still be able to quit later.
    QTimer::singleShot(0, this, [this] { terminating_ = false; });
    return true;
}

void AppDelegate::keepAWindowReachable() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    if (!app) return;
    // The toolkit's own quit would skip the quit sequence: the question
    // about files that wait, the documents' questions, the answer to a host
    // that waits, the work that must stop first.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    // Told while the window closes, before the look below runs.
    connect(app, &QGuiApplication::lastWindowClosed, this, [this] {
        lastWindowClosed_ = true;
        lookForAReachableWindow();
    });
    // A window the program hides itself (it does not close) is never the
    // toolkit's last window: every window that leaves the screen is looked
    // after.
    app->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if ((event->type() == QEvent::Hide || event->type() == QEvent::Close) &&
        watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
        lookForAReachableWindow();
    return QObject::eventFilter(watched, event);
}

bool AppDelegate::hasReachableWindow() {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (!w->isVisible() || w->testAttribute(Qt::WA_DontShowOnScreen)) continue;
        const Qt::WindowType type = w->windowType();
        if (type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet || type == Qt::Tool)
            return true;
    }
    return false;
}

void AppDelegate::lookForAReachableWindow() {
    // Once the event that took the window away is over: a window that
    // replaces another (the shortcuts window made anew, a progress window
    // after its dialog) is on screen by then.
    if (std::exchange(reachableLookQueued_, true)) return;
    QTimer::singleShot(0, this, [this] {
        reachableLookQueued_ = false;
        const bool closed = std::exchange(lastWindowClosed_, false);
        if (terminating_ || QCoreApplication::closingDown() || hasReachableWindow()) return;
        // The user closed the last window: the program ends as its Quit
        // item ends it. A quit the user cancels, and a last window the
        // program took away itself, leave the shortcuts window to go on
        // from; so does a window closed while some work waits in a loop of
        // its own (a modal step), which must return before anything ends.
        const bool mainLoop = QThread::currentThread()->loopLevel() <= 1;
        if (closed && mainLoop && applicationShouldTerminateAfterLastWindowClosed()) {
            AppPaths::logLine("the last window was closed: the program quits");
            if (terminate()) return;
        }
        reopenApplication();
    });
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
    const auto joinAll = [&] {
        struct Done {
            std::atomic<bool>& done;
            ~Done() { done = true; }
        } end{done};
        for (Worker& w : workers)
            if (w.join) w.join();
    };
    StartedThread joiner;
    if (!joiner.start(joinAll)) {
        // No thread to wait on: waited for here, without the message.
        AppPaths::logLine("waiting for the work in progress here: " + joiner.failure().text());
        joinAll();
    }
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
    if (const QString mode = pluginInterfaceMode(dico); !mode.isEmpty())
        hideNonPluginInterfaceFor(mode);
}

QString AppDelegate::pluginInterfaceMode(const QVariantMap& dico) {
    if (dico.contains("useSharedMemory") && dico.value("useSharedMemory").toInt() == 1)
        return "ToneMappingPlugin";
    if (dico.value("PluginProcessType").toString() == "SetPresetForBatch") return "BatchPlugin";
    if (dico.value("PluginProcessType").toString() == "C1PluginMergeToHDR") return "C1Plugin";
    return {};
}

void AppDelegate::hideNonPluginInterfaceFor(const QString& mode) {
    closeUnneededWindows({"LoadBracketedPhotos"});
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview")
            if (auto* o = qobject_cast<IOverviewController*>(c)) o->hideWQRInterfaceFor(mode);
    removeMainMenuItems();
}

// ---------------------------------------------------------------- windows

void AppDelegate::showOverview() {
    for (WindowController* c : WindowController::allControllers()) {
        if (c->windowNibName() != "Overview" || !c->isWindowLoaded()) continue;
        if (auto* o = qobject_cast<IOverviewController*>(c))
            o->closeForReplacement();
        else
            c->close();
    }
    auto* c = adopt(ShellControllers::shared().overviewController
                        ? ShellControllers::shared().overviewController(0)
                        : nullptr,
                    this);
    if (!c) return;
    QWidget* w = c->window();
    QScreen* screen = QGuiApplication::primaryScreen();
    const QRect visible = screen ? screen->availableGeometry() : QRect();
    // Its left edge at the screen's; its top low enough that the window
    // manager's title bar above it stays on the screen. The window's own
    // rectangle (without the frame) is what it stores when it closes and
    // restores when it opens: moving the frame here would shift it down by
    // one title bar at every start.
    const int titleBar = w->style()->pixelMetric(QStyle::PM_TitleBarHeight) + 10;
    const QRect g = w->geometry();
    w->setGeometry(
        QRect(QPoint(visible.left() + 5, std::max(g.y(), visible.top() + titleBar)), g.size()));
    c->showWindow();
}

void AppDelegate::reopenApplication() {
    // The shortcuts window still open (minimised perhaps, or behind the
    // others) comes to the front as it is, trimmed for a host's run and in
    // the mode the user chose; made anew when the user closed it (a closed
    // one is off the screen, its controller on its way out).
    WindowController* overview = nullptr;
    const auto shortcutsWindow = [&overview] {
        overview = nullptr;
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) overview = c;
        return overview;
    };
    if (!shortcutsWindow()) {
        showOverview();
        if (!shortcutsWindow()) return;
        // A host's run keeps its trimmed interface.
        const QString mode = pluginInterfaceMode(automationDico());
        if (!mode.isEmpty())
            if (auto* o = qobject_cast<IOverviewController*>(overview))
                o->hideWQRInterfaceFor(mode);
    }
    // A question or a dialog keeps the keyboard: the user answers it first.
    if (QWidget* modal = QApplication::activeModalWidget()) {
        modal->raise();
        modal->activateWindow();
        return;
    }
    overview->makeKeyAndOrderFront();
}

void AppDelegate::closeUnneededWindows(const QStringList& nibNames) {
    for (WindowController* c : WindowController::allControllers())
        if (nibNames.contains(c->windowNibName()) && c->isWindowLoaded()) c->close();
}

void AppDelegate::showLoadPhotosDialog(const QStringList& paths) {
    auto* c = adopt(ShellControllers::make(ShellControllers::shared().loadPhotosController), this);
    if (!c) return;
    c->setInputFiles(paths);
    UserDefaults::standard().setObject(DefaultsKey::kLastKeyWindow, c->windowNibName());
    UserDefaults::standard().synchronize();
}

void AppDelegate::openLoadPhotosDialog(const QStringList& paths, int isDirect,
                                       bool isExportedFromLr, bool isOpenOnly) {
    // Reached through the hand-off (FileUtilsRouting), which makes a set
    // wait while Selected Photos is open for another: a dialog of another
    // set is never closed nor given this set in place of its own.
    Q_UNUSED(isOpenOnly);
    ILoadPhotosController* dialog =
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
    dialog->setInputFiles(paths);
    dialog->setIsExportedFromLr(isExportedFromLr);
    const QString nib = dialog->windowNibName();
    dialog->showWindow();
    UserDefaults::standard().setObject(DefaultsKey::kLastKeyWindow, nib);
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

QString AppDelegate::lastSourceFolder() {
    const QString stored = UserDefaults::standard().stringForKey(DefaultsKey::kLastSourceDirectory);
    if (stored.isEmpty()) return {};
    const QFileInfo info(stored);
    if (info.isDir()) return info.absoluteFilePath();
    // Earlier versions stored the first photograph itself: its folder, even
    // when the photograph has gone since.
    const QFileInfo folder(info.absolutePath());
    return folder.isDir() ? folder.absoluteFilePath() : QString();
}

void AppDelegate::browsePhotos() {
    QFileDialog panel(nullptr, tr("Load photos taken under different exposure settings"));
    const QString folder = lastSourceFolder();
    FilePanels::prepare(panel, {folder});
    panel.setFileMode(QFileDialog::ExistingFiles);
    panel.setLabelText(QFileDialog::Accept, tr("Load"));
    // The shortcuts window lends its accessory view to the panel; the last
    // such window wins. The panel would delete it with itself, so it goes
    // back to its window once the panel is done.
    QWidget* accessory = nullptr;
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == "Overview" && c->isWindowLoaded())
            if (auto* o = qobject_cast<IOverviewController*>(c))
                if (QWidget* v = o->accessoryOpenView()) accessory = v;
    QPointer<QWidget> accessoryHome = accessory ? accessory->parentWidget() : nullptr;
    const bool accessoryShown = accessory && !accessory->isHidden();
    if (auto* grid = qobject_cast<QGridLayout*>(panel.layout()); grid && accessory) {
        accessory->setParent(&panel);
        grid->addWidget(accessory, grid->rowCount(), 0, 1, grid->columnCount());
        accessory->show();
    }
    QStringList patterns;
    static const QStringList kPanelGroups = {"JPG", "TIF", "PSD", "RAW", "HDR"};
    for (const auto& [group, extensions] : FileUtils::supportedFileTypesDico())
        if (kPanelGroups.contains(group))
            for (const QString& e : extensions) patterns << "*." + e;
    AppPaths::logLine(QString("OverviewCtrl - loadImages  dirDef: %1  - types4OpenPanel: %2")
                          .arg(folder.isEmpty() ? QString("(null)") : folder)
                          .arg(patterns.size()));
    panel.setNameFilter(tr("Photographs (%1)").arg(patterns.join(' ')));
    const int answer = panel.exec();
    if (accessory && accessory->parentWidget() == &panel) {
        accessory->setParent(accessoryHome);
        accessory->setVisible(accessoryShown);
    }
    if (answer != QDialog::Accepted) return;
    QStringList paths;
    for (const QString& p : panel.selectedFiles())
        if (QFileInfo(p).isFile()) paths << p;
    if (!paths.isEmpty())
        UserDefaults::standard().setObject(DefaultsKey::kLastSourceDirectory,
                                           QFileInfo(paths.first()).absolutePath());
    FileUtilsRouting::receiveFilesToOpen(this, paths, false);
}

void AppDelegate::openDocumentPanel() {
    QFileDialog panel(QApplication::activeWindow(), tr("Open"));
    // Beside the document in front, else where photographs were last taken.
    QString current;
    if (Document* doc = DocumentController::sharedDocumentController().currentDocument())
        current = doc->fileName();
    FilePanels::prepare(panel, {current, lastSourceFolder()});
    panel.setFileMode(QFileDialog::ExistingFiles);
    QStringList patterns;
    for (const auto& [group, extensions] : FileUtils::supportedFileTypesDico())
        for (const QString& e : extensions) patterns << "*." + e;
    panel.setNameFilter(tr("Photographs (%1)").arg(patterns.join(' ')));
    if (panel.exec() != QDialog::Accepted) return;
    if (!panel.selectedFiles().isEmpty())
        UserDefaults::standard().setObject(DefaultsKey::kLastSourceDirectory,
                                           panel.directory().absolutePath());
    // Asked for from the menu, so no modal step is up: opened now.
    for (const QString& path : panel.selectedFiles()) openDocument(path);
}

// ---------------------------------------------------------------- opening

Document* AppDelegate::openDocument(const QString& path) {
    if (!opener_) return nullptr;
    Document* doc = opener_(path);
    if (!doc) AppPaths::logLine("cannot open " + path);
    return doc;
}

bool AppDelegate::applicationOpenFile(const QString& path) {
    return FileUtilsRouting::receiveFileToOpen(this, path);
}

bool AppDelegate::applicationOpenFiles(const QStringList& paths) {
    return FileUtilsRouting::receiveFilesToOpen(this, paths, true);
}

void AppDelegate::procToneMapping(Document* document) {
    if (auto* doc = dynamic_cast<MyDocument*>(document)) DocumentCommands::procToneMapping(*doc);
}

WindowController* AppDelegate::frontMainWindow() const {
    // Panels (the histogram, the loupe, progress) never carry the menus, and
    // a hidden window, such as the workflow shortcuts put away behind the
    // adjustments window, must not hide the document window really in front.
    for (WindowController* c : WindowController::orderedControllers())
        if (c->isShownMainWindow()) return c;
    return nullptr;
}

namespace {
// The controller of the window a menu command comes from (MainMenu::
// commandWindow), or null when none does.
WindowController* commandController(const MainMenu* menu) {
    QWidget* window = menu ? menu->commandWindow() : nullptr;
    if (!window) return nullptr;
    for (WindowController* c : WindowController::allControllers())
        if (c->isWindowLoaded() && c->window() == window) return c;
    return nullptr;
}
}  // namespace

Document* AppDelegate::mainWindowDocument() const {
    // A command from a window's own bar, or its key pressed there, acts on
    // that window's document (none for the workflow shortcuts and the batch
    // windows), whatever window the toolkit holds active.
    if (WindowController* c = commandController(mainMenu_.get())) {
        Document* doc = c->document();
        const auto open = DocumentController::sharedDocumentController().documents();
        return std::find(open.begin(), open.end(), doc) != open.end() ? doc : nullptr;
    }
    // The workflow shortcuts or a batch window in front carry no document:
    // their menus offer no document's command. Otherwise the front window's
    // document is the current one.
    WindowController* front = frontMainWindow();
    if (!front || !front->document()) return nullptr;
    return DocumentController::sharedDocumentController().frontDocument();
}

// ---------------------------------------------------------------- main menu

WindowController* AppDelegate::mainWindowController() {
    // The Close item of a window's own bar closes that window.
    if (gShared)
        if (WindowController* c = commandController(gShared->mainMenu_.get())) return c;
    const QWidget* active = QApplication::activeWindow();
    const auto ordered = WindowController::orderedControllers();
    if (active)
        for (WindowController* c : ordered)
            if (c->isWindowLoaded() && c->window() == active) return c;
    for (WindowController* c : ordered)
        if (c->isVisible()) return c;
    return nullptr;
}

namespace {
qsizetype indexOfTitle(const QList<QAction*>& items, const QString& title) {
    for (qsizetype i = 0; i < items.size(); ++i)
        if (items[i]->text() == title) return i;
    return -1;
}
}  // namespace

void AppDelegate::installMainMenu() {
    if (mainMenu_) return;
    mainMenu_ = std::make_unique<MainMenu>(this);
    mainMenu_->installAsWindowDecorator();
}

QAction* AppDelegate::hdrViewerItem() const {
    return mainMenu_ ? mainMenu_->hdrViewerItem() : nullptr;
}

QAction* AppDelegate::overviewItem() const {
    return mainMenu_ ? mainMenu_->overviewItem() : nullptr;
}

bool AppDelegate::handlesMenuCommand(const QString& command) {
    static const QStringList commands = {
        "loadPhotos",    "showPreferences", "checkForUpdate", "processBatch", "batchConvert",
        "showHDRViewer", "showOverview",    "onlineHelp",     "openTutorial", "openManual"};
    return commands.contains(command);
}

bool AppDelegate::validateMenuItem(QAction* item) {
    if (!item) return false;
    const QString command = item->objectName();
    if (!handlesMenuCommand(command)) return true;
    if (isInvokedFromPsPlugin_ || isInvokedFromBatchPlugin_) return false;
    if (command == "showHDRViewer") {
        if (!mainWindowController()) return false;
        auto* doc = qobject_cast<MyDocument*>(mainWindowDocument());
        setHDRViewerState(doc && doc->hasHDRViewer() >= 0 ? 1 : 0);
        return doc && doc->bps() == 32;
    }
    if (command == "showOverview") {
        const UserDefaults& defaults = UserDefaults::standard();
        if (!defaults.hasKey(DefaultsKey::kInterfaceMode) ||
            defaults.integerForKey(DefaultsKey::kInterfaceMode) != 1)
            return false;
        bool open = false;
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible()) open = true;
        if (QAction* overview = overviewItem()) overview->setChecked(open);
        return true;
    }
    return true;
}

// A host plug-in run keeps only what the run needs: the application menu
// loses "Preferences…" and "Check for Updates…" (each with the separator
// before it), "Edit" its first "Adjust HDR Image…" and the item after it,
// "View" everything but "8-bit Histogram", and "File", "Automate",
// "Utilities" (when a menu of that title exists) and "Help" go.
void AppDelegate::removeMainMenuItems() {
    if (!mainMenu_) return;
    QMenu* model = mainMenu_->model();
    const QList<QAction*> topLevel = model->actions();
    const QStringList dropped = {MainMenu::tr("File"), MainMenu::tr("Automate"),
                                 MainMenu::tr("Utilities"), MainMenu::tr("Help")};
    for (QAction* top : topLevel) {
        const QString title = MainMenu::plainTitle(top);
        QMenu* menu = top->menu();
        if (title == "Tonvantara Pro" && menu) {
            for (const QString& name :
                 {MainMenu::tr("Preferences…"), MainMenu::tr("Check for Updates…")}) {
                const QList<QAction*> items = menu->actions();
                const qsizetype i = indexOfTitle(items, name);
                if (i < 0) continue;
                menu->removeAction(items[i]);
                if (i > 0) menu->removeAction(items[i - 1]);
            }
        } else if (title == MainMenu::tr("Edit") && menu) {
            const QList<QAction*> items = menu->actions();
            const qsizetype i = indexOfTitle(items, MainMenu::tr("Adjust HDR Image…"));
            if (i < 0) continue;
            menu->removeAction(items[i]);
            if (i + 1 < items.size()) menu->removeAction(items[i + 1]);
        } else if (title == MainMenu::tr("View") && menu) {
            for (QAction* item : menu->actions())
                if (item->text() != MainMenu::tr("8-bit Histogram")) menu->removeAction(item);
        } else if (dropped.contains(title)) {
            model->removeAction(top);
        }
    }
}

void AppDelegate::showHDRViewer(QAction* sender) {
    auto* doc = qobject_cast<MyDocument*>(mainWindowDocument());
    if (!doc) return;
    if (doc->hasHDRViewer() < 0) {
        // Only one viewer at a time: the other documents close theirs.
        const std::vector<Document*> documents =
            DocumentController::sharedDocumentController().documents();
        for (auto it = documents.rbegin(); it != documents.rend(); ++it) {
            auto* other = qobject_cast<MyDocument*>(*it);
            if (!other) continue;
            const int index = other->hasHDRViewer();
            if (index >= 0) other->removeHDRViewer(index);
        }
        if (IWQWindowController* window = doc->wqController()) window->createHDRViewer();
        // Opened by the user, the viewer is the active window: the window
        // manager's close key closes it, not the document behind.
        if (const int at = doc->hasHDRViewer(); at >= 0)
            if (WindowController* viewer = doc->windowControllerAt(at)) {
                viewer->window()->raise();
                viewer->window()->activateWindow();
            }
    } else if (sender && sender->isChecked()) {
        doc->removeHDRViewer(doc->hasHDRViewer());
    } else if (sender) {
        sender->setChecked(true);
    }
}

void AppDelegate::setHDRViewerState(int state) {
    if (QAction* item = hdrViewerItem()) item->setChecked(state == 1);
}

void AppDelegate::setUrlOpener(std::function<void(const QUrl&)> opener) {
    urlOpener_ = std::move(opener);
}

void AppDelegate::openAddress(const QUrl& address) {
    if (urlOpener_)
        urlOpener_(address);
    else
        DesktopOpen::openOrTell(address);
}

void AppDelegate::onlineHelp() {
    const QUrl address(tr("https://www.tonvantara.example/help/"));
    openAddress(address);
}

void AppDelegate::openTutorial() {
    const QUrl address(tr("https://www.tonvantara.example/tutorial/"));
    openAddress(address);
}

QUrl AppDelegate::manualPageAddress(const QString& language) {
    if (language == "de") return QUrl(tr("https://www.tonvantara.example/de/manual/"));
    if (language == "fr") return QUrl(tr("https://www.tonvantara.example/fr/manual/"));
    if (language == "ja") return QUrl(tr("https://www.tonvantara.example/ja/manual/"));
    return QUrl();
}

void AppDelegate::openManual() {
    QUrl address = manualPageAddress(StringUtils::getPreferredLanguageSupported());
    if (address.isEmpty()) {
        const QString pdf =
            AppPaths::resourcePath(QString("manual/%1.pdf").arg(tr("TonvantaraProManual")));
        if (AppPaths::resourcesFolder().isEmpty() || !QFileInfo(pdf).isFile()) {
            Alerts::show(tr("The manual could not be opened"),
                         tr("The manual's file is missing from the program's folder:\n\n%1")
                             .arg(AppPaths::resourcesFolder().isEmpty()
                                      ? QString("manual/%1.pdf").arg(tr("TonvantaraProManual"))
                                      : pdf),
                         tr("OK"));
            return;
        }
        address = QUrl::fromLocalFile(pdf);
    }
    openAddress(address);
}

void AppDelegate::applicationDidBecomeActive() {
    WindowController* overview = nullptr;
    WindowController* adjustments = nullptr;
    for (WindowController* c : WindowController::allControllers()) {
        if (!c->isWindowLoaded()) continue;
        if (c->windowNibName() == "Overview") overview = c;
        if (c->windowNibName() == "SettingsAdjustments") adjustments = c;
    }
    if (overview && adjustments) overview->orderWindowBelow(adjustments);
}
