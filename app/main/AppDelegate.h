// The application delegate: start-up, quit, the state of the current host
// plug-in run, the routing of opened and dropped files, and the window
// commands that no window handles.
//
// Conventions:
//  - One instance (`shared()`), made by main() before the event loop runs.
//  - GUI thread, except the plug-in state (automationWaitAction,
//    automationDico), which the plug-in server thread also reads and
//    writes; those accessors are locked.
//  - Windows are made through ShellControllers (app/main installs the real
//    makers, tests the fakes) and found by their nib names.
//  - Work that must end before the program exits (merges, final processing,
//    batch runs) registers with `registerWorker`; quit asks each to stop
//    and joins it.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class PluginServer;
class AppIconTile;
class Document;
class IPrefController;
class QNetworkAccessManager;
class MainMenu;
class WindowController;
class QAction;
class QUrl;

class AppDelegate : public QObject {
    Q_OBJECT
  public:
    AppDelegate();
    ~AppDelegate() override;
    static AppDelegate* shared();
    // The program's names on the desktop: the application name (WM_CLASS,
    // the settings' folder), the desktop file, the organisation and the
    // version. No display name: Qt would append it to every window title,
    // and the small panels' own titles would no longer fit their frames.
    static void setApplicationIdentity();

    // --- launch and quit ---
    void applicationWillFinishLaunching();
    // The launch sequence with the process arguments (program path first).
    void applicationDidFinishLaunching(const QStringList& arguments);
    // The quit sequence; returns when the program may end (always true).
    bool applicationShouldTerminate();
    // Runs the quit sequence, then ends the event loop. False when the user
    // cancelled it (the files that wait, a document's question): the
    // program goes on.
    bool terminate();
    // Closing the last window ends the program (through the quit sequence).
    static bool applicationShouldTerminateAfterLastWindowClosed() { return true; }
    // From now on the program is never left running without a window the
    // user can reach (one on screen, minimised ones included): closing the
    // last window runs the quit sequence (terminate), and when that is
    // cancelled, or when the program itself takes its last window off the
    // screen (a merge abandoned, a document closed by the program), the
    // workflow shortcuts window comes back. Replaces the toolkit's own quit
    // on the last window, which would end the program without the quit
    // sequence. Called once by the program; tests call it for the rule.
    void keepAWindowReachable();
    // Whether a window the user can reach is open: a window or dialog of
    // the program that is shown, minimised or not.
    static bool hasReachableWindow();
    // Asks every edited document whether to save it; false when the user
    // cancelled (nothing is closed then).
    bool reviewUnsavedDocuments();

    // --- plug-in run state ---
    int automationWaitAction() const;
    void setAutomationWaitAction(int v);
    QVariantMap automationDico() const;
    // Stores the run and trims the interface for the plug-in mode.
    void setAutomationDico(const QVariantMap& dico);
    // The interface trimming a run's dictionary asks for ("ToneMappingPlugin",
    // "BatchPlugin", "C1Plugin"), empty for none.
    static QString pluginInterfaceMode(const QVariantMap& dico);
    // Changes keys of the stored run without trimming anything.
    void updateAutomationDico(const std::function<void(QVariantMap&)>& edit);
    bool isInvokedFromPsPlugin() const { return isInvokedFromPsPlugin_; }
    bool isInvokedFromBatchPlugin() const { return isInvokedFromBatchPlugin_; }
    bool isInvokedFromC1Plugin() const { return isInvokedFromC1Plugin_; }
    const QString& machPortName() const { return machPortName_; }
    PluginServer* pluginServer() const { return server_.get(); }
    // The icon tile that shows progress in place of a dock tile; launch
    // gives it a copy of the application's icon.
    static AppIconTile& wqAppIconImageView();

    // --- the scriptable key ---
    QString method() const { return method_; }
    void setMethod(const QString& m) { method_ = m; }
    static bool delegateHandlesKey(const QString& key) { return key == "method"; }

    // --- windows ---
    void showOverview();
    // The program started again while it runs, without files (a desktop's
    // launcher, a second start from a terminal), as a running application
    // is reopened: the workflow shortcuts window comes back (also after the
    // user closed it, and in the guided mode, whose menus offer no way back
    // to it) in front, and the program takes the keyboard (which the
    // shortcuts window hands on to a document window on screen, as it
    // always does). A window that asks the user something keeps the
    // keyboard, with the shortcuts window behind it.
    void reopenApplication();
    void closeUnneededWindows(const QStringList& nibNames);
    void hideNonPluginInterfaceFor(const QString& mode);
    void showLoadPhotosDialog(const QStringList& paths);
    // A new Selected Photos for `paths` (processed at once without a window
    // when `isDirect` and the photographs need no values typed in). Called
    // through FileUtilsRouting, which keeps sets from a dialog open for
    // another; `isOpenOnly` (a raw photograph to convert and open) is the
    // routing's own mark.
    void openLoadPhotosDialog(const QStringList& paths, int isDirect, bool isExportedFromLr,
                              bool isOpenOnly);
    void showPreferences();
    void processBatch();
    void batchConvert();
    // The Load Photos open panel. It opens in the folder of the photographs
    // last chosen in it ("LastSourceDirectory"), where it stores the folder
    // of the first one chosen.
    void browsePhotos();
    // The folder the panel opens in: the stored folder, or the folder of a
    // stored file path (as earlier versions stored it); empty when neither
    // exists.
    static QString lastSourceFolder();
    // The "Open…" panel: each chosen file opens as a document.
    void openDocumentPanel();

    // --- main menu ---
    // Makes the main menu and gives every window of a controller its bar.
    void installMainMenu();
    MainMenu* mainMenu() const { return mainMenu_.get(); }
    // The "HDR Viewer" and "Workflow Shortcuts" items; null before
    // installMainMenu.
    QAction* hdrViewerItem() const;
    QAction* overviewItem() const;
    // True for the commands of menu items that the delegate runs (the
    // item's objectName): "loadPhotos", "showPreferences", "checkForUpdate",
    // "processBatch", "batchConvert", "showHDRViewer", "showOverview",
    // "onlineHelp", "openTutorial", "openManual".
    static bool handlesMenuCommand(const QString& command);
    // Whether `item` may be chosen now. Started by the tone-mapping host
    // plug-in or the batch host (isInvokedFromPsPlugin,
    // isInvokedFromBatchPlugin), every delegate item is off; "HDR Viewer" needs
    // a main window whose document has 32 bits per sample (and refreshes
    // its check mark); "Workflow Shortcuts" needs "InterfaceMode" 1 (and
    // shows its check mark while that window is open); every other item is
    // on. False for a null item.
    bool validateMenuItem(QAction* item);
    // Plug-in runs: drops the items that lead out of the run (see the .cpp).
    void removeMainMenuItems();
    // Toggles the HDR viewer of the current document; only one is open at
    // a time. `sender`'s check state is the one shown before the click.
    void showHDRViewer(QAction* sender);
    // Sets the check mark of "HDR Viewer" (1 on, else off).
    void setHDRViewerState(int state);
    void loadPhotos() { browsePhotos(); }
    // Our web site's help and tutorial pages; the manual in the user's
    // language ("de", "fr", "ja") online, else the bundled PDF (nothing
    // when it is missing).
    void onlineHelp();
    void openTutorial();
    void openManual();
    // How addresses are opened (the default browser or viewer); tests
    // install a recorder. An empty function restores the default.
    void setUrlOpener(std::function<void(const QUrl&)> opener);
    // Opens an address the way the help items do (through setUrlOpener's
    // opener when one is installed).
    void openUrl(const QUrl& address) { openAddress(address); }
    // The manual's web page for "de", "fr" or "ja"; empty for any other.
    static QUrl manualPageAddress(const QString& language);
    // The window the user works in: the window a menu command comes from
    // (MainMenu::commandWindow), else the active window of a controller,
    // else the front visible one; null when none is open.
    static WindowController* mainWindowController();
    // The application became active: the workflow shortcuts window goes
    // just below the adjustments window when both are open.
    void applicationDidBecomeActive();

    // --- opening ---
    // Opens one path as a document (with display); null when it cannot.
    Document* openDocument(const QString& path);
    // One path the system handed over, routed as handed-over files are.
    bool applicationOpenFile(const QString& path);
    // Routes paths the system or a drop handed over; true on success.
    bool applicationOpenFiles(const QStringList& paths);
    // How documents are opened (the document subsystem installs its own).
    void setDocumentOpener(std::function<Document*(const QString&)> opener) {
        opener_ = std::move(opener);
    }
    // Opens the adjustments window of a document (a host's "ToneMap" run).
    void procToneMapping(Document* document);
    // The front window on screen that carries the menus (a document,
    // adjustments, finishing, batch or workflow shortcuts window), or null.
    WindowController* frontMainWindow() const;
    // The document of that window, or null; the document's window mode
    // decides which of its commands the menus offer. While a command comes
    // from a window's own bar or key (MainMenu::commandWindow), the
    // document of that window (null for one without a document).
    Document* mainWindowDocument() const;

    // --- update check ---
    // The address of the update page (user default "UpdateCheckAddress");
    // empty, the default, makes no request.
    static QString updateCheckAddress();
    // Fetches the update page (http or https only) on the GUI thread with
    // the event loop turning (user input held back) and shows the alert of
    // `updateAlertFor`; any failure (no address, another scheme, network
    // error, time-out, a page over the size cap, no version title) ends
    // silently. A second call while one runs does nothing.
    void checkForUpdate();
    // Our download page, opened by the update alert's default button.
    static QUrl downloadPageAddress();
    // Seams of the update check for tests: the network access manager to
    // use (null: one made for each check), the time-out of the whole
    // download and the largest page read. The download page opens through
    // setUrlOpener's opener.
    struct UpdateCheckHooks {
        QNetworkAccessManager* network = nullptr;
        int timeoutMs = 15000;
        qint64 maxPageBytes = 1 << 20;
    };
    static UpdateCheckHooks& updateCheckHooks();
    // The alert of an update check: the latest version read from the
    // "<title>Version ..." of `page` (the last one that parses) against
    // `current`; `valid` false when the page names no version.
    struct UpdateAlert {
        bool valid = false;
        QString title, message;
        QStringList buttons;
        bool offerDownload = false;
    };
    static UpdateAlert updateAlertFor(const QByteArray& page, const QString& current);

    // --- worker threads ---
    void registerWorker(const QString& name, std::function<void()> requestStop,
                        std::function<void()> join);
    // Stops and joins every registered worker; shows a message window while
    // that takes longer than `messageAfterMs`.
    void stopAndJoinWorkers(int messageAfterMs = 500);

  signals:
    void terminating();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void openAddress(const QUrl& address);

    mutable std::mutex lock_;
    int automationWaitAction_ = 0;
    QVariantMap automationDico_;
    bool isInvokedFromPsPlugin_ = false;
    bool isInvokedFromBatchPlugin_ = false;
    bool isInvokedFromC1Plugin_ = false;
    QString machPortName_;
    QString method_;
    std::unique_ptr<PluginServer> server_;
    IPrefController* prefCtrl_ = nullptr;
    std::function<Document*(const QString&)> opener_;
    struct Worker {
        QString name;
        std::function<void()> requestStop, join;
    };
    std::vector<Worker> workers_;
    bool terminating_ = false;
    // keepAWindowReachable: a look at the windows is queued; the last
    // window was closed since the last look.
    bool reachableLookQueued_ = false;
    bool lastWindowClosed_ = false;
    void lookForAReachableWindow();
    std::unique_ptr<MainMenu> mainMenu_;
    std::function<void(const QUrl&)> urlOpener_;
};
