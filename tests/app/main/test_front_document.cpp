// The document a command takes is the one the user has in front. Two
// photographs, one processed with Ravu Radedovo and one with Zizudir
// Evoziviz, are opened in each order and each brought to the front in turn
// (on a real X server, under_xserver.sh, by a click on its title bar through
// the window manager; offscreen, activated as Qt does it): the workflow
// shortcuts window's buttons show that document's state, its Save Final
// Image proposes that document's name over that document's window and
// writes its picture, its Save Settings saves that document's settings, and
// the automation's save writes that document's picture. With every document
// window minimised the commands take the first document opened, whose
// window comes back to the front before anything is written or adjusted.
// On a real X server a command chosen from a window's own menu bar, or its
// key pressed there, takes that window's document, also when the window
// manager activated the window while another window's menu was open.
// Screenshots go to build/screens/front_document_*.png.
#include "AppDelegate.h"
#include "ControllerWiring.h"
#include "DBusScripting.h"
#include "DocumentCommands.h"
#include "DocumentSaving.h"
#include "MainMenu.h"
#include "FinalTouchController.h"
#include "MyDocument.h"
#include "OverviewController.h"
#include "Panels.h"
#include "SettingsAdjustments.h"
#include "ShellFakes.h"
#include "UserDefaults.h"
#include "WQBitmap.h"
#include "WQPreviewController.h"
#include "image_files.h"
#include "test_support.h"
#include "window_waits.h"
#include "x_input.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTransform>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

// Names in a failure's message as text.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

QString q(const fs::path& p) {
    return QString::fromStdString(p.string());
}

void settle() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The largest difference, in 16-bit levels, between the picture in `file`
// (read by ImageMagick) and the document's image; -1 when their sizes
// differ or the file cannot be read.
int furthestApart(const fs::path& file, const MyDocument& doc, const tvtest::TempDir& tmp) {
    const tvtest::Rgb16 p = tvtest::read_rgb16(file, tmp);
    const std::shared_ptr<WQBitmap>& b = doc.imageDataLDR();
    if (!b || p.w != b->width || p.h != b->height || b->samplesPerPixel < 3) return -1;
    int worst = 0;
    for (int y = 0; y < b->height; ++y)
        for (int x = 0; x < b->width; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = size_t(x) * size_t(b->samplesPerPixel) + size_t(c);
                const int v = b->bitsPerSample == 16
                                  ? reinterpret_cast<const uint16_t*>(b->row(y))[i]
                                  : b->row(y)[i] * 257;
                const int w = p.px[(size_t(y) * size_t(p.w) + size_t(x)) * 3 + size_t(c)];
                worst = std::max(worst, std::abs(v - w));
            }
    return worst;
}

struct Photo {
    const char* name;    // the file's name, also its document's first name
    const char* method;  // null: the photograph is only loaded
    QPoint place;        // where its window is put, away from the other windows
};

// On screen as the window manager shows it: shown and not minimised, and on
// a real X server in the normal state of its WM_STATE (not iconic).
bool onScreen(QWidget* w) {
    if (!w || !w->isVisible() || w->isMinimized()) return false;
    if (!tvtest::onXServer()) return true;
    const tvtest::ToolResult r =
        tvtest::run_tool({"xprop", "-id", std::to_string(w->winId()), "WM_STATE"});
    return r.out.find("window state: Normal") != std::string::npos;
}

// The whole application wired as main() wires it, its shortcuts window
// open, alerts answered with their first button.
class FrontDocument : public ::testing::Test {
  protected:
    void SetUp() override {
        removeFakeControllers();
        UserDefaults& d = UserDefaults::standard();
        for (const char* k : {"InterfaceMode", "LastKeyWindow", "LastSaveDirectory"})
            d.removeObject(k);
        d.setObject("MaxNumberOfCores", 4);
        AlertPresenter::setResponder([this](const AlertRequest& r) {
            alerts << r.title + "|" + r.message;
            return AlertAnswer{};
        });
        installApplicationControllers(&delegate);
        delegate.applicationWillFinishLaunching();
        settle();
        for (WindowController* c : WindowController::allControllers())
            if (c->windowNibName() == "Overview" && c->isVisible())
                overview = qobject_cast<OverviewController*>(c);
        ASSERT_NE(overview, nullptr);
        ASSERT_TRUE(tvtest::waitExposed(overview->window()));
        // The button column alone, at the screen's left, beside the
        // documents' windows.
        overview->rowAdvanced->click();
        settle();
        // The two photographs: the fixture, and the same turned upright, so
        // that each document's picture has a size of its own.
        fs::copy_file(tvtest::fixtures() / "exif_canon_s40_mm.jpg", files / "wide.jpg");
        const QImage turned = QImage(q(tvtest::fixtures() / "exif_canon_s40_mm.jpg"))
                                  .transformed(QTransform().rotate(90));
        ASSERT_TRUE(turned.save(q(files / "tall.jpg"), "JPEG", 95));
    }
    void TearDown() override {
        DocumentController::sharedDocumentController().closeAllDocuments();
        for (WindowController* c : WindowController::allControllers())
            if (c->isWindowLoaded()) c->close();
        settle();
        AlertPresenter::setResponder({});
        removeFakeControllers();
    }

    void screenshot(const std::string& name, QWidget* window) const {
        const fs::path dir = tvtest::build_dir() / "screens";
        fs::create_directories(dir);
        const fs::path png = dir / ("front_document_" + name + ".png");
        if (tvtest::onXServer() && tvtest::have_tool("import"))
            tvtest::run_tool({"import", "-window", "root", png.string()});
        else if (window)
            window->grab().save(q(png));
    }

    MyDocument* open(const Photo& photo) {
        auto* doc = qobject_cast<MyDocument*>(delegate.openDocument(q(files / photo.name)));
        EXPECT_NE(doc, nullptr) << alerts.join("; ").toStdString();
        if (!doc || !doc->wqController()) return nullptr;
        QWidget* w = doc->wqController()->window();
        EXPECT_TRUE(tvtest::waitExposed(w));
        // Side by side, as a user arranges them to click on either.
        w->move(photo.place);
        EXPECT_TRUE(tvtest::waitWindow([&] { return w->pos() == photo.place; }));
        return doc;
    }

    // Adjust HDR Image with `method`, Process, then Done in the Finishing
    // Touch window.
    void process(MyDocument& doc, const QString& method) {
        ASSERT_TRUE(DocumentCommands::procToneMapping(doc));
        QPointer<SettingsAdjustments> a;
        for (WindowController* c : doc.windowControllers())
            if ((a = qobject_cast<SettingsAdjustments*>(c))) break;
        ASSERT_TRUE(a);
        a->setMethod(method);
        ASSERT_EQ(a->methodMenu()->currentData().toString(), method);
        if (auto* pc = dynamic_cast<WQPreviewController*>(a->wqPreviewController())) {
            ASSERT_TRUE(pc->waitUntilIdle(tvtest::kWindowWaitMs));
        }
        ASSERT_TRUE(
            tvtest::waitWindow([&] { return !a || a->isThumbRefreshingInProgress() == 0; }));
        a->processButton()->click();
        ASSERT_TRUE(tvtest::waitWindow([&] { return !a || !a->isProcessing(); }));
        settle();
        ASSERT_TRUE(doc.imageDataLDR()) << alerts.join("; ").toStdString();
        if (const int i = doc.hasWinCtrl("FinalTouch"); i >= 0) {
            auto* ft = qobject_cast<FinalTouchController*>(doc.windowControllerAt(i));
            ASSERT_NE(ft, nullptr);
            ft->doneButton()->click();
            ASSERT_TRUE(tvtest::waitWindow([&] { return doc.hasWinCtrl("FinalTouch") < 0; }));
        }
        ASSERT_TRUE(tvtest::waitWindow([&] { return doc.hasWinCtrl("PreviewAndAdjust") < 0; }));
        settle();
    }

    // The document's window comes to the front as the user brings it: a
    // click on its title bar, through the window manager.
    void bringToFront(MyDocument& doc) {
        QWidget* w = doc.wqController()->window();
        if (tvtest::onXServer()) {
            ASSERT_TRUE(tvtest::waitWindow([&] {
                return w->frameGeometry().top() < w->geometry().top();
            })) << "the window manager framed no title bar";
            const int x = w->geometry().center().x();
            const int y = (w->frameGeometry().top() + w->geometry().top()) / 2;
            tvtest::run_tool({"xdotool", "mousemove", "--sync", std::to_string(x),
                              std::to_string(y), "click", "1"});
        } else {
            w->raise();
            w->activateWindow();
        }
        ASSERT_TRUE(tvtest::waitWindow([&] { return QApplication::activeWindow() == w; }));
        settle();
    }

    // Minimises the windows of the documents (on a real X server as its
    // window manager does it, asked by xdotool).
    void minimise(std::initializer_list<MyDocument*> docs) {
        for (MyDocument* doc : docs) {
            QWidget* w = doc->wqController()->window();
            if (w->isMinimized()) continue;
            if (tvtest::onXServer())
                tvtest::run_tool(
                    {"xdotool", "windowminimize", "--sync", std::to_string(w->winId())});
            else
                w->showMinimized();
            ASSERT_TRUE(tvtest::waitWindow([&] { return w->isMinimized(); }))
                << doc->fileName().toStdString() << " was not minimised";
        }
        settle();
    }

    // A click on a button of the shortcuts window.
    void press(QAbstractButton* b) {
        if (tvtest::onXServer())
            tvtest::clickOn(b);
        else
            QTest::mouseClick(b, Qt::LeftButton);
    }

    // The shortcuts window's buttons show the state of `doc`.
    void expectButtonsFor(const MyDocument& doc, const char* what) {
        const OverviewController::ButtonStates s =
            OverviewController::buttonStatesFor(doc.hdrProcessType(), doc.bps(), doc.isResult(),
                                                DocumentSaving::hasEmbeddedSettings(doc));
        const QList<bool> expected = {s.tm, s.redo, s.saveImage, s.settings, s.settings};
        const auto shown = [&] {
            return QList<bool>{overview->btnTM->isEnabled(), overview->btnRedo->isEnabled(),
                               overview->btnSaveImage->isEnabled(),
                               overview->btnSaveSettings->isEnabled(),
                               overview->btnViewSettings->isEnabled()};
        };
        tvtest::waitWindow([&] { return shown() == expected; });
        EXPECT_EQ(shown(), expected)
            << what << ": the buttons are not those of " << doc.fileName().toStdString();
    }

    // Presses `button` and answers the file panel it brings with `out`:
    // the name the panel proposed and the window it came over.
    struct Answered {
        bool shown = false;
        QString proposed;
        QPointer<QWidget> over;
        // `window` of saveThrough was on screen by then.
        bool windowOnScreen = false;
    };
    Answered saveThrough(QAbstractButton* button, const fs::path& out, const std::string& shot,
                         QWidget* window = nullptr) {
        Answered a;
        whenFilePanelShows([&](QFileDialog& panel) {
            a.shown = true;
            a.over = panel.parentWidget();
            if (window) a.windowOnScreen = tvtest::waitWindow([&] { return onScreen(window); });
            auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
            a.proposed = name ? name->text() : QString();
            if (!shot.empty()) {
                tvtest::waitExposed(&panel);
                QTest::qWait(300);  // painted, for the picture only
                screenshot(shot, &panel);
            }
            auto* buttons = panel.findChild<QDialogButtonBox*>("buttonBox");
            QPushButton* save = buttons ? buttons->button(QDialogButtonBox::Save) : nullptr;
            if (!name || !save) {
                panel.reject();
                return;
            }
            name->setText(q(out));
            QTest::mouseClick(save, Qt::LeftButton);
        });
        press(button);
        tvtest::waitWindow([&] { return a.shown && fs::exists(out); });
        settle();
        return a;
    }

    // Every command of the front document, with `front` in front and
    // `behind` behind it.
    void expectCommandsTake(MyDocument& front, MyDocument& behind, const Photo& photo,
                            const std::string& step) {
        SCOPED_TRACE(step + ": " + photo.name + " in front");
        expectButtonsFor(front, "processed");
        const QString name = QFileInfo(front.fileName()).completeBaseName();
        const QString other = QFileInfo(behind.fileName()).completeBaseName();

        // Save Settings: the front document's method and name.
        const fs::path preset = files / ("settings_" + step + ".xmp");
        Answered a = saveThrough(overview->btnSaveSettings, preset, {});
        ASSERT_TRUE(a.shown) << "Save Settings showed no panel";
        EXPECT_EQ(a.proposed, name + ".xmp") << "not the front document's name";
        ASSERT_TRUE(fs::exists(preset));
        EXPECT_NE(readText(preset).find(std::string("<wqtm:Method>") + photo.method + "<"),
                  std::string::npos)
            << "the preset holds another document's settings";

        // Save Final Image: the panel over the front document's window,
        // proposing its name; the file written is its picture.
        const fs::path final = files / ("final_" + step + ".tif");
        a = saveThrough(overview->btnSaveImage, final, "save_panel_" + step);
        ASSERT_TRUE(a.shown) << "Save Final Image showed no panel";
        EXPECT_TRUE(a.proposed.startsWith(name + ".")) << a.proposed.toStdString();
        EXPECT_FALSE(a.proposed.startsWith(other + ".")) << a.proposed.toStdString();
        EXPECT_EQ(a.over, front.wqController()->window()) << "the panel came over another window";
        ASSERT_TRUE(fs::exists(final)) << alerts.join("; ").toStdString();
        EXPECT_EQ(furthestApart(final, front, tmp), 0) << "not the front document's picture";
        EXPECT_EQ(QFileInfo(front.fileName()).fileName(),
                  "final_" + QString::fromStdString(step) + ".tif")
            << "the front document did not take the saved file's name";
        EXPECT_EQ(QFileInfo(behind.fileName()).completeBaseName(), other)
            << "the document behind was renamed";

        // The automation's save.
        DBusScripting scripting(&delegate);
        const fs::path scripted = files / ("scripted_" + step + ".tif");
        EXPECT_EQ(scripting.save(q(scripted)), front.hImage());
        EXPECT_EQ(furthestApart(scripted, front, tmp), 0) << "not the front document's picture";
    }

    AppDelegate delegate;
    OverviewController* overview = nullptr;
    QStringList alerts;
    tvtest::TempDir files, tmp;
};

}  // namespace

TEST_F(FrontDocument, EveryCommandTakesTheDocumentInFrontWhicheverWasOpenedFirst) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("convert");
    const Photo ravu{"wide.jpg", "Ravu Radedovo", {330, 60}},
        zizudir{"tall.jpg", "Zizudir Evoziviz", {850, 60}};
    for (const bool ravuFirst : {true, false}) {
        const Photo& first = ravuFirst ? ravu : zizudir;
        const Photo& second = ravuFirst ? zizudir : ravu;
        SCOPED_TRACE(std::string(first.name) + " opened first");
        const std::string order = ravuFirst ? "ravu_first" : "zizudir_first";

        QPointer<MyDocument> a = open(first);
        ASSERT_TRUE(a);
        process(*a, first.method);
        QPointer<MyDocument> b = open(second);
        ASSERT_TRUE(b);
        // The second only loaded: the buttons tell the two apart.
        bringToFront(*a);
        expectButtonsFor(*a, "the first processed, the second loaded");
        bringToFront(*b);
        expectButtonsFor(*b, "the first processed, the second loaded");

        process(*b, second.method);
        ASSERT_TRUE(a && b);
        bringToFront(*a);
        expectCommandsTake(*a, *b, first, order + "_1");
        bringToFront(*b);
        expectCommandsTake(*b, *a, second, order + "_2");
        bringToFront(*a);
        expectCommandsTake(*a, *b, first, order + "_3");

        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
    }
}

// Every document window minimised: the commands take the first document
// opened, and its window comes back to the front before anything is written
// or adjusted; the shortcuts window's buttons show that document's state,
// never offering what its commands cannot do. The photograph only loaded and
// the processed one are each opened first; the second is the last in front.
TEST_F(FrontDocument, EveryDocumentWindowMinimisedTheFirstComesBackForEachCommand) {
    TV_REQUIRE_TOOL("identify");
    TV_REQUIRE_TOOL("convert");
    const Photo loaded{"wide.jpg", nullptr, {330, 60}},
        processed{"tall.jpg", "Zizudir Evoziviz", {850, 60}};
    for (const bool loadedFirst : {true, false}) {
        const Photo& first = loadedFirst ? loaded : processed;
        const Photo& second = loadedFirst ? processed : loaded;
        SCOPED_TRACE(std::string(first.name) + " opened first");
        const std::string order = loadedFirst ? "loaded_first" : "processed_first";

        QPointer<MyDocument> a = open(first);
        ASSERT_TRUE(a);
        if (first.method) process(*a, first.method);
        QPointer<MyDocument> b = open(second);
        ASSERT_TRUE(b);
        if (second.method) process(*b, second.method);
        ASSERT_TRUE(a && b);
        bringToFront(*b);
        expectButtonsFor(*b, "the second in front");

        QWidget* aw = a->wqController()->window();
        QWidget* bw = b->wqController()->window();
        const QString name = QFileInfo(a->fileName()).completeBaseName();
        const QString other = QFileInfo(b->fileName()).completeBaseName();
        minimise({a, b});
        screenshot("minimised_" + order, overview->window());
        expectButtonsFor(*a, "every document window minimised");
        // Only the first document's window comes back; the other stays put.
        const auto expectOnlyFirstBack = [&](const char* command) {
            EXPECT_TRUE(tvtest::waitWindow([&] { return onScreen(aw); }))
                << command << ": the first document's window did not come back";
            EXPECT_TRUE(bw->isMinimized()) << command << ": the other window came back";
        };

        if (first.method) {
            minimise({a});
            const fs::path preset = files / ("minimised_" + order + ".xmp");
            Answered s = saveThrough(overview->btnSaveSettings, preset, {}, aw);
            ASSERT_TRUE(s.shown) << "Save Settings showed no panel";
            EXPECT_EQ(s.proposed, name + ".xmp");
            EXPECT_TRUE(s.windowOnScreen)
                << "Save Settings: the document's window stayed minimised";
            EXPECT_NE(readText(preset).find(std::string("<wqtm:Method>") + first.method + "<"),
                      std::string::npos);
            expectOnlyFirstBack("Save Settings");

            minimise({a});
            press(overview->btnViewSettings);
            EXPECT_TRUE(tvtest::waitWindow([&] { return a->hasWinCtrl("EmbeddedSettings") >= 0; }))
                << "View Settings showed nothing";
            EXPECT_LT(b->hasWinCtrl("EmbeddedSettings"), 0);
            expectOnlyFirstBack("View Settings");
            if (const int i = a->hasWinCtrl("EmbeddedSettings"); i >= 0)
                a->windowControllerAt(i)->close();
            settle();

            minimise({a});
            const fs::path final = files / ("minimised_" + order + ".tif");
            Answered f = saveThrough(overview->btnSaveImage, final, "minimised_save_" + order, aw);
            ASSERT_TRUE(f.shown) << "Save Final Image showed no panel";
            EXPECT_TRUE(f.proposed.startsWith(name + ".")) << f.proposed.toStdString();
            EXPECT_EQ(f.over, aw) << "Save Final Image: the panel came over another window";
            EXPECT_TRUE(f.windowOnScreen)
                << "Save Final Image: the panel came over a minimised window";
            EXPECT_EQ(furthestApart(final, *a, tmp), 0) << "not the first document's picture";
            EXPECT_EQ(QFileInfo(b->fileName()).completeBaseName(), other)
                << "the other document was renamed";
            expectOnlyFirstBack("Save Final Image");
        } else {
            // A photograph only loaded has nothing to save or redo: the
            // buttons that would act on it are off (expectButtonsFor).
            EXPECT_FALSE(overview->btnSaveImage->isEnabled());
            EXPECT_FALSE(overview->btnRedo->isEnabled());
        }

        // The automation's save.
        minimise({a});
        {
            DBusScripting scripting(&delegate);
            const fs::path scripted = files / ("minimised_scripted_" + order + ".tif");
            EXPECT_EQ(scripting.save(q(scripted)), a->hImage());
            EXPECT_EQ(furthestApart(scripted, *a, tmp), 0) << "not the first document's picture";
            expectOnlyFirstBack("the automation's save");
        }

        // Redo With Other Settings, and Adjust, open the adjustments of the
        // first document over its window on screen (Redo first: an Adjust
        // left with Cancel leaves nothing to redo).
        QList<QAbstractButton*> adjusting;
        if (first.method) adjusting << overview->btnRedo;
        adjusting << overview->btnTM;
        for (QAbstractButton* button : adjusting) {
            SCOPED_TRACE(button->text().toStdString());
            minimise({a});
            expectButtonsFor(*a, "minimised again");
            ASSERT_TRUE(button->isEnabled());
            press(button);
            ASSERT_TRUE(tvtest::waitWindow([&] { return a->hasWinCtrl("PreviewAndAdjust") >= 0; }))
                << "no adjustments window for the first document";
            EXPECT_LT(b->hasWinCtrl("PreviewAndAdjust"), 0);
            expectOnlyFirstBack("adjusting");
            auto* adj = qobject_cast<SettingsAdjustments*>(
                a->windowControllerAt(a->hasWinCtrl("PreviewAndAdjust")));
            ASSERT_NE(adj, nullptr);
            if (auto* pc = dynamic_cast<WQPreviewController*>(adj->wqPreviewController())) {
                ASSERT_TRUE(pc->waitUntilIdle(tvtest::kWindowWaitMs));
            }
            adj->cancelButton()->click();
            ASSERT_TRUE(tvtest::waitWindow([&] { return a->hasWinCtrl("PreviewAndAdjust") < 0; }));
            settle();
        }

        DocumentController::sharedDocumentController().closeAllDocuments();
        settle();
    }
}

// A command chosen from a window's own menu bar, or its key pressed in that
// window, acts on that window's document, and the menu shows that
// document's state. The case a user meets: a menu of A left open, another
// document window C activated by the window manager (_NET_ACTIVE_WINDOW, as
// a task bar or pager asks, while the menu's popup holds the grab), then
// C's menus and keys.
TEST_F(FrontDocument, AWindowsOwnMenuBarAndKeysTakeItsDocument) {
    if (!tvtest::onXServer())
        GTEST_SKIP() << "needs a real X server with its window manager "
                        "(test_app_front_document_xserver)";
    delegate.installMainMenu();
    QPointer<MyDocument> a = open({"wide.jpg", nullptr, {330, 60}});
    QPointer<MyDocument> c = open({"tall.jpg", nullptr, {850, 60}});
    ASSERT_TRUE(a && c);
    QWidget* aw = a->wqController()->window();
    QWidget* cw = c->wqController()->window();
    // A has steps to undo and one to redo, C none of either.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(DocumentCommands::rotate(*a, 90));
    a->undoManager()->undo();
    ASSERT_TRUE(a->undoManager()->canUndo() && a->undoManager()->canRedo());
    ASSERT_FALSE(c->undoManager()->canUndo() || c->undoManager()->canRedo());
    const QSize aSize(a->wImage(), a->hImage()), cSize(c->wImage(), c->hImage());
    ASSERT_NE(cSize, cSize.transposed());

    MainMenu* menus = delegate.mainMenu();
    ASSERT_NE(menus, nullptr);
    const auto topMenu = [&](const QString& title) {
        QAction* top = menus->topLevelItem(title);
        return top ? top->menu() : nullptr;
    };
    const auto itemOf = [](QMenu* menu, const char* command) -> QAction* {
        for (QAction* item : menu->actions())
            if (item->objectName() == command) return item;
        return nullptr;
    };
    const auto clickAt = [](const QPoint& p) {
        tvtest::run_tool({"xdotool", "mousemove", "--sync", std::to_string(p.x()),
                          std::to_string(p.y()), "click", "1"});
    };
    // Opens the menu `title` from the bar of `window` by a click on its
    // title; true when it shows, opened by that bar.
    const auto openFromBar = [&](QWidget* window, const QString& title) {
        QMenuBar* bar = MainMenu::menuBarOf(window);
        QMenu* menu = topMenu(title);
        if (!bar || !menu) return false;
        const QPoint at = bar->mapToGlobal(bar->actionGeometry(menu->menuAction()).center());
        // A click that only closes another window's menu opens nothing:
        // the user clicks again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            clickAt(at);
            if (tvtest::waitWindow(
                    [&] { return menu->isVisible() && bar->activeAction() == menu->menuAction(); },
                    3000))
                return true;
        }
        return false;
    };
    // A's File menu left open, then C activated by the window manager.
    const auto leaveMenuOpenAndActivateC = [&](const std::string& step) {
        bringToFront(*a);
        ASSERT_TRUE(openFromBar(aw, MainMenu::tr("File"))) << step << ": A's menu did not open";
        ASSERT_NE(QApplication::activePopupWidget(), nullptr);
        tvtest::run_tool({"xdotool", "windowactivate", std::to_string(cw->winId())});
        EXPECT_TRUE(tvtest::waitWindow([&] { return tvtest::activeXWindow() == cw->winId(); }))
            << step << ": the window manager did not activate C";
        settle();
    };

    leaveMenuOpenAndActivateC("menu");
    ASSERT_TRUE(openFromBar(cw, MainMenu::tr("Edit"))) << "C's Edit menu did not open";
    QMenu* edit = topMenu(MainMenu::tr("Edit"));
    QAction* undo = itemOf(edit, "undo:");
    QAction* redo = itemOf(edit, "redo:");
    QAction* rotate = itemOf(edit, "rotate90:");
    ASSERT_TRUE(undo && redo && rotate);
    QTest::qWait(300);  // painted, for the picture only
    screenshot("own_menu_bar", cw);
    EXPECT_FALSE(undo->isEnabled()) << "C's Edit menu offers A's Undo";
    EXPECT_FALSE(redo->isEnabled()) << "C's Edit menu offers A's Redo";
    ASSERT_TRUE(rotate->isEnabled());
    clickAt(edit->mapToGlobal(edit->actionGeometry(rotate).center()));
    tvtest::waitWindow([&] { return QSize(c->wImage(), c->hImage()) != cSize; }, 5000);
    settle();
    EXPECT_EQ(QSize(c->wImage(), c->hImage()), cSize.transposed()) << "C did not turn";
    EXPECT_EQ(c->undoManager()->count(), 1);
    EXPECT_EQ(QSize(a->wImage(), a->hImage()), aSize) << "A turned";
    EXPECT_TRUE(a->undoManager()->canRedo()) << "A took the step";

    // The Save As key pressed in C, which still has the keyboard.
    ASSERT_EQ(tvtest::activeXWindow(), cw->winId());
    Answered k;
    whenFilePanelShows([&](QFileDialog& panel) {
        k.shown = true;
        k.over = panel.parentWidget();
        auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
        k.proposed = name ? name->text() : QString();
        panel.reject();
    });
    tvtest::pressKeys("ctrl+shift+s");
    ASSERT_TRUE(tvtest::waitWindow([&] { return k.shown; })) << "Ctrl+Shift+S showed no panel";
    settle();
    EXPECT_EQ(k.over, cw) << "the Save As panel came over another window";
    EXPECT_TRUE(k.proposed.startsWith(QFileInfo(c->fileName()).completeBaseName() + "."))
        << k.proposed.toStdString();

    // C's Edit menu opened again shows C's step to undo, and no redo.
    ASSERT_TRUE(openFromBar(cw, MainMenu::tr("Edit"))) << "C's Edit menu did not open again";
    EXPECT_TRUE(undo->isEnabled()) << "C's Edit menu hides C's Undo";
    EXPECT_FALSE(redo->isEnabled()) << "C's Edit menu offers A's Redo";
    tvtest::pressKeys("Escape");
    EXPECT_TRUE(tvtest::waitWindow([&] { return !edit->isVisible(); }));
}
