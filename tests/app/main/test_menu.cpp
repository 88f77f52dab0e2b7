// The main menu: its model and every window's bar, the trimming for host
// plug-in runs, validation (menus and shortcuts), the HDR viewer toggle,
// the help addresses and the order of windows on activation. Screenshots
// of the workflow shortcuts window with its bar go to build/screens/.
#include "AppDelegate.h"
#include "Alerts.h"
#include "AppPaths.h"
#include "MainMenu.h"
#include "MiscUtils.h"
#include "MiscUtilsPresets.h"
#include "MyDocument.h"
#include "Panels.h"
#include "PluginServer.h"
#include "Prompts.h"
#include "ControllerWiring.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "app_test_util.h"
#include "wq_xmp.h"
#include "window_waits.h"

#include <QAction>
#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QMessageBox>
#include <QTimer>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QTextBrowser>
#include <QToolButton>
#include <QTest>
#include <QUndoStack>
#include <QUrl>
#include <QVBoxLayout>

using namespace apptest;

// Readable titles in failure messages.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE

namespace {

// The titles of a menu's items; a separator is "-".
QStringList titles(const QList<QAction*>& items) {
    QStringList out;
    for (QAction* a : items)
        out << (a->isSeparator() ? QString("-") : a->menu() ? MainMenu::plainTitle(a) : a->text());
    return out;
}

QMenu* submenu(MainMenu* menu, const QString& title) {
    QAction* top = menu->topLevelItem(title);
    return top ? top->menu() : nullptr;
}

QAction* item(MainMenu* menu, const QString& command) {
    for (QAction* top : menu->model()->actions())
        if (top->menu())
            for (QAction* a : top->menu()->actions())
                if (a->objectName() == command) return a;
    return nullptr;
}

WindowController* firstWithNib(const QString& nib) {
    for (WindowController* c : WindowController::allControllers())
        if (c->windowNibName() == nib && c->isVisible()) return c;
    return nullptr;
}

// A controller whose window places its children by hand.
class HandPlacedWindow : public WindowController {
  public:
    HandPlacedWindow() : WindowController("HandPlaced") {}
    QWidget* child = nullptr;

  protected:
    QWidget* loadWindow() override {
        auto* w = new QWidget;
        child = new QWidget(w);
        child->setGeometry(10, 10, 50, 20);
        w->resize(200, 100);
        return w;
    }
};

class LaidOutWindow : public WindowController {
  public:
    LaidOutWindow() : WindowController("LaidOut") {}

  protected:
    QWidget* loadWindow() override {
        auto* w = new QWidget;
        new QVBoxLayout(w);
        return w;
    }
};

class Menu : public ::testing::Test {
  protected:
    void SetUp() override {
        installFakes(&log);
        UserDefaults::standard().removeObject("InterfaceMode");
        UserDefaults::standard().removeObject("ColorScheme");
        delegate.installMainMenu();
        delegate.setUrlOpener([this](const QUrl& u) { opened << u.toString(); });
    }
    void TearDown() override {
        DocumentController::sharedDocumentController().closeAllDocuments();
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded()) c->close();
        QCoreApplication::processEvents();
        removeFakeControllers();
        UserDefaults::standard().removeObject("InterfaceMode");
        UserDefaults::standard().removeObject("ColorScheme");
    }
    MainMenu* menu() { return delegate.mainMenu(); }
    // A document of `bps` bits with its (fake) window shown in front.
    MyDocument* showDocument(int bps) {
        auto doc = std::make_unique<MyDocument>();
        doc->setBps(bps);
        auto* raw = static_cast<MyDocument*>(
            DocumentController::sharedDocumentController().addDocument(std::move(doc)));
        auto* window = new FakeWQWindowController;
        raw->addWindowController(window);
        window->showWindow();
        window->window()->activateWindow();
        return raw;
    }
    static void giveViewer(MyDocument* doc) {
        doc->addWindowController(new FakeHDRViewerController);
    }

    LoadPhotosLog log;
    AppDelegate delegate;
    QStringList opened;
};

}  // namespace

TEST_F(Menu, ModelAndEveryWindowBarShowTheSameMenus) {
    const QStringList top = {"Tonvantara Pro", "File", "Edit", "View", "Automate", "Help"};
    EXPECT_EQ(titles(menu()->model()->actions()), top);
    const struct {
        const char* menu;
        QStringList items;
    } cases[] = {
        {"Tonvantara Pro",
         {"About Tonvantara Pro", "What's New…", "-", "Preferences…", "-", "Check for Updates…",
          "-", "Quit Tonvantara Pro"}},
        {"File", {"Load Photos…", "Open…", "-", "Close", "Save As…", "Save Settings as Preset…"}},
        {"Edit",
         {"Undo", "Redo", "-", "Adjust HDR Image…", "-", "Rotate 90° Clockwise",
          "Rotate 90° Counterclockwise", "Crop", "Unwrap Mirror Ball…", "-", "Reduce Noise",
          "Reduce Chromatic Aberrations", "Finishing Touch…"}},
        {"View",
         {"8-bit Histogram", "HDR Viewer", "Workflow Shortcuts", "-", "32-bit Histogram",
          "Image Properties", "Embedded Settings", "-", "Zoom In", "Zoom Out", "Actual Size",
          "Fit to Screen", "-", "Increase Exposure", "Decrease Exposure"}},
        {"Automate", {"Batch Processing…", "Batch Convert…"}},
        {"Help", {"Online Help", "Tutorial", "Manual"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menu);
        ASSERT_NE(submenu(menu(), c.menu), nullptr);
        EXPECT_EQ(titles(submenu(menu(), c.menu)->actions()), c.items);
    }
    // No title opens an empty menu.
    for (QAction* t : menu()->model()->actions()) {
        ASSERT_NE(t->menu(), nullptr) << t->text().toStdString();
        EXPECT_FALSE(t->menu()->isEmpty()) << t->text().toStdString();
    }
    EXPECT_EQ(item(menu(), "showHDRViewer"), delegate.hdrViewerItem());
    EXPECT_EQ(item(menu(), "showOverview"), delegate.overviewItem());
    EXPECT_TRUE(delegate.hdrViewerItem()->isCheckable());
    EXPECT_TRUE(delegate.overviewItem()->isCheckable());

    // Every kind of window takes a bar with the model's menus: one made by
    // a layout, one placed by hand (its content moves below the bar), and
    // the workflow shortcuts window (a main window: decorated by itself).
    delegate.showOverview();
    LaidOutWindow laidOut;
    HandPlacedWindow handPlaced;
    // Not main windows: the decorator leaves them alone.
    EXPECT_EQ(MainMenu::menuBarOf(laidOut.window()), nullptr);
    EXPECT_EQ(MainMenu::menuBarOf(handPlaced.window()), nullptr);
    menu()->attachTo(laidOut.window());
    menu()->attachTo(handPlaced.window());
    for (WindowController* c : {firstWithNib("Overview"), static_cast<WindowController*>(&laidOut),
                                static_cast<WindowController*>(&handPlaced)}) {
        ASSERT_NE(c, nullptr);
        SCOPED_TRACE(c->windowNibName().toStdString());
        QMenuBar* bar = MainMenu::menuBarOf(c->window());
        ASSERT_NE(bar, nullptr);
        EXPECT_EQ(titles(bar->actions()), top);
        EXPECT_EQ(bar->actions()[2]->menu(), submenu(menu(), "Edit"));  // shared, not copied
    }
    const int barHeight = MainMenu::menuBarOf(handPlaced.window())->height();
    EXPECT_GT(barHeight, 0);
    EXPECT_EQ(handPlaced.child->y(), 10 + barHeight);
    EXPECT_EQ(handPlaced.window()->height(), 100 + barHeight);
    handPlaced.showWindow();
    handPlaced.window()->resize(320, handPlaced.window()->height());
    EXPECT_EQ(MainMenu::menuBarOf(handPlaced.window())->width(), 320);
    // A second decoration keeps the one bar.
    EXPECT_EQ(menu()->attachTo(laidOut.window()), MainMenu::menuBarOf(laidOut.window()));
    // A bar never folds its menus: the window is at least as wide as it.
    LaidOutWindow narrow;
    narrow.window()->resize(120, 80);
    QMenuBar* bar = menu()->attachTo(narrow.window());
    EXPECT_GE(narrow.window()->width(), bar->sizeHint().width());
}

TEST_F(Menu, OnlyMainWindowsCarryTheMenus) {
    for (const char* nib :
         {"MyDocument", "Overview", "PreviewAndAdjust", "FinalTouch", "Batch", "BatchConvert"})
        EXPECT_TRUE(MainMenu::isMainWindow(nib)) << nib;
    // Questions, notices and dialogs have none.
    UpdateListController list;
    MultipleDragMessage question;
    EXPECT_EQ(MainMenu::menuBarOf(list.window()), nullptr);
    EXPECT_EQ(MainMenu::menuBarOf(question.window()), nullptr);
    delegate.showOverview();
    WindowController* overview = firstWithNib("Overview");
    ASSERT_NE(overview, nullptr);
    EXPECT_NE(MainMenu::menuBarOf(overview->window()), nullptr);
}

TEST_F(Menu, PluginRunLeavesOnlyTheRunsItemsInEveryBar) {
    delegate.showOverview();
    QWidget* window = firstWithNib("Overview")->window();
    QMenuBar* openBar = MainMenu::menuBarOf(window);
    ASSERT_NE(openBar, nullptr);
    window->activateWindow();
    ASSERT_TRUE(tvtest::waitActive(window));
    auto batchWindows = [] {
        int n = 0;
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Batch") ++n;
        return n;
    };
    QTest::keyClick(window, Qt::Key_B, Qt::ControlModifier);
    ASSERT_EQ(batchWindows(), 1);  // the key works before the run
    window->activateWindow();
    ASSERT_TRUE(tvtest::waitActive(window));

    delegate.setAutomationDico({{"useSharedMemory", 1}});

    const QStringList top = {"Tonvantara Pro", "Edit", "View"};
    EXPECT_EQ(titles(menu()->model()->actions()), top);
    const struct {
        const char* menu;
        QStringList items;
    } cases[] = {
        {"Tonvantara Pro", {"About Tonvantara Pro", "What's New…", "-", "Quit Tonvantara Pro"}},
        // The document's own commands stay (a host's document disables them).
        {"Edit",
         {"Undo", "Redo", "-", "Rotate 90° Clockwise", "Rotate 90° Counterclockwise", "Crop",
          "Unwrap Mirror Ball…", "-", "Reduce Noise", "Reduce Chromatic Aberrations",
          "Finishing Touch…"}},
        {"View", {"8-bit Histogram"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.menu);
        EXPECT_EQ(titles(submenu(menu(), c.menu)->actions()), c.items);
    }
    // The window that was already open lost the menus too, and a window
    // opened now gets only what is left.
    EXPECT_EQ(titles(openBar->actions()), top);
    LaidOutWindow later;
    EXPECT_EQ(titles(menu()->attachTo(later.window())->actions()), top);
    // The removed items' keys do nothing any more.
    QTest::keyClick(window, Qt::Key_B, Qt::ControlModifier);
    EXPECT_EQ(batchWindows(), 1);

    // Trimming twice changes nothing more.
    delegate.removeMainMenuItems();
    EXPECT_EQ(titles(menu()->model()->actions()), top);
    EXPECT_EQ(titles(submenu(menu(), "Tonvantara Pro")->actions()),
              (QStringList{"About Tonvantara Pro", "What's New…", "-", "Quit Tonvantara Pro"}));
}

// Ends whatever modal window is in front the way a user would: its OK
// button, else Cancel (Escape), else its close button.
void dismissModalWindow() {
    QWidget* w = QApplication::activeModalWidget();
    if (!w) return;
    for (QPushButton* b : w->findChildren<QPushButton*>())
        if (b->isVisible() && b->text().remove('&') == "OK") {
            b->click();
            return;
        }
    if (auto* d = qobject_cast<QDialog*>(w)) {
        d->reject();
        return;
    }
    w->close();
}

TEST_F(Menu, EveryModalWindowEndsAndTheMenusStillAct) {
    QAction* overview = delegate.overviewItem();
    UserDefaults::standard().setObject("InterfaceMode", 1);
    QMenu* app = submenu(menu(), "Tonvantara Pro");
    QMenu* file = submenu(menu(), "File");
    ASSERT_TRUE(app && file);
    auto byTitle = [](QMenu* m, const QString& title) -> QAction* {
        for (QAction* a : m->actions())
            if (a->text() == title) return a;
        return nullptr;
    };
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    const Case cases[] = {
        {"About", [&] { byTitle(app, "About Tonvantara Pro")->trigger(); }},
        {"What's New", [&] { byTitle(app, "What's New…")->trigger(); }},
        {"Open", [&] { byTitle(file, "Open…")->trigger(); }},
        {"Load photos panel", [&] { delegate.browsePhotos(); }},
        {"Alert",
         [] {
             AlertRequest r;
             r.title = "A question";
             r.buttons << "OK"
                       << "Cancel";
             AlertPresenter::run(r);
         }},
        // A window closed with its close button rather than a button.
        {"What's New closed",
         [] {
             UpdateListController list;
             QTimer::singleShot(0, [&list] { list.window()->close(); });
             list.runModal();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool seen = false;
        QTimer poke;
        QObject::connect(&poke, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget()) {
                seen = true;
                dismissModalWindow();
            }
        });
        poke.start(20);
        c.open();
        poke.stop();
        QCoreApplication::processEvents();
        if (std::string(c.name) != "What's New closed") {
            EXPECT_TRUE(seen);
        }
        // Nothing stays modal, on screen or off it.
        EXPECT_EQ(QGuiApplication::modalWindow(), nullptr);
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
        // The menus still act: the shortcuts window opens and closes from
        // its item.
        delegate.closeUnneededWindows({"Overview"});
        overview->trigger();
        EXPECT_TRUE(
            waitUntil([] { return firstWithNib("Overview") != nullptr; }, tvtest::kWindowWaitMs));
        delegate.closeUnneededWindows({"Overview"});
    }
}

TEST_F(Menu, ValidationOfTheWorkflowShortcutsItem) {
    QAction* overview = delegate.overviewItem();
    const struct {
        QVariant mode;  // invalid: the default is absent
        bool windowOpen;
        bool enabled, checked;
    } cases[] = {
        {QVariant(), false, false, false},
        {QVariant(), true, false, false},
        {0, true, false, false},
        {1, false, true, false},
        {1, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.toString().toStdString() + (c.windowOpen ? " open" : " closed"));
        if (c.mode.isValid())
            UserDefaults::standard().setObject("InterfaceMode", c.mode.toInt());
        else
            UserDefaults::standard().removeObject("InterfaceMode");
        if (c.windowOpen && !firstWithNib("Overview")) delegate.showOverview();
        if (!c.windowOpen) delegate.closeUnneededWindows({"Overview"});
        overview->setChecked(false);
        EXPECT_EQ(delegate.validateMenuItem(overview), c.enabled);
        EXPECT_EQ(overview->isChecked(), c.checked);
    }
}

TEST_F(Menu, ValidationOfTheHDRViewerItem) {
    QAction* viewer = delegate.hdrViewerItem();
    // No window at all.
    viewer->setChecked(true);
    EXPECT_FALSE(delegate.validateMenuItem(viewer));
    EXPECT_TRUE(viewer->isChecked());  // untouched without a main window
    // A window without a document, then 8- and 32-bit documents, with and
    // without a viewer of their own.
    delegate.showOverview();
    EXPECT_FALSE(delegate.validateMenuItem(viewer));
    EXPECT_FALSE(viewer->isChecked());
    const struct {
        int bps;
        bool hasViewer;
        bool enabled, checked;
    } cases[] = {
        {8, false, false, false},
        {8, true, false, true},
        {32, false, true, false},
        {32, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bps) + (c.hasViewer ? " with viewer" : ""));
        MyDocument* doc = showDocument(c.bps);
        if (c.hasViewer) giveViewer(doc);
        EXPECT_EQ(delegate.validateMenuItem(viewer), c.enabled);
        EXPECT_EQ(viewer->isChecked(), c.checked);
    }
    // Items without a command of the delegate are always on.
    for (const char* title : {"8-bit Histogram"}) {
        QAction* a = submenu(menu(), "View")->actions().front();
        EXPECT_EQ(a->text(), title);
        EXPECT_TRUE(delegate.validateMenuItem(a));
    }
    EXPECT_FALSE(delegate.validateMenuItem(nullptr));
}

// The document's commands act on the main window's document and follow its
// window mode: all but the 8-bit histogram in mode 0, nothing in mode 1,
// only the 8-bit histogram in mode 2; nothing without a document window.
TEST_F(Menu, DocumentItemsFollowTheWindowMode) {
    const QStringList actions = {
        "saveDocumentAs:", "procToneMapping:", "rotate90:", "viewHistogram:",
        "viewHist32:",     "exposureUp:",      "zoomIn:",   "saveTMSettings:"};
    auto enabled = [&] {
        menu()->validate();
        QStringList on;
        for (const QString& a : actions) {
            QAction* i = item(menu(), a);
            EXPECT_NE(i, nullptr) << a.toStdString();
            if (i && i->isEnabled()) on << a;
        }
        return on;
    };
    EXPECT_TRUE(enabled().isEmpty()) << "no document window";
    MyDocument* doc = showDocument(32);
    doc->setImagesCount(1);
    const struct {
        int mode;
        QStringList on;
    } cases[] = {
        {0,
         {"saveDocumentAs:", "procToneMapping:", "rotate90:", "viewHist32:", "exposureUp:",
          "zoomIn:"}},
        {1, {}},
        {2, {"viewHistogram:"}},
    };
    for (const auto& c : cases) {
        doc->setNoMenuAccess(c.mode);
        EXPECT_EQ(enabled(), c.on) << "window mode " << c.mode;
    }
    // A command runs on the main window's document.
    doc->setNoMenuAccess(0);
    auto* wq = qobject_cast<FakeWQWindowController*>(doc->wqController());
    ASSERT_NE(wq, nullptr);
    menu()->perform(item(menu(), "zoomIn:"));
    EXPECT_FLOAT_EQ(wq->niveauZoom(), 1.2f);
    // A host's document disables them all.
    doc->setIsInvokedFromPsPlugin(1);
    EXPECT_TRUE(enabled().isEmpty());
}

TEST_F(Menu, HostPluginFlagsDisableEveryDelegateItem) {
    const struct {
        QStringList arguments;
        bool allOff;
    } cases[] = {
        {{"tonvantara", "-psplugin"}, true},
        {{"/opt/lrbatch/tonvantara"}, true},
        {{"tonvantara", "-c1MergePlugin"}, false},
    };
    UserDefaults::standard().setObject("InterfaceMode", 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        PrivateRuntime rt;
        AppDelegate run;
        run.applicationDidFinishLaunching(c.arguments);
        run.pluginServer()->stop();
        run.installMainMenu();
        for (QAction* top : run.mainMenu()->model()->actions()) {
            for (QAction* a : top->menu()->actions()) {
                if (a->isSeparator()) continue;
                if (!AppDelegate::handlesMenuCommand(a->objectName())) {
                    EXPECT_TRUE(run.validateMenuItem(a)) << a->text().toStdString();
                    continue;
                }
                // The HDR viewer is off here anyway: no window is open.
                if (a->objectName() != "showHDRViewer") {
                    EXPECT_EQ(run.validateMenuItem(a), !c.allOff) << a->text().toStdString();
                }
            }
        }
        run.mainMenu()->validate();
        EXPECT_EQ(item(run.mainMenu(), "processBatch")->isEnabled(), !c.allOff);
    }
}

TEST_F(Menu, HDRViewerToggleKeepsOneViewerOpen) {
    MyDocument* other = showDocument(32);
    giveViewer(other);
    MyDocument* current = showDocument(32);
    auto* window = qobject_cast<FakeWQWindowController*>(current->wqController());
    ASSERT_NE(window, nullptr);
    QAction* viewer = delegate.hdrViewerItem();

    // Opening the current document's viewer closes the other one.
    delegate.showHDRViewer(viewer);
    EXPECT_EQ(other->hasHDRViewer(), -1);
    EXPECT_EQ(window->count("createHDRViewer"), 1);

    // With a viewer: an item shown off is set on, one shown on closes it.
    giveViewer(current);
    viewer->setChecked(false);
    delegate.showHDRViewer(viewer);
    EXPECT_TRUE(viewer->isChecked());
    EXPECT_GE(current->hasHDRViewer(), 0);
    delegate.showHDRViewer(viewer);
    EXPECT_EQ(current->hasHDRViewer(), -1);
    EXPECT_EQ(window->count("createHDRViewer"), 1);

    // Chosen from the menu, the item's state before the click counts:
    // validation shows it on, the click closes the viewer.
    giveViewer(current);
    menu()->validate();
    ASSERT_TRUE(viewer->isEnabled());
    ASSERT_TRUE(viewer->isChecked());
    viewer->trigger();
    EXPECT_EQ(current->hasHDRViewer(), -1);
    viewer->trigger();  // no viewer now: one opens
    EXPECT_EQ(window->count("createHDRViewer"), 2);
}

TEST_F(Menu, HelpTutorialAndManualAddresses) {
    tvtest::TempDir resources;
    AppPaths::setResourcesFolder(QString::fromStdString(resources.path().string()));
    const QLocale before;
    const struct {
        QLocale::Language language;
        bool pdf;
        QString manual;  // empty: nothing opens
    } cases[] = {
        {QLocale::German, false, "https://www.tonvantara.example/de/manual/"},
        {QLocale::French, false, "https://www.tonvantara.example/fr/manual/"},
        {QLocale::Japanese, false, "https://www.tonvantara.example/ja/manual/"},
        {QLocale::English, false, ""},
        {QLocale::Italian, true,
         QUrl::fromLocalFile(
             QString::fromStdString((resources / "manual" / "TonvantaraProManual.pdf").string()))
             .toString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(QLocale::languageToString(c.language).toStdString());
        QLocale::setDefault(QLocale(c.language));
        if (c.pdf) {
            QDir().mkpath(QString::fromStdString((resources / "manual").string()));
            QFile f(QString::fromStdString(
                (resources / "manual" / "TonvantaraProManual.pdf").string()));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("%PDF-1.4\n");
        }
        opened.clear();
        delegate.openManual();
        EXPECT_EQ(opened, c.manual.isEmpty() ? QStringList{} : QStringList{c.manual});
    }
    QLocale::setDefault(before);
    AppPaths::setResourcesFolder(QString());

    opened.clear();
    item(menu(), "onlineHelp")->trigger();
    item(menu(), "openTutorial")->trigger();
    EXPECT_EQ(opened, (QStringList{"https://www.tonvantara.example/help/",
                                   "https://www.tonvantara.example/tutorial/"}));
}

namespace {

// A settings packet as the writers embed it, for `doc`.
void giveSettings(MyDocument* doc, const std::filesystem::path& scratch) {
    std::vector<float> values(60, 0.f);
    values[1] = 70.f;
    const auto seed = scratch / "seed.xmp";
    ASSERT_EQ(write_xmp(seed.c_str(), 1, values.data()), 1);
    const auto bytes = tvtest::read_file(seed);
    QByteArray packet(reinterpret_cast<const char*>(bytes.data()), int(bytes.size()));
    packet.append('\0');
    doc->setXmpOrigData(packet);
    doc->setXmpOrigLength(int(packet.size() - 1));
}

QString text(const std::filesystem::path& p) {
    return QString::fromStdString(p.string());
}

}  // namespace

// File > Save Settings as Preset… opens its panel in the presets folder
// (the one the preset lists read and Adjust & Preview's Save Preset… uses),
// not the program's working folder, and the preset saved lands there.
TEST_F(Menu, SaveSettingsAsPresetOpensInThePresetsFolder) {
    tvtest::TempDir data, working, scratch;
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(text(data.path())));
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(text(working.path())));
    MyDocument* doc = showDocument(16);
    doc->setFileName(text(working / "IMG_7.tif"));
    giveSettings(doc, scratch.path());
    menu()->validate();
    QAction* save = item(menu(), "saveTMSettings:");
    ASSERT_NE(save, nullptr);
    ASSERT_TRUE(save->isEnabled());
    QString opened, proposed;
    whenFilePanelShows([&](QFileDialog& panel) {
        opened = panel.directory().absolutePath();
        if (auto* name = panel.findChild<QLineEdit*>("fileNameEdit")) proposed = name->text();
        panel.resize(800, 500);
        QCoreApplication::processEvents();
        panel.grab().save(
            text(tvtest::build_dir() / "screens" / "save_settings_as_preset_panel.png"));
        auto* buttons = panel.findChild<QDialogButtonBox*>("buttonBox");
        if (QPushButton* b = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr)
            QTest::mouseClick(b, Qt::LeftButton);
        else
            panel.reject();
    });
    save->trigger();
    const QString presets = MiscUtilsPresets::userPresetFolder();
    EXPECT_EQ(opened, presets);
    EXPECT_EQ(proposed, "IMG_7.xmp");
    const auto listed = MiscUtilsPresets::userPresetsListArr();
    ASSERT_TRUE(listed.has_value());
    ASSERT_EQ(listed->size(), 1);
    EXPECT_EQ(listed->first().toMap().value("PresetFileName").toString(), presets + "/IMG_7.xmp");
    EXPECT_TRUE(QDir(text(working.path())).isEmpty());
    QDir::setCurrent(startedIn);
    qputenv("XDG_DATA_HOME", dataHome);
}

// Without a web browser or PDF viewer on the machine, Help > Online Help,
// Tutorial and Manual said nothing (the reason went to standard error
// only): an alert names the address, or the manual's file, so that the user
// can open it by hand. A manual missing from the program's folder is named
// too.
TEST_F(Menu, HelpItemsWithoutAViewerNameTheAddressInAnAlert) {
    delegate.setUrlOpener({});
    tvtest::TempDir emptyPath, resources;
    const QByteArray path = qgetenv("PATH"), browser = qgetenv("BROWSER"),
                     defaultBrowser = qgetenv("DEFAULT_BROWSER");
    qputenv("PATH", QFile::encodeName(text(emptyPath.path())));
    qunsetenv("BROWSER");
    qunsetenv("DEFAULT_BROWSER");
    AppPaths::setResourcesFolder(text(resources.path()));
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English));
    const QString pdf = text(resources / "manual" / "TonvantaraProManual.pdf");
    AlertPresenter::installForPlatformAlerts();
    QStringList alerts;
    AlertPresenter::setResponder([&](const AlertRequest& r) {
        alerts << r.title + "|" + r.message;
        return AlertAnswer{};
    });
    const struct {
        const char* command;
        bool pdf;
        QString named;
    } cases[] = {
        {"onlineHelp", false, "https://www.tonvantara.example/help/"},
        {"openTutorial", false, "https://www.tonvantara.example/tutorial/"},
        {"openManual", true, pdf},
        {"openManual", false, pdf},  // the file is missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + std::string(c.pdf ? " with its file" : ""));
        if (c.pdf) {
            QDir().mkpath(text(resources / "manual"));
            QFile f(pdf);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write("%PDF-1.4\n");
        } else {
            QFile::remove(pdf);
        }
        alerts.clear();
        item(menu(), c.command)->trigger();
        ASSERT_EQ(alerts.size(), 1);
        EXPECT_TRUE(alerts[0].endsWith("\n\n" + c.named)) << alerts[0].toStdString();
    }
    // As the user sees it.
    AlertPresenter::setResponder({});
    QString shown;
    bool selectable = false;
    QTimer::singleShot(0, [&] {
        waitUntil([] { return QApplication::activeModalWidget() != nullptr; }, 5000);
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        shown = box->text() + "|" + box->informativeText();
        // The address can be selected and copied.
        auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel");
        selectable = label && (label->textInteractionFlags() & Qt::TextSelectableByMouse);
        box->grab().save(text(tvtest::build_dir() / "screens" / "help_without_browser_alert.png"));
        box->accept();
    });
    item(menu(), "onlineHelp")->trigger();
    EXPECT_TRUE(shown.contains("https://www.tonvantara.example/help/")) << shown.toStdString();
    EXPECT_TRUE(selectable);
    Alerts::setPresenter({});
    QLocale::setDefault(before);
    AppPaths::setResourcesFolder(QString());
    qputenv("PATH", path);
    if (!browser.isNull()) qputenv("BROWSER", browser);
    if (!defaultBrowser.isNull()) qputenv("DEFAULT_BROWSER", defaultBrowser);
}

// The document commands follow the window the user has in front: a panel
// shown later (the histogram beside the adjustments window) or a main window
// put away hidden must not take the menus from the document window, and a
// click on another document's window gives them to that document.
TEST_F(Menu, DocumentItemsFollowTheFrontDocumentWindowOnScreen) {
    auto adjustEnabled = [&] {
        menu()->validate();
        QAction* a = item(menu(), "procToneMapping:");
        return a && a->isEnabled();
    };
    MyDocument* first = showDocument(32);
    ASSERT_TRUE(adjustEnabled());

    WindowController panel("HistoSettings");
    panel.showWindow();
    ASSERT_EQ(WindowController::orderedControllers().front(), &panel);
    EXPECT_TRUE(adjustEnabled()) << "a panel in front";

    WindowController shortcuts("Overview");
    shortcuts.showWindow();
    EXPECT_FALSE(adjustEnabled()) << "the workflow shortcuts in front carry no document";
    shortcuts.window()->hide();
    EXPECT_TRUE(adjustEnabled()) << "hidden, it still heads the list";
    EXPECT_EQ(delegate.mainWindowDocument(), first);

    MyDocument* second = showDocument(32);
    EXPECT_EQ(delegate.mainWindowDocument(), second);
    first->wqController()->window()->activateWindow();
    QTRY_VERIFY_WITH_TIMEOUT(delegate.mainWindowDocument() == first, tvtest::kWindowWaitMs);
    // The window mode of the front document decides, not that of another.
    second->setNoMenuAccess(2);
    EXPECT_TRUE(adjustEnabled());
    first->setNoMenuAccess(2);
    EXPECT_FALSE(adjustEnabled());
}

// The document's undo steps are reached from the Edit menu and its keys,
// only while no window of the document holds the menus back.
TEST_F(Menu, UndoAndRedoStepThroughTheFrontDocument) {
    struct Step : QUndoCommand {
        explicit Step(int* v) : QUndoCommand("Rotate"), value(v) {}
        void undo() override { *value = 0; }
        void redo() override { *value = 1; }
        int* value;
    };
    MyDocument* doc = showDocument(8);
    QWidget* window = doc->wqController()->window();
    ASSERT_TRUE(tvtest::waitActive(window));
    QAction* undo = item(menu(), "undo:");
    QAction* redo = item(menu(), "redo:");
    ASSERT_TRUE(undo && redo);
    auto state = [&] {
        menu()->validate();
        return std::make_pair(undo->isEnabled(), redo->isEnabled());
    };
    EXPECT_EQ(state(), std::make_pair(false, false)) << "nothing to undo";
    int value = 0;
    doc->undoManager()->push(new Step(&value));
    ASSERT_EQ(value, 1);
    EXPECT_EQ(state(), std::make_pair(true, false));
    doc->setNoMenuAccess(2);
    EXPECT_EQ(state(), std::make_pair(false, false)) << "the adjustments window is open";
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(value, 1);
    doc->setNoMenuAccess(0);
    QTest::keyClick(window, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(state(), std::make_pair(false, true));
    menu()->perform(redo);
    EXPECT_EQ(value, 1);
}

// A menu opened from a window's own bar, and a key pressed in a window,
// take that window's document even while the toolkit holds another window
// active (a popup's grab can keep the activation from arriving): the menu
// shows that document's steps and its items and keys act on it.
TEST_F(Menu, AWindowsOwnBarAndKeysTakeItsDocument) {
    struct Step : QUndoCommand {
        explicit Step(int* v) : QUndoCommand("Rotate"), value(v) {}
        void undo() override { --*value; }
        void redo() override { ++*value; }
        int* value;
    };
    // A: two steps, one undone (a redo waits); C: one step.
    int aSteps = 0, cSteps = 0;
    MyDocument* c = showDocument(8);
    c->undoManager()->push(new Step(&cSteps));
    MyDocument* a = showDocument(8);
    a->undoManager()->push(new Step(&aSteps));
    a->undoManager()->push(new Step(&aSteps));
    a->undoManager()->undo();
    ASSERT_EQ(aSteps, 1);
    QWidget* aw = a->wqController()->window();
    QWidget* cw = c->wqController()->window();
    aw->activateWindow();
    ASSERT_TRUE(tvtest::waitActive(aw));

    QMenu* edit = submenu(menu(), "Edit");
    QAction* undo = item(menu(), "undo:");
    QAction* redo = item(menu(), "redo:");
    QMenuBar* cbar = MainMenu::menuBarOf(cw);
    ASSERT_TRUE(edit && undo && redo && cbar);
    cbar->setActiveAction(edit->menuAction());
    ASSERT_TRUE(waitUntil([edit] { return edit->isVisible(); }, tvtest::kWindowWaitMs));
    EXPECT_EQ(QApplication::activeWindow(), aw);
    EXPECT_TRUE(undo->isEnabled());
    EXPECT_FALSE(redo->isEnabled()) << "C's Edit menu offers A's Redo";
    QTest::mouseClick(edit, Qt::LeftButton, {}, edit->actionGeometry(undo).center());
    EXPECT_TRUE(waitUntil([edit] { return !edit->isVisible(); }, tvtest::kWindowWaitMs));
    EXPECT_EQ(cSteps, 0) << "C's Undo did not undo C's step";
    EXPECT_EQ(aSteps, 1) << "C's Undo undid A's step";

    // The keys pressed in C, A still active: C has nothing to undo (A
    // has), then C's redo; the key pressed in A acts on A.
    aw->activateWindow();
    ASSERT_TRUE(tvtest::waitActive(aw));
    QTest::keySequence(cw, undo->shortcut());
    EXPECT_EQ(aSteps, 1) << "Undo pressed in C undid A's step";
    QTest::keySequence(cw, redo->shortcut());
    EXPECT_EQ(cSteps, 1) << "Redo pressed in C did not redo C's step";
    EXPECT_EQ(aSteps, 1) << "Redo pressed in C redid A's step";
    QTest::keySequence(aw, undo->shortcut());
    EXPECT_EQ(aSteps, 0) << "Undo pressed in A did not undo A's step";
    EXPECT_EQ(cSteps, 1);
}

// Save As keeps Ctrl+Shift+S where the desktop binds no key to it (a
// session without GNOME's bindings, and this platform), shown in the menu
// and acting from the document window; where the desktop binds one, the
// desktop's key.
TEST_F(Menu, SaveAsHasAKeyOnEveryDesktop) {
    const QKeySequence ctrlShiftS(Qt::CTRL | Qt::SHIFT | Qt::Key_S);
    QAction* saveAs = item(menu(), "saveDocumentAs:");
    ASSERT_NE(saveAs, nullptr);
    const QList<QKeySequence> desktop = QKeySequence::keyBindings(QKeySequence::SaveAs);
    EXPECT_EQ(saveAs->shortcuts(), desktop.isEmpty() ? QList<QKeySequence>{ctrlShiftS} : desktop);
    EXPECT_FALSE(saveAs->shortcut().isEmpty());

    // The helper itself: a standard key with bindings keeps them.
    EXPECT_EQ(MainMenu::standardKeyOr(QKeySequence::Open, QKeySequence(Qt::Key_F9)),
              QKeySequence::keyBindings(QKeySequence::Open));
    EXPECT_EQ(MainMenu::standardKeyOr(QKeySequence::UnknownKey, QKeySequence(Qt::Key_F9)),
              QList<QKeySequence>{QKeySequence(Qt::Key_F9)});

    // Pressed in a document window, it opens the document's save panel.
    MyDocument* doc = showDocument(8);
    doc->setImageDataLDR(std::make_shared<WQBitmap>());
    QWidget* window = doc->wqController()->window();
    ASSERT_TRUE(tvtest::waitActive(window));
    auto* fake = static_cast<FakeWQWindowController*>(doc->wqController());
    QTest::keySequence(window, saveAs->shortcut());
    EXPECT_EQ(fake->count("showSavePanel"), 1);
}

// The bar by keyboard, as in the desktop's other programs: each title has
// an Alt letter of its own (its first, underlined); Alt and the letter open
// that menu, F10 the first one, wherever the focus is in the window.
TEST_F(Menu, F10AndAltLettersOpenTheMenus) {
    QStringList letters;
    for (QAction* top : menu()->model()->actions()) {
        const QKeySequence key = QKeySequence::mnemonic(top->text());
        EXPECT_FALSE(key.isEmpty()) << MainMenu::plainTitle(top).toStdString();
        EXPECT_FALSE(letters.contains(key.toString())) << key.toString().toStdString();
        letters << key.toString();
    }
    EXPECT_EQ(letters, (QStringList{"Alt+T", "Alt+F", "Alt+E", "Alt+V", "Alt+A", "Alt+H"}));

    MyDocument* doc = showDocument(8);
    QWidget* window = doc->wqController()->window();
    ASSERT_TRUE(tvtest::waitActive(window));
    QMenuBar* bar = MainMenu::menuBarOf(window);
    ASSERT_NE(bar, nullptr);
    const struct {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        const char* opens;
    } cases[] = {
        {"Alt+F", Qt::Key_F, Qt::AltModifier, "File"},
        {"Alt+V", Qt::Key_V, Qt::AltModifier, "View"},
        {"F10", Qt::Key_F10, Qt::NoModifier, "Tonvantara Pro"},
        {"Alt+H", Qt::Key_H, Qt::AltModifier, "Help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QMenu* expected = submenu(menu(), c.opens);
        ASSERT_NE(expected, nullptr);
        QWidget* focus = window->focusWidget() ? window->focusWidget() : window;
        QTest::keyClick(focus, c.key, c.modifiers);
        EXPECT_TRUE(waitUntil([expected] { return expected->isVisible(); }, tvtest::kWindowWaitMs));
        EXPECT_EQ(bar->activeAction(), menu()->topLevelItem(c.opens));
        // Escape closes the menu, a second one leaves the bar.
        QTest::keyClick(expected, Qt::Key_Escape);
        QCoreApplication::processEvents();
        if (QApplication::focusWidget() == bar) QTest::keyClick(bar, Qt::Key_Escape);
        EXPECT_TRUE(
            waitUntil([expected] { return !expected->isVisible(); }, tvtest::kWindowWaitMs));
        QCoreApplication::processEvents();
    }
}

TEST_F(Menu, ActivationPutsTheShortcutsWindowBelowTheAdjustments) {
    auto adjustments = ShellControllers::shared().settingsAdjustments(0);
    ASSERT_EQ(adjustments->windowNibName(), "SettingsAdjustments");
    adjustments->showWindow();
    delegate.showOverview();
    WindowController* overview = firstWithNib("Overview");
    ASSERT_NE(overview, nullptr);
    EXPECT_EQ(WindowController::orderedControllers().front(), overview);

    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    const auto ordered = WindowController::orderedControllers();
    ASSERT_GE(ordered.size(), 2u);
    EXPECT_EQ(ordered[0], adjustments.get());
    EXPECT_EQ(ordered[1], overview);

    // Without the adjustments window nothing moves.
    adjustments.reset();
    overview->orderFront();
    emit qApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(WindowController::orderedControllers().front(), overview);
}

TEST_F(Menu, ShortcutsAreValidatedWhenTheKeyIsPressed) {
    delegate.showOverview();
    WindowController* shortcuts = firstWithNib("Overview");
    QWidget* window = shortcuts->window();
    window->activateWindow();
    ASSERT_TRUE(tvtest::waitActive(window));
    QAction* overview = delegate.overviewItem();
    overview->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_K));
    auto overviews = [] {
        int n = 0;
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview") ++n;
        return n;
    };

    // Enabled when validated last, not allowed when the key comes.
    UserDefaults::standard().setObject("InterfaceMode", 1);
    menu()->validate();
    ASSERT_TRUE(overview->isEnabled());
    UserDefaults::standard().setObject("InterfaceMode", 0);
    const int before = overviews();
    QTest::keyClick(window, Qt::Key_K, Qt::ControlModifier);
    EXPECT_EQ(overviews(), before);
    EXPECT_FALSE(overview->isEnabled());

    // Disabled when validated last, allowed when the key comes: it runs.
    UserDefaults::standard().setObject("InterfaceMode", 1);
    QTest::keyClick(window, Qt::Key_K, Qt::ControlModifier);
    QCoreApplication::processEvents();
    EXPECT_TRUE(overview->isEnabled());
    WindowController* reopened = firstWithNib("Overview");
    ASSERT_NE(reopened, nullptr);
    EXPECT_NE(reopened, shortcuts);  // the window was made again
}

// The workflow shortcuts window with its bar, closed and with the View menu
// open, in both colour schemes; saved for looking at.
TEST_F(Menu, Screenshots) {
    installApplicationControllers(&delegate);
    const auto dir = tvtest::build_dir() / "screens";
    QDir().mkpath(QString::fromStdString(dir.string()));
    UserDefaults::standard().setObject("InterfaceMode", 1);
    for (const char* scheme : {"", "ColorSchemeDark"}) {
        const QString name = *scheme ? "dark" : "light";
        UserDefaults::standard().setObject("ColorScheme", QString(scheme));
        delegate.showOverview();
        WindowController* shortcuts = firstWithNib("Overview");
        ASSERT_NE(shortcuts, nullptr);
        QWidget* window = shortcuts->window();
        MiscUtils().setColorSchemeForWindows({window});
        QMenuBar* bar = MainMenu::menuBarOf(window);
        ASSERT_NE(bar, nullptr);
        // Colours follow the scheme.
        EXPECT_EQ(bar->palette().color(QPalette::Window).lightness() < 128, name == "dark");
        window->resize(460, 200);
        window->activateWindow();
        ASSERT_TRUE(tvtest::waitActive(window));
        QCoreApplication::processEvents();
        const QImage plain = window->grab().toImage();
        EXPECT_TRUE(plain.save(QString::fromStdString(
            (dir / ("menu_shortcuts_" + name.toStdString() + ".png")).string())));

        // The View and File menus open under their titles: the window and
        // the menu's own window drawn where they stand (File shows the Save
        // As key).
        for (const char* title : {"View", "File"}) {
            QMenu* opened = submenu(menu(), title);
            bar->setActiveAction(menu()->topLevelItem(title));
            ASSERT_TRUE(waitUntil([opened] { return opened->isVisible(); }, tvtest::kWindowWaitMs));
            QCoreApplication::processEvents();
            if (QString(title) == "View") {
                EXPECT_TRUE(delegate.overviewItem()->isChecked());
                EXPECT_FALSE(delegate.hdrViewerItem()->isEnabled());
            }
            const QPoint at = opened->mapToGlobal(QPoint()) - window->mapToGlobal(QPoint());
            const QImage withTitle = window->grab().toImage();  // the title shown as open
            QImage open(std::max(withTitle.width(), at.x() + opened->width()),
                        std::max(withTitle.height(), at.y() + opened->height()),
                        QImage::Format_RGB32);
            open.fill(Qt::gray);
            {
                QPainter p(&open);
                p.drawImage(0, 0, withTitle);
                p.drawImage(at, opened->grab().toImage());
            }
            opened->hide();
            bar->setActiveAction(nullptr);
            QCoreApplication::processEvents();
            const std::string file = QString(title).toLower().toStdString();
            EXPECT_TRUE(open.save(QString::fromStdString(
                (dir / ("menu_shortcuts_" + file + "_" + name.toStdString() + ".png")).string())));
        }
        shortcuts->close();
        QCoreApplication::processEvents();
    }
    // A window placed by hand (the what's-new window) is a dialog without a
    // bar: its content starts at the top, its bottom row stays at the
    // bottom.
    UserDefaults::standard().removeObject("ColorScheme");
    UpdateListController whatsNew;
    whatsNew.showWindow();
    QCoreApplication::processEvents();
    EXPECT_EQ(MainMenu::menuBarOf(whatsNew.window()), nullptr);
    EXPECT_EQ(whatsNew.btnV60->y(), 10);
    EXPECT_GT(whatsNew.btnOK->geometry().bottom(), whatsNew.wbvV60->geometry().bottom());
    EXPECT_LE(whatsNew.btnOK->geometry().bottom(), whatsNew.window()->height());
    EXPECT_TRUE(whatsNew.window()->grab().save(
        QString::fromStdString((dir / "menu_whats_new_light.png").string())));
}
